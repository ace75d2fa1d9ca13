// What one index, one peer or one wait must not cost the rest of the
// daemon: a storm of connections on one index's sockets, an encoder that
// accepts and closes at once, a gap between writes, a remote service that
// never answers an open. The real daemon, with real sockets, a
// pseudo-terminal, and `ptz-sim remote` on a private bus.

#include <gyrant-sysroot.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "daemon_test.h"

namespace {

using gyrant_test::kDeviceTimeoutMs;
using gyrant_test::RawClient;

constexpr guint kLockType = 1;

sockaddr_un address_of(const std::string &path)
{
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  return address;
}

// A connection left in the listener's backlog; -1 when refused.
int connect_waiting(const std::string &path)
{
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un address = address_of(path);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string monitor_socket_path(int index)
{
  g_autofree gchar *base = gyrant_sysroot_path(GYRANT_PATH_PORTMANAGER_MONITOR);
  return std::string(base) + std::to_string(index);
}

// The CPU time the process has used so far, user and system, in ms.
long cpu_time_ms(pid_t pid)
{
  g_autofree gchar *text = nullptr;
  g_autofree gchar *path = g_strdup_printf("/proc/%d/stat", static_cast<int>(pid));
  if (!g_file_get_contents(path, &text, nullptr, nullptr))
    return -1;
  // The command name may hold spaces; the fields counted here follow it.
  const char *after_name = strrchr(text, ')');
  if (after_name == nullptr)
    return -1;
  unsigned long user_ticks = 0;
  unsigned long system_ticks = 0;
  if (sscanf(after_name + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user_ticks, &system_ticks) != 2)
    return -1;
  return static_cast<long>((user_ticks + system_ticks) * 1000 / static_cast<unsigned long>(sysconf(_SC_CLK_TCK)));
}

class PortManagerFairness : public gyrant_test::DaemonTest {
protected:
  // The connections on the socket at path that the summary lines counted.
  size_t summarised(const std::string &path) const
  {
    const std::string lead = path + ": ";
    size_t total = 0;
    for (const std::string &line : daemon_->log_lines()) {
      size_t at = line.find(lead);
      if (at != std::string::npos && line.find(" more connections within ") != std::string::npos)
        total += std::strtoul(line.c_str() + at + lead.size(), nullptr, 10);
    }
    return total;
  }
  // Lines that hold both fragments.
  size_t logged(const std::string &first, const std::string &second) const
  {
    size_t count = 0;
    for (const std::string &line : daemon_->log_lines())
      if (line.find(first) != std::string::npos && line.find(second) != std::string::npos)
        count++;
    return count;
  }
};

// A burst of connections that end at once, on the client and on the monitor
// socket of index 0: each is either logged (connected and ended) or counted
// in a summary, most of them counted; meanwhile index 1's holder is served.
TEST_F(PortManagerFairness, AConnectionStormIsCountedNotLoggedOneByOneAndHoldsUpNoOtherIndex)
{
  start_with_groups(port_group(0, "echo") + port_group(1, "echo"));
  auto holder = connected_client(1);
  ASSERT_EQ(holder->lock(kLockType), 0);

  constexpr size_t kStorm = 600;
  const std::string client_path = gyrant_test::portmanager_socket_path(0);
  const std::string monitor_path = monitor_socket_path(0);
  std::thread storm([&] {
    for (const std::string &path : {client_path, monitor_path}) {
      std::vector<int> waiting;
      for (size_t i = 0; i < kStorm; i++)
        waiting.push_back(connect_waiting(path));
      for (int fd : waiting)
        if (fd >= 0)
          close(fd);
    }
  });
  for (int round = 0; round < 20; round++) {
    std::string text = "round " + std::to_string(round);
    ASSERT_TRUE(holder->write(text));
    ASSERT_EQ(holder->read(text.size(), kDeviceTimeoutMs), text) << "index 1 is served through the storm";
  }
  storm.join();

  // Every connection of the storm is accounted for once its summary is in.
  struct Socket {
    std::string path;
    std::string accepted;  // the line of a connection, or of its refusal beyond the limit
    std::string connected; // the line of a connection
    std::string ended;     // the line of its end
  };
  const Socket sockets[] = {
      {client_path, "pmd_server_accept: P0", "pmd_server_accept: P0 client ", "pmd_server_drop_client: P0 client "},
      {monitor_path, "pmd_monitor_accept: P0", "pmd_monitor_accept: P0 monitor ", "pmd_monitor_drop: P0 monitor "}};
  for (const Socket &socket : sockets) {
    SCOPED_TRACE(socket.path);
    // One line a connection; a refused monitor that had gone before its
    // hello could be sent has a second one, which is not a connection.
    auto accepted = [&] { return logged(socket.accepted, "") - logged(socket.accepted, " was not sent: "); };
    ASSERT_TRUE(
        gyrant_test::wait_until([&] { return accepted() + summarised(socket.path) == kStorm; }, kDeviceTimeoutMs))
        << accepted() << " logged, " << summarised(socket.path) << " counted";
    EXPECT_LT(accepted(), kStorm / 4) << "most connections are counted";
    EXPECT_TRUE(gyrant_test::wait_until(
        [&] { return logged(socket.ended, "") == logged(socket.connected, " connected: pid"); }, kDeviceTimeoutMs))
        << "a connection not logged ends without a line: " << logged(socket.ended, "") << " ends, "
        << logged(socket.connected, " connected: pid") << " connections";
  }
  const std::string text = "after";
  ASSERT_TRUE(holder->write(text));
  EXPECT_EQ(holder->read(text.size(), kDeviceTimeoutMs), text);
}

// An encoder that accepts the daemon's connection and closes it at once:
// each such open counts as a failed open, so the attempts are the back-off
// apart (timers never fire early: the gaps are at least the waits), and the
// outage is one line.
TEST_F(PortManagerFairness, AnEncoderThatClosesAtOnceIsRetriedWithBackOffAndLoggedOnce)
{
  const std::string path = root_.path("/run/closing-coax.socket");
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address = address_of(path);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  start_with_groups(port_group(0, "coax", "CoaxChannel=0\nDevice=" + path + "\n"));

  constexpr int kAccepts = 5;
  std::vector<std::chrono::steady_clock::time_point> accepted_at;
  for (int i = 0; i < kAccepts; i++) {
    ASSERT_TRUE(gyrant_test::poll_until(listener, POLLIN, gyrant_test::deadline_in(kDeviceTimeoutMs)))
        << daemon_->log_text();
    int encoder = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(encoder, 0);
    accepted_at.push_back(std::chrono::steady_clock::now());
    close(encoder);
  }
  for (int i = 1; i < kAccepts; i++) {
    auto gap_ms = std::chrono::duration_cast<std::chrono::milliseconds>(accepted_at[i] - accepted_at[i - 1]).count();
    EXPECT_GE(gap_ms, 100 << (i - 1)) << "attempt " << i + 1;
  }
  EXPECT_EQ(daemon_->count_log("P0: the coax device " + path + " failed (hang-up)"), 1u) << daemon_->log_text();
  EXPECT_EQ(daemon_->count_log("is open again"), 0u) << daemon_->log_text();
  close(listener);
}

// A gap between two writes is a timer: across a gap of a second the daemon
// uses little CPU time, where a loop that spun on the writable device would
// use the whole second.
TEST_F(PortManagerFairness, TheDaemonDoesNotSpinWhileAGapRuns)
{
  start();
  auto client = connected_client();
  ASSERT_EQ(client->lock(kLockType), 0);
  ASSERT_TRUE(client->gap_time(1000));
  ASSERT_TRUE(client->write("A"));
  ASSERT_TRUE(client->write("B"));
  ASSERT_EQ(from_device(1), "A");
  long before_ms = cpu_time_ms(daemon_->pid());
  ASSERT_EQ(from_device(1), "B");
  long after_ms = cpu_time_ms(daemon_->pid());
  ASSERT_GE(before_ms, 0);
  EXPECT_LT(after_ms - before_ms, 150) << "CPU time in ms used during the gap";
}

class PortManagerFairnessBus : public gyrant_test::DaemonBusTest {};

// A service that never answers holds a remote open for seconds, after which
// the port logs that the call timed out. A reload that restarts that index,
// and a stop, act at once: neither waits for that line.
TEST_F(PortManagerFairnessBus, AReloadAndAStopDoNotWaitForARemoteOpenThatGetsNoAnswer)
{
  gyrant_test::ChildProcess remote({PTZ_SIM_PATH, "remote", "--channels", "1,2", "--reply", "none"});
  remote.start();
  ASSERT_TRUE(remote.wait_for_out("ptz-sim: remote camera control on channels")) << remote.err();
  start_with_groups(port_group(0, "remote", "RemoteChannel=1\n") + port_group(1, "echo"));
  auto holder = connected_client(1);
  ASSERT_EQ(holder->lock(kLockType), 0);

  write_config(config_with_groups("", port_group(0, "remote", "RemoteChannel=2\n") + port_group(1, "echo")));
  ASSERT_EQ(kill(daemon_->pid(), SIGHUP), 0);
  ASSERT_TRUE(daemon_->wait_for_log("reloaded ")) << daemon_->log_text();
  ASSERT_TRUE(holder->write("ping"));
  EXPECT_EQ(holder->read(4, kDeviceTimeoutMs), "ping");
  const std::string timed_out = "Failed to open channel";
  EXPECT_EQ(daemon_->count_log(timed_out), 0u) << "the reload waited for the open: " << daemon_->log_text();
  EXPECT_EQ(daemon_->count_log("P0: the open of the remote device has not returned; the port is left to it"), 1u)
      << daemon_->log_text();

  EXPECT_EQ(daemon_->stop(), 0) << daemon_->log_text();
  EXPECT_EQ(daemon_->count_log("ptz-portmanagerd: stopped"), 1u) << daemon_->log_text();
  EXPECT_EQ(daemon_->count_log(timed_out), 0u) << "the stop waited for the open: " << daemon_->log_text();
  EXPECT_EQ(remote.stop(), 0);
}

// The open that a reload left to a service that never answers times out at
// last while the daemon runs on: it says so in one line, and the port's
// own lines about the channel of the index that went are dropped.
TEST_F(PortManagerFairnessBus, AnOpenLeftBehindByAReloadEndsWithOneLine)
{
  gyrant_test::ChildProcess remote({PTZ_SIM_PATH, "remote", "--channels", "1", "--reply", "none"});
  remote.start();
  ASSERT_TRUE(remote.wait_for_out("ptz-sim: remote camera control on channels")) << remote.err();
  start_with_groups(port_group(0, "remote", "RemoteChannel=1\n"));

  write_config(config_with_groups("", port_group(0, "echo")));
  ASSERT_EQ(kill(daemon_->pid(), SIGHUP), 0);
  ASSERT_TRUE(daemon_->wait_for_log("reloaded ")) << daemon_->log_text();
  ASSERT_EQ(daemon_->count_log("P0: the open of the remote device has not returned; the port is left to it"), 1u)
      << daemon_->log_text();
  EXPECT_TRUE(daemon_->wait_for_log("P0: the open of the remote device that was left to it has returned", 30000))
      << daemon_->log_text();
  EXPECT_EQ(daemon_->count_log("channel 1 not opened"), 0u) << daemon_->log_text();
  EXPECT_EQ(daemon_->count_log("Failed to open channel"), 0u) << daemon_->log_text();

  EXPECT_EQ(daemon_->stop(), 0) << daemon_->log_text();
  EXPECT_EQ(remote.stop(), 0);
}

} // namespace
