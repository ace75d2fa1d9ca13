// The monitor socket of the real daemon: the hello that says who holds the
// lock, every byte in both directions with its client and time, the lock
// grants and releases, and a monitor that never reads: it loses records and
// is told how many, and the road does not wait for it.

#include <gtest/gtest.h>

#include <gyrant-sysroot.h>

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon_test.h"
#include "deadline.h"
#include "pmd-monitor-wire.h"

namespace {

using gyrant_test::kDeviceTimeoutMs;
using gyrant_test::RawClient;

constexpr guint kLockType = 2;

std::string monitor_path(int index)
{
  g_autofree gchar *base = gyrant_sysroot_path(GYRANT_PATH_PORTMANAGER_MONITOR);
  return std::string(base) + std::to_string(index);
}

// A monitor made of a plain socket and the record decoder.
class MonitorReader {
public:
  // receive_buffer: a small SO_RCVBUF for a monitor meant to fall behind.
  explicit MonitorReader(int index, int receive_buffer = 0)
  {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    monitor_path(index).copy(address.sun_path, sizeof(address.sun_path) - 1);
    connected_ = connect(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) == 0;
  }
  ~MonitorReader()
  {
    close(fd_);
  }
  MonitorReader(const MonitorReader &) = delete;
  MonitorReader &operator=(const MonitorReader &) = delete;

  bool connected() const
  {
    return connected_;
  }

  // The next record; false when none came in time.
  bool next(PmdMonitorRecord *record, int timeout_ms = kDeviceTimeoutMs)
  {
    auto deadline = gyrant_test::deadline_in(timeout_ms);
    for (;;) {
      gsize used = pmd_monitor_wire::decode(input_.data(), input_.size(), record);
      if (used > 0) {
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(used));
        return true;
      }
      if (!gyrant_test::poll_until(fd_, POLLIN, deadline))
        return false;
      guint8 buffer[65536];
      ssize_t count = recv(fd_, buffer, sizeof(buffer), 0);
      if (count <= 0)
        return false;
      input_.insert(input_.end(), buffer, buffer + count);
    }
  }

private:
  int fd_ = -1;
  bool connected_ = false;
  std::vector<guint8> input_;
};

std::string payload_text(const PmdMonitorRecord &record)
{
  return std::string(record.payload.begin(), record.payload.end());
}

class PortManagerMonitor : public gyrant_test::DaemonTest {};

TEST_F(PortManagerMonitor, ShowsBytesBothWaysAndTheLockWithClientAndTime)
{
  start();
  MonitorReader monitor(0);
  ASSERT_TRUE(monitor.connected());
  PmdMonitorRecord record;
  ASSERT_TRUE(monitor.next(&record));
  EXPECT_EQ(record.kind, PmdMonitorKind::Hello);
  EXPECT_EQ(record.client, 0u) << "the lock is free";
  EXPECT_EQ(payload_text(record), "P0 kind=pty device=" + pty_.slave_path());

  gint64 before_us = g_get_real_time();
  auto client = connected_client();
  ASSERT_EQ(client->lock(kLockType), 0);
  ASSERT_TRUE(client->write(std::string("\xff\x01\x00\x53\x00\x00\x54", 7)));
  EXPECT_EQ(from_device(7).size(), 7u);
  pty_.write_to_slave(std::string("\xff\x01\x00\x5b\x00\x10\x6c", 7));
  EXPECT_EQ(client->read(7, kDeviceTimeoutMs).size(), 7u);
  ASSERT_TRUE(client->release());

  struct Expected {
    PmdMonitorKind kind;
    guint lock_type;
    std::string payload;
  };
  const Expected expected[] = {
      {PmdMonitorKind::LockGranted, kLockType, ""},
      {PmdMonitorKind::ToDevice, 0, std::string("\xff\x01\x00\x53\x00\x00\x54", 7)},
      {PmdMonitorKind::FromDevice, 0, std::string("\xff\x01\x00\x5b\x00\x10\x6c", 7)},
      {PmdMonitorKind::LockReleased, kLockType, ""},
  };
  gint64 previous_us = before_us;
  for (const Expected &want : expected) {
    ASSERT_TRUE(monitor.next(&record)) << daemon_->log_text();
    EXPECT_EQ(record.kind, want.kind);
    EXPECT_EQ(record.client, 1u);
    EXPECT_EQ(record.lock_type, want.lock_type);
    // A device may hand its answer over in more than one read.
    if (want.kind == PmdMonitorKind::FromDevice)
      while (record.payload.size() < want.payload.size()) {
        PmdMonitorRecord more;
        ASSERT_TRUE(monitor.next(&more));
        ASSERT_EQ(more.kind, PmdMonitorKind::FromDevice);
        record.payload.insert(record.payload.end(), more.payload.begin(), more.payload.end());
      }
    EXPECT_EQ(payload_text(record), want.payload);
    EXPECT_GE(record.time_us, previous_us);
    EXPECT_LE(record.time_us, g_get_real_time());
    previous_us = record.time_us;
  }
}

TEST_F(PortManagerMonitor, HelloTellsTheHolderAndTheQueue)
{
  start();
  auto holder = connected_client();
  ASSERT_EQ(holder->lock(kLockType), 0);
  auto waiter = connected_client();
  ASSERT_TRUE(waiter->request_lock(kLockType));
  ASSERT_TRUE(daemon_->wait_for_log("P0 client 2 connected"));
  // The request is in once the holder's next message has been handled
  // after it: a round trip on the holder's own connection.
  ASSERT_TRUE(holder->write("x"));
  EXPECT_EQ(from_device(1), "x");

  MonitorReader monitor(0);
  PmdMonitorRecord record;
  ASSERT_TRUE(monitor.next(&record));
  EXPECT_EQ(record.kind, PmdMonitorKind::Hello);
  EXPECT_EQ(record.client, 1u);
  EXPECT_EQ(record.lock_type, kLockType);
  EXPECT_EQ(record.count, 1u) << "one client waits";
}

