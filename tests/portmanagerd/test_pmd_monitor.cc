// The monitor's bounded queue, in process: a monitor that does not read
// loses records, and the record that counts them goes out before anything
// that came after them, even an event small enough to fit where it does not.
// A monitor that closes while records go to it ends as one that closed.

#include "pmd-monitor.h"

#include <gtest/gtest.h>

#include <gyrant-sysroot.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "deadline.h"
#include "log_capture.h"
#include "temp_sysroot.h"

namespace {

constexpr gsize kHeader = kPmdMonitorHeaderSize;
constexpr gsize kCapacity = PmdMonitor::kQueueCapacity;
const std::string kDescription = "P0 test";

int connect_monitor()
{
  g_autofree gchar *base = gyrant_sysroot_path(GYRANT_PATH_PORTMANAGER_MONITOR);
  std::string path = std::string(base) + "0";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What a monitor received, and the records in it.
struct Received {
  std::vector<guint8> stream;
  gsize decoded = 0;
  std::vector<PmdMonitorRecord> records;
};

// Runs the default main context and reads what the monitor sends, until
// done(records) holds; false when it does not within the time-out.
template <typename Done> bool read_until(int fd, Received *received, Done done)
{
  const auto deadline = gyrant_test::deadline_in(10000);
  std::vector<guint8> *stream = &received->stream;
  gsize &decoded = received->decoded;
  std::vector<PmdMonitorRecord> *records = &received->records;
  while (!done(*records)) {
    if (gyrant_test::remaining_ms(deadline) == 0)
      return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    guint8 chunk[65536];
    ssize_t count = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (count > 0)
      stream->insert(stream->end(), chunk, chunk + count);
    PmdMonitorRecord record;
    while (gsize size = pmd_monitor_wire::decode(stream->data() + decoded, stream->size() - decoded, &record)) {
      records->push_back(record);
      decoded += size;
    }
    if (count <= 0) {
      // The daemon's side runs in this thread: give it its turn, then wait
      // for what it sends.
      pollfd entry = {fd, POLLIN, 0};
      poll(&entry, 1, 10);
    }
  }
  return true;
}

// A monitor of index 0 in a sysroot of its own, with one monitor connected
// and taken in (fd, the monitor's end of it).
class PmdMonitorBed : public ::testing::Test {
protected:
  void SetUp() override
  {
    root_.make_dir("/run/ptz");
    ASSERT_TRUE(monitor.start(""));
    fd = connect_monitor();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(gyrant_test::wait_until([&] {
      g_main_context_iteration(nullptr, FALSE);
      return monitor.watched();
    }));
  }
  void TearDown() override
  {
    if (fd >= 0)
      close(fd);
  }

  gyrant_test::TempSysroot root_;
  gyrant_test::LogCapture log;
  PmdMonitor monitor{0, [] {
                       PmdMonitor::Hello hello;
                       hello.device_name = kDescription;
                       return hello;
                     }};
  int fd = -1;
};

using PmdMonitorQueue = PmdMonitorBed;

TEST_F(PmdMonitorQueue, TheLostRecordGoesOutBeforeAnEventThatFitsWhereItDoesNot)
{

  // What the monitor has queued and not handed to the socket: all it took
  // less what waits in this end of the socket, which is not read yet.
  PmdHello sent_hello;
  sent_hello.index = 0;
  sent_hello.device_name = kDescription;
  gsize taken = pmd_monitor_wire::encoded_size(pmd_monitor_wire::encode_hello(sent_hello).size());
  auto pending = [&] {
    int unread = 0;
    EXPECT_EQ(ioctl(fd, FIONREAD, &unread), 0);
    return taken - static_cast<gsize>(unread);
  };
  std::vector<guint8> data(kPmdMonitorMaxPayload, 'd');
  guint taken_records = 0;
  auto send_bytes = [&](gsize encoded) {
    monitor.bytes(PmdMonitorKind::ToDevice, 1, data.data(), encoded - kHeader);
    taken += encoded;
    taken_records++;
  };
  // Small records until the socket is full and the queue starts to fill.
  while (pending() == 0 && taken_records < 100000)
    send_bytes(kHeader + 1);
  ASSERT_GT(pending(), 0u);

  // Then exactly so much that room is left for a lock event but not for the
  // lost record, whose payload is four bytes.
  constexpr gsize kRoom = kHeader + 2;
  for (;;) {
    gsize queued = pending();
    ASSERT_LE(queued + kRoom, kCapacity);
    gsize need = kCapacity - kRoom - queued;
    if (need == 0)
      break;
    // A record has at least one byte of payload: the last one takes what
    // is left, the ones before leave it at least that.
    gsize encoded = need <= 2 * kHeader + 1 ? need : std::min(need - (kHeader + 1), kHeader + kPmdMonitorMaxPayload);
    send_bytes(encoded);
  }
  // A record that does not fit is lost; then the lock event comes.
  monitor.bytes(PmdMonitorKind::ToDevice, 1, data.data(), 100);
  ASSERT_EQ(pending(), kCapacity - kRoom) << "the socket took more meanwhile";
  monitor.lock_event(PmdMonitorKind::LockGranted, 2, 1);

  Received received;
  auto has_lost = [](const std::vector<PmdMonitorRecord> &seen) {
    return std::any_of(seen.begin(), seen.end(), [](const auto &r) { return r.kind == PmdMonitorKind::Lost; });
  };
  ASSERT_TRUE(read_until(fd, &received, has_lost));
  // Something after the gap, as an end mark.
  monitor.lock_event(PmdMonitorKind::LockReleased, 3, 1);
  ASSERT_TRUE(read_until(fd, &received, [](const auto &seen) {
    return !seen.empty() && seen.back().kind == PmdMonitorKind::LockReleased;
  }));

  std::vector<std::string> events;
  guint data_records = 0;
  for (const PmdMonitorRecord &record : received.records) {
    if (record.kind == PmdMonitorKind::ToDevice) {
      data_records++;
      continue;
    }
    std::string event = std::to_string(static_cast<int>(record.kind)) + " client " + std::to_string(record.client);
    if (record.kind == PmdMonitorKind::Lost)
      event += ": " + std::to_string(pmd_monitor_wire::get_be(record.payload.data(), 4)) + " records, " +
               std::to_string(record.count) + " bytes";
    events.push_back(event);
  }
  EXPECT_EQ(data_records, taken_records);
  // Hello, then the gap of the data record and the lock event, then the mark.
  EXPECT_EQ(events, (std::vector<std::string>{"1 client 0", "6 client 0: 2 records, 100 bytes", "5 client 3"}));
}

// A monitor that has closed is found by the next record's send (the loop
// does not run in between, so the hang-up is not seen first), which fails
// with EPIPE or, where the monitor left data unread, ECONNRESET: whether it
// read its hello or not, its end is logged as an ordinary disconnect, not as
// a failure.
struct ClosedMonitor {
  const char *name;
  bool reads_hello;
};

void PrintTo(const ClosedMonitor &closed, std::ostream *out)
{
  *out << closed.name;
}

class PmdMonitorClosed : public PmdMonitorBed, public ::testing::WithParamInterface<ClosedMonitor> {};

TEST_P(PmdMonitorClosed, TheNextRecordEndsItAsDisconnected)
{
  if (GetParam().reads_hello) {
    Received received;
    ASSERT_TRUE(read_until(fd, &received, [](const auto &seen) { return !seen.empty(); }));
  }
  close(fd);
  fd = -1;

  const guint8 byte = 0xff;
  monitor.bytes(PmdMonitorKind::ToDevice, 1, &byte, 1);
  EXPECT_FALSE(monitor.watched());
  std::vector<std::string> drops;
  for (const std::string &text : log.texts())
    if (text.rfind("pmd_monitor_drop:", 0) == 0)
      drops.push_back(text);
  EXPECT_EQ(drops, std::vector<std::string>{"pmd_monitor_drop: P0 monitor 1: disconnected"});
}

INSTANTIATE_TEST_SUITE_P(Ends, PmdMonitorClosed,
                         ::testing::Values(ClosedMonitor{"AfterItsHello", true},
                                           ClosedMonitor{"WithItsHelloUnread", false}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
