// Connecting a Unix stream socket: each step's success and failure, the three
// modes, the length of sun_path, and the port client's texts for each step.
//
// The flag steps cannot fail on a real socket, so the cases that need them
// to run in a child process (a death test) that has a seccomp filter refusing
// that one fcntl command: the kernel's own refusal, no stand-in for fcntl.

#include <gyrant-ports/ptz-port-client.h>

#include "emulation.h"
#include "gyrant-owned.h"
#include "gyrant-unix-socket.h"
#include "log_capture.h"
#include "temp_sysroot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using gyrant::OwnedFd;
using gyrant_test::LogCapture;
using gyrant_test::TempSysroot;

constexpr GyrantUnixConnectMode kModes[] = {GYRANT_UNIX_CONNECT_BLOCKING, GYRANT_UNIX_CONNECT_NONBLOCK_BEFORE,
                                            GYRANT_UNIX_CONNECT_NONBLOCK_AFTER};

// A listening socket at a path; backlog 0 lets one connection wait.
class Listener {
public:
  Listener(const std::string &path, int backlog) : path_(path)
  {
    fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ = bind(fd_.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
             (backlog < 0 || listen(fd_.get(), backlog) == 0);
  }
  ~Listener()
  {
    unlink(path_.c_str());
  }
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;

  bool bound() const
  {
    return bound_;
  }
  // The next connection, or an empty owner when none came in time.
  OwnedFd accept_one(int timeout_ms = 5000) const
  {
    pollfd waited = {fd_.get(), POLLIN, 0};
    if (poll(&waited, 1, timeout_ms) != 1)
      return OwnedFd();
    return OwnedFd(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

private:
  std::string path_;
  OwnedFd fd_;
  bool bound_ = false;
};

// The number the next descriptor gets: the same before and after a failed
// connect shows that the helper closed its socket.
int lowest_free_fd()
{
  OwnedFd probe(open("/dev/null", O_RDONLY | O_CLOEXEC));
  return probe.get();
}

bool has_flag(int fd, int get_command, int flag)
{
  return (fcntl(fd, get_command) & flag) != 0;
}

// Makes fcntl(fd, command, ...) fail with EPERM in this thread from here on.
bool refuse_fcntl(unsigned int command)
{
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __NR_fcntl64
      // 32-bit C libraries call fcntl64.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fcntl64, 1, 0),
#endif
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fcntl, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, command, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(G_N_ELEMENTS(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Lowers the descriptor limit to the lowest free number, so that the next
// socket() fails with EMFILE; the limit comes back at the end of the scope.
class NoDescriptorLeft {
public:
  NoDescriptorLeft()
  {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free_fd());
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~NoDescriptorLeft()
  {
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  NoDescriptorLeft(const NoDescriptorLeft &) = delete;
  NoDescriptorLeft &operator=(const NoDescriptorLeft &) = delete;

private:
  rlimit saved_{};
};

// Whether the thread is inside connect() now: the kernel shows the system
// call a thread waits in.
bool waits_in_connect(pid_t thread_id)
{
  std::ifstream file("/proc/self/task/" + std::to_string(thread_id) + "/syscall");
  long number = -1;
  return (file >> number) && number == SYS_connect;
}

bool wait_until(const std::function<bool()> &condition, int timeout_ms)
{
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::yield();
  }
  return true;
}

// The death tests fork without running the test again in the child (the
// default style): the child must not bind the listener's path a second time.
class UnixConnect : public ::testing::Test {
protected:
  std::string socket_path(const std::string &name) const
  {
    return sysroot_.root() + "/" + name;
  }

  TempSysroot sysroot_;
};

// ------------------------------------------------------------------------
// The helper

TEST_F(UnixConnect, EachModeConnectsAClosedOnExecSocketWithItsBlocking)
{
  Listener listener(socket_path("listener"), 8);
  ASSERT_TRUE(listener.bound());
  for (GyrantUnixConnectMode mode : kModes) {
    SCOPED_TRACE(mode);
    GyrantUnixConnectResult result = {GYRANT_UNIX_CONNECT_SOCKET, -1};
    OwnedFd fd(gyrant_unix_connect(socket_path("listener").c_str(), mode, &result));
    ASSERT_GE(fd.get(), 0);
    EXPECT_EQ(result.step, GYRANT_UNIX_CONNECT_DONE);
    EXPECT_EQ(result.error, 0);
    EXPECT_TRUE(has_flag(fd.get(), F_GETFD, FD_CLOEXEC));
    EXPECT_EQ(has_flag(fd.get(), F_GETFL, O_NONBLOCK), mode != GYRANT_UNIX_CONNECT_BLOCKING);
    // The far end is a real connection: a byte crosses it.
    OwnedFd accepted = listener.accept_one();
    ASSERT_TRUE(accepted);
    ASSERT_EQ(send(fd.get(), "x", 1, MSG_NOSIGNAL), 1);
    char byte = 0;
    EXPECT_EQ(recv(accepted.get(), &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'x');
  }
}

TEST_F(UnixConnect, ResultMayBeNull)
{
  Listener listener(socket_path("listener"), 8);
  ASSERT_TRUE(listener.bound());
  OwnedFd fd(gyrant_unix_connect(socket_path("listener").c_str(), GYRANT_UNIX_CONNECT_BLOCKING, nullptr));
  EXPECT_GE(fd.get(), 0);
  errno = 0;
  EXPECT_EQ(gyrant_unix_connect(socket_path("nobody").c_str(), GYRANT_UNIX_CONNECT_BLOCKING, nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(UnixConnect, RefusedConnectNamesTheStepAndItsErrnoAndClosesTheSocket)
{
  // A socket file that nobody listens on.
  Listener unlistened(socket_path("bound-only"), -1);
  ASSERT_TRUE(unlistened.bound());
  struct Case {
    const char *name;
    int error;
  };
  const Case cases[] = {{"missing", ENOENT}, {"bound-only", ECONNREFUSED}};
  for (const Case &c : cases) {
    for (GyrantUnixConnectMode mode : kModes) {
      SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(mode));
      const int free_before = lowest_free_fd();
      GyrantUnixConnectResult result = {GYRANT_UNIX_CONNECT_DONE, 0};
      errno = 0;
      EXPECT_EQ(gyrant_unix_connect(socket_path(c.name).c_str(), mode, &result), -1);
      EXPECT_EQ(result.step, GYRANT_UNIX_CONNECT_CONNECT);
      EXPECT_EQ(result.error, c.error);
      EXPECT_EQ(errno, c.error);
      EXPECT_EQ(lowest_free_fd(), free_before);
    }
  }
}

TEST_F(UnixConnect, PathOf107CharactersFitsAnd108DoNot)
{
  const std::string prefix = socket_path("");
  ASSERT_LT(prefix.size(), 100u);
  const std::string longest = prefix + std::string(107 - prefix.size(), 'p');
  const std::string too_long = longest + "q";
  ASSERT_EQ(longest.size(), 107u);
  Listener listener(longest, 8);
  ASSERT_TRUE(listener.bound());

  for (GyrantUnixConnectMode mode : kModes) {
    SCOPED_TRACE(mode);
    GyrantUnixConnectResult result = {GYRANT_UNIX_CONNECT_SOCKET, -1};
    OwnedFd fd(gyrant_unix_connect(longest.c_str(), mode, &result));
    EXPECT_GE(fd.get(), 0);
    EXPECT_EQ(result.step, GYRANT_UNIX_CONNECT_DONE);
    EXPECT_TRUE(listener.accept_one());

    const int free_before = lowest_free_fd();
    for (const char *path : {too_long.c_str(), static_cast<const char *>(nullptr)}) {
      result = {GYRANT_UNIX_CONNECT_DONE, -1};
      errno = EBADF;
      EXPECT_EQ(gyrant_unix_connect(path, mode, &result), -1);
      EXPECT_EQ(result.step, GYRANT_UNIX_CONNECT_PATH_TOO_LONG);
      EXPECT_EQ(result.error, 0);
      EXPECT_EQ(errno, 0);
      EXPECT_EQ(lowest_free_fd(), free_before);
    }
  }
}

// While no descriptor is left only the call under test runs: the checks, and
// whatever a sanitizer's runtime does for a member call or a failed check,
// may need a descriptor of their own.
TEST_F(UnixConnect, NoDescriptorLeftFailsTheSocketStep)
{
  const std::string path = socket_path("missing");
  for (GyrantUnixConnectMode mode : kModes) {
    SCOPED_TRACE(mode);
    GyrantUnixConnectResult result = {GYRANT_UNIX_CONNECT_DONE, 0};
    int fd = 0;
    {
      NoDescriptorLeft limit;
      fd = gyrant_unix_connect(path.c_str(), mode, &result);
    }
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(result.step, GYRANT_UNIX_CONNECT_SOCKET);
    EXPECT_EQ(result.error, EMFILE);
  }
}

// A listener whose backlog is full: the non-blocking connect refuses at once,
// the other two wait until the listener takes a connection.
TEST_F(UnixConnect, FullBacklogRefusesOnlyTheConnectThatIsNonBlockingBefore)
{
  if (const std::string lacking = gyrant_test::lacking_own_syscall_numbers(); !lacking.empty())
    GTEST_SKIP() << lacking;
  Listener listener(socket_path("busy"), 0);
  ASSERT_TRUE(listener.bound());
  OwnedFd waiting(gyrant_unix_connect(socket_path("busy").c_str(), GYRANT_UNIX_CONNECT_BLOCKING, nullptr));
  ASSERT_TRUE(waiting);

  GyrantUnixConnectResult result = {GYRANT_UNIX_CONNECT_DONE, 0};
  EXPECT_EQ(gyrant_unix_connect(socket_path("busy").c_str(), GYRANT_UNIX_CONNECT_NONBLOCK_BEFORE, &result), -1);
  EXPECT_EQ(result.step, GYRANT_UNIX_CONNECT_CONNECT);
  EXPECT_EQ(result.error, EAGAIN);

  for (GyrantUnixConnectMode mode : {GYRANT_UNIX_CONNECT_BLOCKING, GYRANT_UNIX_CONNECT_NONBLOCK_AFTER}) {
    SCOPED_TRACE(mode);
    std::atomic<pid_t> thread_id{0};
    int connected = -1;
    std::thread connector([&] {
      thread_id = static_cast<pid_t>(syscall(SYS_gettid));
      connected = gyrant_unix_connect(socket_path("busy").c_str(), mode, nullptr);
    });
    // Taking the waiting connection makes room only once the connector
    // waits, so it cannot slip in before the backlog was full.
    EXPECT_TRUE(wait_until([&] { return thread_id != 0 && waits_in_connect(thread_id); }, 5000));
    OwnedFd taken = listener.accept_one();
    EXPECT_TRUE(taken);
    connector.join();
    OwnedFd fd(connected);
    ASSERT_TRUE(fd);
    EXPECT_EQ(has_flag(fd.get(), F_GETFL, O_NONBLOCK), mode == GYRANT_UNIX_CONNECT_NONBLOCK_AFTER);
    // The connection just made now waits in the backlog in its turn.
    waiting = std::move(fd);
  }
}

struct FlagCase {
  GyrantUnixConnectMode mode;
  unsigned int refused_command;
  GyrantUnixConnectStep step; // DONE: the mode never asks for the flags
};

const FlagCase kFlagCases[] = {
    {GYRANT_UNIX_CONNECT_NONBLOCK_BEFORE, F_GETFL, GYRANT_UNIX_CONNECT_GET_FLAGS},
    {GYRANT_UNIX_CONNECT_NONBLOCK_BEFORE, F_SETFL, GYRANT_UNIX_CONNECT_SET_FLAGS},
    {GYRANT_UNIX_CONNECT_NONBLOCK_AFTER, F_GETFL, GYRANT_UNIX_CONNECT_GET_FLAGS},
    {GYRANT_UNIX_CONNECT_NONBLOCK_AFTER, F_SETFL, GYRANT_UNIX_CONNECT_SET_FLAGS},
    {GYRANT_UNIX_CONNECT_BLOCKING, F_GETFL, GYRANT_UNIX_CONNECT_DONE},
    {GYRANT_UNIX_CONNECT_BLOCKING, F_SETFL, GYRANT_UNIX_CONNECT_DONE},
};

// In the child: ends with 0 when the step, its errno and the descriptor
// count are as expected; otherwise it prints what it saw.
[[noreturn]] void connect_refusing_flags(const FlagCase &c, const std::string &path)
{
  const int free_before = lowest_free_fd();
  if (!refuse_fcntl(c.refused_command)) {
    std::fprintf(stderr, "no seccomp filter: %s\n", g_strerror(errno));
    std::_Exit(2);
  }
  GyrantUnixConnectResult result = {GYRANT_UNIX_CONNECT_SOCKET, -1};
  errno = 0;
  const int fd = gyrant_unix_connect(path.c_str(), c.mode, &result);
  const int saved_errno = errno;
  const bool done = c.step == GYRANT_UNIX_CONNECT_DONE;
  const bool as_expected = result.step == c.step && result.error == (done ? 0 : EPERM) &&
                           (done ? fd >= 0 : fd == -1 && saved_errno == EPERM && lowest_free_fd() == free_before);
  if (!as_expected)
    std::fprintf(stderr, "fd %d step %d error %d errno %d\n", fd, result.step, result.error, saved_errno);
  std::_Exit(as_expected ? 0 : 1);
}

TEST_F(UnixConnect, RefusedFlagsNameTheirStepAndCloseTheSocket)
{
  if (const std::string lacking = gyrant_test::lacking_seccomp_filter(); !lacking.empty())
    GTEST_SKIP() << lacking;
  Listener listener(socket_path("listener"), 8);
  ASSERT_TRUE(listener.bound());
  for (const FlagCase &c : kFlagCases) {
    SCOPED_TRACE(std::to_string(c.mode) + " refusing " + std::to_string(c.refused_command));
    EXPECT_EXIT(connect_refusing_flags(c, socket_path("listener")), ::testing::ExitedWithCode(0), "");
  }
}

// ------------------------------------------------------------------------
// The port client's texts: one line per failed step (two for the connect),
// then the open's own line.

struct ClientCase {
  const char *name;
  unsigned int refused_command; // 0: no descriptor is left instead
  const char *text;
};

const ClientCase kClientCases[] = {
    {"socket", 0, "ptz_port_client_open_unix_socket: Could not open client socket!"},
    {"get_flags", F_GETFL, "ptz_port_client_open_unix_socket: Failed to get client socket flags."},
    {"set_flags", F_SETFL, "ptz_port_client_open_unix_socket: Failed to set client socket to O_NONBLOCK"},
};

// In the child: ends with 0 when the open logged exactly the case's lines.
[[noreturn]] void open_client_failing(const ClientCase &c)
{
  g_autoptr(PTZPortClient) client = ptz_port_client_new(0);
  PTZPort *port = PTZ_PORT(client);
  LogCapture log;
  {
    // Only the open runs without descriptors or flags.
    std::optional<NoDescriptorLeft> limit;
    if (c.refused_command == 0)
      limit.emplace();
    else if (!refuse_fcntl(c.refused_command))
      std::_Exit(2);
    if (PTZ_PORT_GET_CLASS(port)->open(port) != -1 || port->fd != -1)
      std::_Exit(3);
  }
  const std::vector<std::string> texts = log.texts();
  const std::vector<std::string> expected = {c.text, "ptz_port_client_open: Failed to open_socket"};
  if (texts != expected)
    for (const auto &text : texts)
      std::fprintf(stderr, "%s\n", text.c_str());
  std::_Exit(texts == expected ? 0 : 1);
}

TEST_F(UnixConnect, PortClientLogsItsTextForEachStep)
{
  std::string no_bus = "unix:path=" + sysroot_.path("/run/no-system-bus");
  setenv("DBUS_SYSTEM_BUS_ADDRESS", no_bus.c_str(), 1);
  const std::string lacking = gyrant_test::lacking_seccomp_filter();
  for (const ClientCase &c : kClientCases) {
    SCOPED_TRACE(c.name);
    // The refused flags need a seccomp filter; the descriptor limit does not.
    if (c.refused_command != 0 && !lacking.empty())
      continue;
    EXPECT_EXIT(open_client_failing(c), ::testing::ExitedWithCode(0), "");
  }
  if (!lacking.empty())
    GTEST_SKIP() << "the refused flags: " << lacking;
}

} // namespace