TEST_F(PortManagerMonitor, AMonitorThatDoesNotReadLosesRecordsAndIsToldHowMany)
{
  start_with_groups(port_group(0, "echo"));
  // Connected first, then never read while the road runs.
  MonitorReader stuck(0, 4096);
  ASSERT_TRUE(stuck.connected());
  auto client = connected_client();
  ASSERT_EQ(client->lock(kLockType), 0);

  const std::string chunk(8192, '\x5a');
  constexpr int kRoundTrips = 100;
  for (int i = 0; i < kRoundTrips; i++) {
    ASSERT_TRUE(client->write(chunk)) << "round trip " << i;
    ASSERT_EQ(client->read(chunk.size(), kDeviceTimeoutMs).size(), chunk.size()) << "round trip " << i;
  }

  // Every byte that went either way is either in a record or counted lost.
  const guint64 total = 2ull * kRoundTrips * chunk.size();
  guint64 seen = 0;
  guint64 lost = 0;
  guint64 lost_records = 0;
  PmdMonitorRecord record;
  while (seen + lost < total && stuck.next(&record)) {
    if (record.kind == PmdMonitorKind::ToDevice || record.kind == PmdMonitorKind::FromDevice) {
      seen += record.payload.size();
      EXPECT_EQ(record.client, 1u);
    } else if (record.kind == PmdMonitorKind::Lost) {
      lost += record.count;
      ASSERT_EQ(record.payload.size(), 4u);
      lost_records += pmd_monitor_wire::get_be(record.payload.data(), 4);
    }
  }
  EXPECT_EQ(seen + lost, total) << daemon_->log_text();
  EXPECT_GT(lost, 0u) << "far more than a monitor's queue went by";
  EXPECT_GT(lost_records, 0u);
  EXPECT_GT(seen, 0u);

  // After the loss the monitor is complete again.
  ASSERT_TRUE(client->release());
  ASSERT_TRUE(stuck.next(&record));
  EXPECT_EQ(record.kind, PmdMonitorKind::LockReleased);
}

TEST_F(PortManagerMonitor, BytesForADeviceThatIsNotOpenShowAsDropped)
{
  start_with_groups(port_group(0, "pty", "Device=" + root_.path("/dev/not-there") + "\n"));
  MonitorReader monitor(0);
  PmdMonitorRecord record;
  ASSERT_TRUE(monitor.next(&record));
  auto client = connected_client();
  // The lock of a device that is not open is refused; data sent all the
  // same is shown as dropped, and no grant is.
  EXPECT_NE(client->lock(kLockType), 0);
  ASSERT_TRUE(client->write("lost"));
  ASSERT_TRUE(monitor.next(&record));
  EXPECT_EQ(record.kind, PmdMonitorKind::Dropped);
  EXPECT_EQ(payload_text(record), "lost");
}

// The answer to a client that has gone is given to nobody, the next holder
// included, and shown as unclaimed with the client it answers.
TEST_F(PortManagerMonitor, AnAnswerWhoseSenderHasGoneShowsAsUnclaimed)
{
  start();
  MonitorReader monitor(0);
  PmdMonitorRecord record;
  ASSERT_TRUE(monitor.next(&record));
  auto first = connected_client();
  ASSERT_EQ(first->lock(kLockType), 0);
  ASSERT_TRUE(first->write("q1"));
  EXPECT_EQ(from_device(2), "q1");
  first->close();
  ASSERT_TRUE(daemon_->wait_for_log("P0 client 1 (pid " + std::to_string(getpid()) + "): disconnected"));
  auto second = connected_client();
  ASSERT_EQ(second->lock(kLockType), 0);
  pty_.write_to_slave("a1");

  std::string unclaimed;
  while (unclaimed.size() < 2 && monitor.next(&record)) {
    if (record.kind == PmdMonitorKind::FromDevice)
      ADD_FAILURE() << "from-device record for client " << record.client;
    if (record.kind != PmdMonitorKind::Unclaimed)
      continue;
    EXPECT_EQ(record.client, 1u) << "the client they answer";
    unclaimed += payload_text(record);
  }
  EXPECT_EQ(unclaimed, "a1") << daemon_->log_text();

  ASSERT_TRUE(second->write("q2"));
  EXPECT_EQ(from_device(2), "q2");
  pty_.write_to_slave("a2");
  EXPECT_EQ(second->read(2, kDeviceTimeoutMs), "a2") << "nothing of the answer to the first client came first";
}

TEST_F(PortManagerMonitor, SocketHasTheIndexGroupAndGoesAtStop)
{
  struct group *own = getgrgid(getgid());
  ASSERT_NE(own, nullptr);
  start(std::string("SocketGroup=") + own->gr_name + "\n");
  struct stat status {};
  ASSERT_EQ(lstat(root_.path("/run/ptz/portmanagerdmonitor0").c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0660u);
  EXPECT_EQ(status.st_gid, getgid());
  MonitorReader monitor(0);
  ASSERT_TRUE(monitor.connected());
  EXPECT_EQ(daemon_->stop(), 0);
  EXPECT_FALSE(root_.exists("/run/ptz/portmanagerdmonitor0"));
  PmdMonitorRecord record;
  ASSERT_TRUE(monitor.next(&record));
  EXPECT_FALSE(monitor.next(&record)) << "the monitor is closed at stop";
}

} // namespace
