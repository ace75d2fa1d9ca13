// The listening socket: its mode and group, the peer credentials it reports,
// and what it does with whatever already lies at its path.

#include "pmd-listener.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <string>
#include <vector>

#include "log_capture.h"
#include "temp_sysroot.h"

namespace {

using gyrant_test::LogCapture;
using gyrant_test::TempSysroot;

// Opens listening sockets below a temporary root and examines them from outside, through client
// connections, file status and captured log lines. The fixture supplies one path and one listener,
// which is closed after every test; a test that opens another listener successfully closes that
// one itself. Clients and listener share a single thread, which works because a connect completes
// in the backlog before anyone accepts it. The helper here returns a connected descriptor that the
// caller closes, or -1.
int connect_to(const std::string &path)
{
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the last byte is never written, so the path stays terminated
  // even if it is cut.
  strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A connection left in the backlog, as a port client's non-blocking
// connect leaves it; -1 when the connect was refused.
int connect_waiting(const std::string &path)
{
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Leaves a socket node behind as a crashed daemon would.
void make_stale_socket(const std::string &path)
{
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
  // Closing the descriptor does not unlink the path. The node stays with nobody listening, so a
  // connect to it is refused.
  close(fd);
}

class PmdListenerTest : public ::testing::Test {
protected:
  void TearDown() override
  {
    // This also runs after a failed open and after a test that closed the listener itself, so the
    // close has to accept both.
    pmd_listener_close(&listener_);
  }

  TempSysroot root_;
  // Built from root_, which therefore has to be declared before it.
  std::string path_ = root_.path("/run/ptz/portmanagerdsocket0");
  PmdListener listener_;
};

// Port clients connect non-blocking; a full backlog would refuse them at once
// instead of letting them wait for the loop to accept.
TEST_F(PmdListenerTest, ABurstOfNonBlockingConnectsAllGetInBeforeAnyIsAccepted)
{
  ASSERT_TRUE(pmd_listener_open(path_.c_str(), "", &listener_));
  constexpr int kBurst = 256;
  std::vector<int> clients;
  for (int i = 0; i < kBurst; i++) {
    int fd = connect_waiting(path_);
    int error = errno;
    EXPECT_GE(fd, 0) << "connect " << i << ": " << g_strerror(error);
    clients.push_back(fd);
  }
  int accepted = 0;
  for (int fd; (fd = pmd_listener_accept(&listener_)) >= 0; accepted++)
    close(fd);
  EXPECT_EQ(accepted, kBurst);
  for (int fd : clients)
    close(fd);
}

// One wake-up of a listener takes a batch and leaves the rest waiting for
// the next, so that a storm of connections on one index yields to the loop.
TEST_F(PmdListenerTest, ABurstIsAcceptedABatchPerCall)
{
  ASSERT_TRUE(pmd_listener_open(path_.c_str(), "", &listener_));
  constexpr guint kBurst = 2 * kPmdAcceptBatch + 5;
  std::vector<int> clients;
  for (guint i = 0; i < kBurst; i++)
    clients.push_back(connect_waiting(path_));
  ASSERT_EQ(std::count(clients.begin(), clients.end(), -1), 0);

  std::vector<guint> per_call;
  guint handed = 0;
  for (int call = 0; call < 4; call++)
    per_call.push_back(pmd_listener_accept_batch(&listener_, [&](int fd, bool) {
      handed++;
      close(fd);
    }));
  EXPECT_EQ(per_call, (std::vector<guint>{kPmdAcceptBatch, kPmdAcceptBatch, 5, 0}));
  EXPECT_EQ(handed, kBurst);
  for (int fd : clients)
    close(fd);
}

// Beyond the budget of an interval, connections are not logged one by one;
// one line at the end of the interval counts them, and the next interval
// logs again.
TEST_F(PmdListenerTest, ConnectionsBeyondTheBudgetAreCountedOnceAnInterval)
{
  ASSERT_TRUE(pmd_listener_open(path_.c_str(), "", &listener_));
  LogCapture log;
  constexpr guint kBeyond = 9;
  std::vector<int> clients;
  for (guint i = 0; i < kPmdConnectionsLogged + kBeyond; i++)
    clients.push_back(connect_waiting(path_));
  std::vector<bool> logged;
  auto take = [&](int fd, bool one_by_one) {
    logged.push_back(one_by_one);
    close(fd);
  };
  while (pmd_listener_accept_batch(&listener_, take) > 0) {
  }
  ASSERT_EQ(logged.size(), kPmdConnectionsLogged + kBeyond);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), true), static_cast<long>(kPmdConnectionsLogged));
  EXPECT_TRUE(std::all_of(logged.begin() + kPmdConnectionsLogged, logged.end(), [](bool one) { return !one; }));

