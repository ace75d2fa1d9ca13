// The real daemon against clients that die at every step of the handshake,
// of the lock and of a data message, against being killed and restarted
// while a client holds the lock, and against clients that send half a header
// and then nothing. The owned port is the daemon's echo port, so every
// client's bytes come back to it and stray bytes show.

#include <gyrant-ports/ptz-port-client.h>
#include <gyrant-ports/ptz-port-protocol.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "daemon_process.h"
#include "raw_client.h"
#include "temp_sysroot.h"

namespace {

using gyrant_test::DaemonProcess;
using gyrant_test::RawClient;

constexpr guint kLockType = 2;

std::string header(guint type, guint length = 0, guint lock_type = 0)
{
  return std::string{0,
                     1,
                     1,
                     static_cast<char>(type),
                     static_cast<char>(length >> 8),
                     static_cast<char>(length & 0xff),
                     0,
                     static_cast<char>(lock_type)};
}

size_t descriptors_of(pid_t pid)
{
  size_t count = 0;
  std::string folder_path = "/proc/" + std::to_string(pid) + "/fd";
  DIR *folder = opendir(folder_path.c_str());
  if (folder == nullptr)
    return 0;
  while (dirent *entry = readdir(folder))
    if (entry->d_name[0] != '.')
      count++;
  closedir(folder);
  return count;
}

// The daemon's count once it has settled at expected, or the last count seen
// at the deadline: each of its log lines may still hold the syslog socket
// for a moment after the line came out.
size_t settled_descriptors_of(pid_t pid, size_t expected, int timeout_ms = 3000)
{
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t count = descriptors_of(pid);
  while (count != expected && std::chrono::steady_clock::now() < deadline) {
    struct pollfd none = {-1, 0, 0};
    poll(&none, 1, 10);
    count = descriptors_of(pid);
  }
  return count;
}

// The count while the daemon is idle: a line it logs only ever adds one.
size_t idle_descriptors_of(pid_t pid)
{
  size_t fewest = descriptors_of(pid);
  for (int sample = 0; sample < 10; sample++) {
    struct pollfd none = {-1, 0, 0};
    poll(&none, 1, 10);
    fewest = std::min(fewest, descriptors_of(pid));
  }
  return fewest;
}

struct ClientDeleter {
  void operator()(PTZPortClient *client) const
  {
    g_object_unref(client);
  }
};
using ClientPtr = std::unique_ptr<PTZPortClient, ClientDeleter>;

class DaemonFaults : public ::testing::Test {
protected:
  DaemonFaults()
  {
    std::string no_bus = "unix:path=" + root_.path("/no-bus");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", no_bus.c_str(), 1);
    root_.write_file("/etc/ptz/faults.conf", "[Daemon]\nPtzServerEnabled=true\n[Port 0]\nKind=echo\n");
    daemon_ = std::make_unique<DaemonProcess>(
        std::vector<std::string>{"--config", root_.path("/etc/ptz/faults.conf"), "--trace-locks"});
  }

  void start_daemon()
  {
    ASSERT_TRUE(daemon_->start_and_wait_ready()) << daemon_->log_text();
  }

  std::unique_ptr<RawClient> connected_client()
  {
    auto client = std::make_unique<RawClient>(0);
    EXPECT_TRUE(client->connected());
    EXPECT_EQ(client->handshake(), 0);
    return client;
  }

  // Lock, write, read back exactly what was written, release.
  ::testing::AssertionResult cycle(RawClient &client, const std::string &bytes)
  {
    if (client.lock(kLockType) != 0)
      return ::testing::AssertionFailure() << "lock refused for " << bytes;
    return echo_and_release(client, bytes);
  }

  ::testing::AssertionResult echo_and_release(RawClient &client, const std::string &bytes)
  {
    if (!client.write(bytes))
      return ::testing::AssertionFailure() << "write failed for " << bytes;
    std::string echoed = client.read(bytes.size() + 1, 1000);
    if (echoed != bytes)
      return ::testing::AssertionFailure() << "wrote \"" << bytes << "\", got back \"" << echoed << "\"";
    if (!client.release())
      return ::testing::AssertionFailure() << "release failed";
    return ::testing::AssertionSuccess();
  }

  std::string client_line(int id) const
  {
    return "P0 client " + std::to_string(id) + " (pid " + std::to_string(getpid()) + "): ";
  }

  gyrant_test::TempSysroot root_;
  std::unique_ptr<DaemonProcess> daemon_;
};

// ------------------------------------------------------------------------
// A client that dies at every step

struct ClientDeath {
  const char *what;
  std::string bytes;  // sent after connecting, before dying (raw)
  bool handshake;     // a whole handshake first
  bool holds_lock;    // it is granted the lock first
  bool another_holds; // another client holds the lock while it dies
  const char *reason; // the daemon's line for it
};

void PrintTo(const ClientDeath &death, std::ostream *out)
{
  *out << death.what;
}

const ClientDeath kClientDeaths[] = {
    {"connected, nothing sent", "", false, false, false, "disconnected"},
    {"after the connect request", header(MESSAGE_TYPE_CONNECT_REQ), false, false, false, "disconnected"},
    {"after the config request header", header(MESSAGE_TYPE_CONNECT_REQ) + header(MESSAGE_TYPE_CONFIG_REQ, 30), false,
     false, false, "disconnected in the middle of a message (8 bytes)"},
    {"in the middle of the config record",
     header(MESSAGE_TYPE_CONNECT_REQ) + header(MESSAGE_TYPE_CONFIG_REQ, 30) + std::string(10, '\1'), false, false,
     false, "disconnected in the middle of a message (18 bytes)"},
    {"after the connect response", "", true, false, false, "disconnected"},
    {"in the middle of a lock request", header(MESSAGE_TYPE_LOCK_REQ, 0, kLockType).substr(0, 4), true, false, false,
     "disconnected in the middle of a message (4 bytes)"},
    {"waiting for the lock", header(MESSAGE_TYPE_LOCK_REQ, 0, kLockType), true, false, true, "disconnected"},
    {"holding the lock", "", true, true, false, "disconnected while holding the lock"},
    {"in the middle of a data message", header(MESSAGE_TYPE_SERIAL_DATA, 20) + "12345", true, true, false,
     "disconnected in the middle of a message (13 bytes) while holding the lock"},
};

class DaemonAgainstDyingClient : public DaemonFaults, public ::testing::WithParamInterface<ClientDeath> {};

TEST_P(DaemonAgainstDyingClient, LogsItOnceFreesEverythingAndServesTheOthers)
{
  const ClientDeath &death = GetParam();
  start_daemon();
  auto first = connected_client();
  size_t descriptors_before = idle_descriptors_of(daemon_->pid());
  if (death.another_holds) {
    ASSERT_EQ(first->lock(kLockType), 0);
  }

  {
    RawClient dying(0);
    ASSERT_TRUE(dying.connected());
    if (death.handshake) {
      ASSERT_EQ(dying.handshake(), 0);
    }
    if (death.holds_lock) {
      ASSERT_EQ(dying.lock(kLockType), 0);
    }
    ASSERT_TRUE(death.bytes.empty() || dying.send_raw(death.bytes));
    if (death.another_holds) {
      ASSERT_TRUE(daemon_->wait_for_log("P0 client 2: queued for lock type 2"));
    }
    // The third client asks for the lock while the second one still lives.
    auto third = connected_client();
    ASSERT_TRUE(third->request_lock(kLockType));
    ASSERT_TRUE(daemon_->wait_for_log("P0 client 3 connected"));
    dying.close();

    ASSERT_TRUE(daemon_->wait_for_log(client_line(2))) << daemon_->log_text();
    EXPECT_EQ(daemon_->count_log(client_line(2)), 1u) << daemon_->log_text();
    EXPECT_EQ(daemon_->count_log(client_line(2) + death.reason), 1u) << daemon_->log_text();

    if (death.another_holds) {
      ASSERT_TRUE(first->release());
    }
    // The lock goes to the living waiter, never to the dead one.
    ASSERT_EQ(third->lock_answer(kLockType), 0) << daemon_->log_text();
    EXPECT_TRUE(echo_and_release(*third, "third")) << "nothing of the dead client's bytes comes back";
    EXPECT_TRUE(cycle(*first, "first"));
    EXPECT_FALSE(first->readable_within(100));
    third->close();
    ASSERT_TRUE(daemon_->wait_for_log(client_line(3) + "disconnected"));
  }
  EXPECT_EQ(daemon_->count_log("granted lock type 2, grant") - daemon_->count_log("P0 client 2: granted"),
            2u + (death.another_holds ? 1u : 0u));
  EXPECT_EQ(settled_descriptors_of(daemon_->pid(), descriptors_before), descriptors_before)
      << "the daemon closed every descriptor of theirs";
  EXPECT_EQ(daemon_->stop(), 0) << daemon_->log_text();
}

INSTANTIATE_TEST_SUITE_P(Steps, DaemonAgainstDyingClient, ::testing::ValuesIn(kClientDeaths), [](const auto &info) {
  std::string name = info.param.what;
  for (char &c : name)
    if (!g_ascii_isalnum(c))
      c = '_';
  return name;
});

// ------------------------------------------------------------------------
// Killed and restarted while a client holds the lock

class DaemonRestart : public DaemonFaults, public ::testing::WithParamInterface<bool> {
protected:
  gint write_text(PTZPort *port, const std::string &text)
  {
    return PTZ_PORT_GET_CLASS(port)->write(port, reinterpret_cast<const guint8 *>(text.data()),
                                           static_cast<guint>(text.size()), nullptr, 1000);
  }
  std::string read_text(PTZPort *port, size_t length, int timeout_ms)
  {
    std::string text(length, '\0');
    gint got = PTZ_PORT_GET_CLASS(port)->read(port, reinterpret_cast<guint8 *>(text.data()), static_cast<guint>(length),
                                              nullptr, timeout_ms);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
  }
};

TEST_P(DaemonRestart, TheHolderReconnectsOnItsNextWriteAndTheDeadConnectionHoldsNothing)
{
  const bool other_locks_first = GetParam();
  start_daemon();
  ClientPtr holder(ptz_port_client_new(0));
  PTZPort *port = PTZ_PORT(holder.get());
  PTZPortClass *klass = PTZ_PORT_GET_CLASS(port);
  ASSERT_GE(klass->open(port), 0);
  ASSERT_TRUE(klass->lock(port, kLockType, nullptr, 0, nullptr));
  ASSERT_EQ(write_text(port, "before"), 6);
  ASSERT_EQ(read_text(port, 6, 2000), "before");

  ASSERT_EQ(daemon_->stop(SIGKILL), 128 + SIGKILL);
  start_daemon();
  ASSERT_TRUE(daemon_->wait_for_log("replaced stale socket"));
  EXPECT_TRUE(port->locked) << "the client still believes it holds the lock";

  auto other = connected_client();
  if (other_locks_first) {
    // Nobody holds the lock in the new run: the other client gets it at once.
    ASSERT_EQ(other->lock(kLockType), 0);
    EXPECT_EQ(write_text(port, "after"), 5) << "the write reconnects and goes out";
    ASSERT_TRUE(daemon_->wait_for_log("P0 client 2 connected"));
    ASSERT_TRUE(daemon_->wait_for_log("P0 client 2: data without the lock discarded"));
    EXPECT_EQ(read_text(port, 5, 300), "") << "without the lock its bytes reach nobody";
    EXPECT_TRUE(echo_and_release(*other, "other"));
    klass->unlock(port);
    ASSERT_TRUE(klass->lock(port, kLockType, nullptr, 0, nullptr));
    EXPECT_EQ(write_text(port, "again"), 5);
    EXPECT_EQ(read_text(port, 5, 2000), "again");
    klass->unlock(port);
  } else {
    // The reconnected client takes the free port with its data.
    EXPECT_EQ(write_text(port, "after"), 5) << "the write reconnects and goes out";
    ASSERT_TRUE(daemon_->wait_for_log("P0 client 2: data without a lock on a free port; the lock is taken for it"));
    EXPECT_EQ(read_text(port, 5, 2000), "after");
    ASSERT_TRUE(other->request_lock(kLockType));
    EXPECT_FALSE(other->readable_within(300)) << "the lock is the reconnected client's now";
    klass->unlock(port);
    ASSERT_EQ(other->lock_answer(kLockType), 0);
    EXPECT_TRUE(echo_and_release(*other, "other"));
  }
  EXPECT_EQ(daemon_->count_log("P0 client 1 connected"), 1u) << "only the other client's first connection";
  klass->close(port);
  EXPECT_EQ(daemon_->stop(), 0) << daemon_->log_text();
}

INSTANTIATE_TEST_SUITE_P(Orders, DaemonRestart, ::testing::Bool(), [](const auto &info) {
  return std::string(info.param ? "AnotherClientLocksFirst" : "TheReconnectedClientWritesFirst");
});

// ------------------------------------------------------------------------
// Half a header, then nothing

TEST_F(DaemonFaults, ClientsStuckInAHeaderStallNobodyAndAreEndedLater)
{
  start_daemon();
  size_t descriptors_before = idle_descriptors_of(daemon_->pid());
  std::vector<std::unique_ptr<RawClient>> stuck;
  // Before the handshake, then every cut of a lock request's header.
  stuck.push_back(std::make_unique<RawClient>(0));
  ASSERT_TRUE(stuck.back()->send_raw(header(MESSAGE_TYPE_CONNECT_REQ).substr(0, 3)));
  for (size_t cut = 1; cut < 8; cut++) {
    stuck.push_back(connected_client());
    ASSERT_TRUE(stuck.back()->send_raw(header(MESSAGE_TYPE_LOCK_REQ, 0, kLockType).substr(0, cut)));
  }

  // Meanwhile another client works the port as if nothing were wrong. The
  // stuck ones are ended only after they waited 2000 ms for the rest.
  ClientPtr worker(ptz_port_client_new(0));
  PTZPort *port = PTZ_PORT(worker.get());
  PTZPortClass *klass = PTZ_PORT_GET_CLASS(port);
  ASSERT_GE(klass->open(port), 0);
  for (int round = 0; round < 20; round++) {
    std::string text = "round " + std::to_string(round);
    ASSERT_TRUE(klass->lock(port, kLockType, nullptr, 0, nullptr));
    ASSERT_EQ(klass->write(port, reinterpret_cast<const guint8 *>(text.data()), static_cast<guint>(text.size()),
                           nullptr, 1000),
              static_cast<gint>(text.size()));
    std::string echoed(text.size(), '\0');
    ASSERT_EQ(
        klass->read(port, reinterpret_cast<guint8 *>(echoed.data()), static_cast<guint>(echoed.size()), nullptr, 1000),
        static_cast<gint>(text.size()));
    EXPECT_EQ(echoed, text);
    klass->unlock(port);
  }
  EXPECT_EQ(daemon_->count_log("half a message"), 0u) << "the worker was served while they were stuck";

  ASSERT_TRUE(daemon_->wait_for_log("half a message", 10000, stuck.size())) << daemon_->log_text();
  for (size_t i = 0; i < stuck.size(); i++) {
    std::string bytes = std::to_string(i == 0 ? 3 : i);
    EXPECT_EQ(daemon_->count_log(client_line(static_cast<int>(i) + 1) + "half a message: " + bytes +
                                 " bytes have waited 2000 ms for the rest"),
              1u)
        << daemon_->log_text();
    EXPECT_TRUE(stuck[i]->wait_closed(3000));
  }
  // Still at work afterwards.
  ASSERT_TRUE(klass->lock(port, kLockType, nullptr, 0, nullptr));
  klass->unlock(port);
  klass->close(port);
  ASSERT_TRUE(daemon_->wait_for_log(client_line(static_cast<int>(stuck.size()) + 1) + "disconnected"));
  EXPECT_EQ(settled_descriptors_of(daemon_->pid(), descriptors_before), descriptors_before);
  EXPECT_EQ(daemon_->stop(), 0) << daemon_->log_text();
}

} // namespace