  const std::string summary =
      path_ + ": " + std::to_string(kBeyond) + " more connections within 1000 ms, not logged one by one";
  EXPECT_EQ(log.count_containing("more connections"), 0u) << "counted until the interval ends";
  bool expired = false;
  guint guard = g_timeout_add(
      10000,
      [](gpointer flag) -> gboolean {
        *static_cast<bool *>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (log.count_containing(summary) == 0 && !expired)
    g_main_context_iteration(nullptr, TRUE);
  if (!expired)
    g_source_remove(guard);
  EXPECT_EQ(log.count_containing(summary), 1u) << testing::PrintToString(log.texts());

  clients.push_back(connect_waiting(path_));
  logged.clear();
  EXPECT_EQ(pmd_listener_accept_batch(&listener_, take), 1u);
  EXPECT_EQ(logged, std::vector<bool>{true}) << "a new interval";
  for (int fd : clients)
    close(fd);
}

TEST_F(PmdListenerTest, ListensWithMode0660AndReportsThePeer)
{
  ASSERT_TRUE(pmd_listener_open(path_.c_str(), "", &listener_));
  struct stat status {};
  // lstat does not follow a symbolic link, so the node itself must be the socket.
  ASSERT_EQ(lstat(path_.c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  // The mask keeps the set-id and sticky bits too, so none of them may be set.
  EXPECT_EQ(status.st_mode & 07777, 0660u);

  EXPECT_EQ(pmd_listener_accept(&listener_), -1) << "nobody is waiting yet";
  int client = connect_to(path_);
  ASSERT_GE(client, 0);
  int served = pmd_listener_accept(&listener_);
  ASSERT_GE(served, 0);
  pid_t pid = 0;
  uid_t uid = 0;
  ASSERT_TRUE(pmd_peer_credentials(served, &pid, &uid));
  // Both ends belong to this process, so the peer is the test itself.
  EXPECT_EQ(pid, getpid());
  EXPECT_EQ(uid, getuid());
  close(served);
  close(client);
}

TEST_F(PmdListenerTest, CreatesTheFolderAndSetsTheGroup)
{
  std::string nested = root_.path("/run/ptz/more/portmanagerdsocket3");
  // A process may give its files to a group it belongs to without privileges, so the test uses its
  // own group and needs no root.
  struct group *own = getgrgid(getgid());
  ASSERT_NE(own, nullptr);
  PmdListener listener;
  ASSERT_TRUE(pmd_listener_open(nested.c_str(), own->gr_name, &listener));
  struct stat status {};
  ASSERT_EQ(stat(nested.c_str(), &status), 0);
  EXPECT_EQ(status.st_gid, getgid());
  pmd_listener_close(&listener);
  EXPECT_FALSE(root_.exists("/run/ptz/more/portmanagerdsocket3")) << "close removes the node";
}

TEST_F(PmdListenerTest, UnknownGroupFailsBeforeAnythingIsCreated)
{
  LogCapture log;
  EXPECT_FALSE(pmd_listener_open(path_.c_str(), "no-such-group-here", &listener_));
  EXPECT_EQ(log.count_containing("unknown group no-such-group-here"), 1u);
  EXPECT_FALSE(root_.exists("/run/ptz/portmanagerdsocket0"));
}

TEST_F(PmdListenerTest, ReplacesAStaleSocket)
{
  make_stale_socket(path_);
  LogCapture log;
  ASSERT_TRUE(pmd_listener_open(path_.c_str(), "", &listener_));
  EXPECT_EQ(log.count_containing("replaced stale socket"), 1u);
  int client = connect_to(path_);
  EXPECT_GE(client, 0);
  close(client);
}

TEST_F(PmdListenerTest, LeavesASocketThatIsServedAlone)
{
  ASSERT_TRUE(pmd_listener_open(path_.c_str(), "", &listener_));
  // Starts after the first open, so only lines from the second attempt are counted.
  LogCapture log;
  PmdListener second;
  EXPECT_FALSE(pmd_listener_open(path_.c_str(), "", &second));
  EXPECT_EQ(log.count_containing("is served by another running port manager"), 1u);
  int client = connect_to(path_);
  EXPECT_GE(client, 0) << "the first listener still owns the path";
  close(client);
}

TEST_F(PmdListenerTest, NeverRemovesSomethingThatIsNotASocket)
{
  root_.write_file("/run/ptz/portmanagerdsocket0", "precious");
  LogCapture log;
  EXPECT_FALSE(pmd_listener_open(path_.c_str(), "", &listener_));
  EXPECT_EQ(log.count_containing("exists and is not a socket"), 1u);
  // The content is compared, since a file removed and created anew would still exist.
  EXPECT_EQ(root_.read_file("/run/ptz/portmanagerdsocket0"), "precious");
}

TEST_F(PmdListenerTest, RefusesAPathLongerThanASocketAddress)
{
  // A Linux socket address holds 108 bytes of path with the terminator, so 120 characters exceed
  // it whatever the root is. Cutting the path instead would bind a different name.
  std::string long_path = root_.path("/run/ptz/") + std::string(120, 'x');
  LogCapture log;
  EXPECT_FALSE(pmd_listener_open(long_path.c_str(), "", &listener_));
  EXPECT_EQ(log.count_containing("is too long"), 1u);
}

TEST_F(PmdListenerTest, CloseRemovesOnlyItsOwnNode)
{
  ASSERT_TRUE(pmd_listener_open(path_.c_str(), "", &listener_));
  // The first listener keeps its socket but loses its name, so the successor finds the path free
  // and binds a new node there.
  ASSERT_EQ(unlink(path_.c_str()), 0);
  PmdListener successor;
  ASSERT_TRUE(pmd_listener_open(path_.c_str(), "", &successor));
  // The path now leads to the successor's node. Closing must tell the two nodes apart, as
  // unlinking by path alone would cut the successor off from new clients.
  pmd_listener_close(&listener_);
  EXPECT_TRUE(root_.exists("/run/ptz/portmanagerdsocket0")) << "the successor's node stays";
  pmd_listener_close(&successor);
  EXPECT_FALSE(root_.exists("/run/ptz/portmanagerdsocket0"));
}

} // namespace
