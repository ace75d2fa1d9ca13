// The worker port: a port whose writes block is driven from a thread of its
// own, so that the caller's reads and writes never wait for it; its failures
// reach the caller's next read with their error.

#include "pmd-port-worker.h"

#include <gyrant-ports/ptz-port-config.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <sys/eventfd.h>
#include <ugpio/ugpio-sim.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <string>

#include "deadline.h"
#include "log_capture.h"
#include "sim_line.h"
#include "temp_sysroot.h"

namespace {

// ------------------------------------------------------------------------
// A slow port: its device is one end of a socket pair (the test holds the
// other, the peer), and each write waits until the test opens the gate, as
// a bus write waits out its frames. A write fails with EIO when told to.

struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = true;
  bool fail_writes = false;
  int writes_full = 0; // writes left that say "full" with -1/EAGAIN
  int writes_waiting = 0;
  gint config_baud_rate = 0; // of the last record the port got
  int configs = 0;
  bool locked_at_write = false;
};

Gate *gate = nullptr;

struct TestSlowPort {
  PTZPort parent_instance;
  gint peer_fd;
};
struct TestSlowPortClass {
  PTZPortClass parent_class;
};

G_DEFINE_TYPE(TestSlowPort, test_slow_port, PTZ_TYPE_PORT)

gint slow_open(PTZPort *base)
{
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends) != 0)
    return -1;
  base->fd = ends[0];
  reinterpret_cast<TestSlowPort *>(base)->peer_fd = ends[1];
  return base->fd;
}

gint slow_close(PTZPort *base)
{
  close(base->fd);
  base->fd = -1;
  return 0;
}

gint slow_write(PTZPort *base, const guint8 *buffer, guint length, gpointer, gint)
{
  std::unique_lock<std::mutex> lock(gate->mutex);
  gate->locked_at_write = base->locked;
  gate->writes_waiting++;
  gate->changed.notify_all();
  gate->changed.wait(lock, [] { return gate->open; });
  gate->writes_waiting--;
  if (gate->fail_writes) {
    errno = EIO;
    return -1;
  }
  if (gate->writes_full > 0) {
    gate->writes_full--;
    errno = EAGAIN;
    return -1;
  }
  // As a descriptor port's write with time-out 0: a full device takes
  // nothing, which is not a failure.
  ssize_t sent = send(base->fd, buffer, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0 && errno == EAGAIN)
    return 0;
  return static_cast<gint>(sent);
}

gint slow_read(PTZPort *base, guint8 *buffer, guint length, gpointer, gint)
{
  ssize_t received = recv(base->fd, buffer, length, MSG_DONTWAIT);
  if (received < 0 && errno == EAGAIN)
    return 0;
  if (received == 0)
    errno = 0;
  return received > 0 ? static_cast<gint>(received) : -1;
}

void slow_config(PTZPort *, PTZPortConfig *config)
{
  std::lock_guard<std::mutex> lock(gate->mutex);
  gate->configs++;
  gate->config_baud_rate = config->serial.baud_rate;
}

void test_slow_port_class_init(TestSlowPortClass *klass)
{
  PTZPortClass *port_class = PTZ_PORT_CLASS(klass);
  port_class->open = slow_open;
  port_class->close = slow_close;
  port_class->write = slow_write;
  port_class->read = slow_read;
  port_class->config = slow_config;
}

void test_slow_port_init(TestSlowPort *port)
{
  port->peer_fd = -1;
}

PmdPortWatch slow_watch(PTZPort *port)
{
  PmdPortWatch watch;
  watch.fd = port->fd;
  return watch;
}

class PmdPortWorkerTest : public ::testing::Test {
protected:
  PmdPortWorkerTest()
  {
    gate = &gate_;
    inner_ = PTZ_PORT(g_object_new(test_slow_port_get_type(), nullptr));
    port_ = pmd_port_worker_new(inner_, slow_watch);
  }
  ~PmdPortWorkerTest() override
  {
    open_gate();
    g_object_unref(port_);
    if (peer_fd_ >= 0)
      close(peer_fd_);
    gate = nullptr;
  }

  PTZPortClass *klass() const
  {
    return PTZ_PORT_GET_CLASS(port_);
  }
  void open_port()
  {
    ASSERT_GE(klass()->open(port_), 0);
    // The worker end is the inner port's; the peer end stays the test's.
    peer_fd_ = reinterpret_cast<TestSlowPort *>(inner_)->peer_fd;
  }
  void close_gate()
  {
    std::lock_guard<std::mutex> lock(gate_.mutex);
    gate_.open = false;
  }
  void open_gate()
  {
    std::lock_guard<std::mutex> lock(gate_.mutex);
    gate_.open = true;
    gate_.changed.notify_all();
  }
  bool wait_for_waiting_write()
  {
    std::unique_lock<std::mutex> lock(gate_.mutex);
    return gate_.changed.wait_for(lock, std::chrono::seconds(10), [this] { return gate_.writes_waiting > 0; });
  }
  gint write(const std::string &bytes)
  {
    return klass()->write(port_, reinterpret_cast<const guint8 *>(bytes.data()), static_cast<guint>(bytes.size()),
                          nullptr, 0);
  }
  // What the worker port gives within the deadline, read as the daemon
  // reads: one attempt each time its descriptor is readable. -1 ends it.
  std::string read_port(size_t length, int *last_result = nullptr, int *last_errno = nullptr)
  {
    std::string received;
    const auto deadline = gyrant_test::deadline_in(10000);
    while (received.size() < length && gyrant_test::poll_until(port_->fd, POLLIN, deadline)) {
      guint8 buffer[64];
      errno = 0;
      gint count = klass()->read(port_, buffer, sizeof(buffer), nullptr, 0);
      if (last_result != nullptr)
        *last_result = count;
      if (last_errno != nullptr)
        *last_errno = errno;
      if (count < 0)
        break;
      received.append(reinterpret_cast<char *>(buffer), static_cast<size_t>(count));
    }
    return received;
  }
  std::string read_peer(size_t length)
  {
    std::string received;
    const auto deadline = gyrant_test::deadline_in(10000);
    while (received.size() < length && gyrant_test::poll_until(peer_fd_, POLLIN, deadline)) {
      // Large reads: a full socket's worth must drain well inside the
      // deadline on a loaded machine under the sanitizers.
      static char buffer[64 * 1024];
      ssize_t count = recv(peer_fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (count <= 0)
        break;
      received.append(buffer, static_cast<size_t>(count));
    }
    return received;
  }

  Gate gate_;
  PTZPort *inner_ = nullptr;
  PTZPort *port_ = nullptr;
  int peer_fd_ = -1;
};

TEST_F(PmdPortWorkerTest, BytesCrossBothWaysAndTheInnerPortIsLockedForItsWrites)
{
  open_port();
  EXPECT_EQ(write("query"), 5);
  EXPECT_EQ(read_peer(5), "query");
  EXPECT_TRUE(gate_.locked_at_write) << "the inner port writes only under a lock";
  ASSERT_EQ(send(peer_fd_, "answer", 6, 0), 6);
  EXPECT_EQ(read_port(6), "answer");
  EXPECT_EQ(klass()->close(port_), 0);
  EXPECT_EQ(port_->fd, -1);
  EXPECT_EQ(inner_->fd, -1) << "close closes the inner port";
  EXPECT_FALSE(inner_->locked);
}

// The point of the worker: while the inner port's write waits, the caller
// still writes, reads and is answered at once.
TEST_F(PmdPortWorkerTest, AWaitingInnerWriteStallsNoCallOfTheCaller)
{
  open_port();
  close_gate();
  EXPECT_EQ(write("first"), 5);
  ASSERT_TRUE(wait_for_waiting_write());

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(write("second"), 6) << "queued while the first write waits";
  guint8 buffer[16];
  EXPECT_EQ(klass()->read(port_, buffer, sizeof(buffer), nullptr, 0), 0);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::milliseconds(100));

  open_gate();
  EXPECT_EQ(read_peer(11), "firstsecond") << "in order, once the gate opens";
}

TEST_F(PmdPortWorkerTest, AFullSocketTakesNothingMoreInsteadOfBlocking)
{
  open_port();
  close_gate();
  std::string chunk(4096, 'x');
  size_t taken = 0;
  gint count = 0;
  for (int round = 0; round < 4096 && (count = write(chunk)) > 0; round++)
    taken += static_cast<size_t>(count);
  EXPECT_EQ(count, 0) << "a full queue takes nothing, and says so with 0";
  EXPECT_GT(taken, 0u);
  open_gate();
  EXPECT_EQ(read_peer(taken).size(), taken);
}

void set_fail_writes(Gate &gate, bool fail)
{
  std::lock_guard<std::mutex> lock(gate.mutex);
  gate.fail_writes = fail;
}

// One failed transfer costs that transfer's bytes, and the next goes out.
TEST_F(PmdPortWorkerTest, AFailedInnerWriteCostsItsBytesAndTheWorkerGoesOn)
{
  gyrant_test::LogCapture log;
  pmd_port_worker_set_label(PMD_PORT_WORKER(port_), "P7: the slow device");
  open_port();
  set_fail_writes(gate_, true);
  EXPECT_EQ(write("lost"), 4);
  EXPECT_TRUE(log.wait_for("a write failed", 10000));
  EXPECT_TRUE(log.contains(LOG_WARNING, "pmd_port_worker: P7: the slow device: a write failed (" +
                                            std::string(g_strerror(EIO)) +
                                            "); that transfer is lost, the device stays open"))
      << testing::PrintToString(log.texts());
  set_fail_writes(gate_, false);
  EXPECT_EQ(write("kept"), 4);
  EXPECT_EQ(read_peer(4), "kept");
  guint8 buffer[4];
  EXPECT_EQ(klass()->read(port_, buffer, sizeof(buffer), nullptr, 0), 0) << "the port is still open";
}

// A device that keeps failing counts as failed: the next read fails with
// the last error, once the failures ran in a row.
TEST_F(PmdPortWorkerTest, FailedWritesInARowFailTheNextReadWithTheirError)
{
  gyrant_test::LogCapture log;
  open_port();
  set_fail_writes(gate_, true);
  // One transfer each: the next goes once the worker has given up the last.
  for (size_t i = 1; i <= 4; i++) {
    EXPECT_EQ(write("x"), 1);
    EXPECT_TRUE(gyrant_test::wait_until([&] { return log.count_containing("a write failed") == i; }));
  }
  EXPECT_EQ(write("x"), 1);
  int result = 0;
  int error = 0;
  EXPECT_EQ(read_port(1, &result, &error), "");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, EIO);
  EXPECT_EQ(log.count_containing("a write failed"), 4u) << testing::PrintToString(log.texts());
  EXPECT_EQ(log.count_containing("5 transfers in a row failed, the last a write"), 1u)
      << testing::PrintToString(log.texts());
}

// A kind that passes its write call's result on says "full" as -1 with
// EAGAIN: the worker waits for room and goes on, losing nothing.
TEST_F(PmdPortWorkerTest, AnInnerPortThatSaysFullWithEagainIsWaitedFor)
{
  gyrant_test::LogCapture log;
  {
    std::lock_guard<std::mutex> lock(gate_.mutex);
    gate_.writes_full = 3;
  }
  open_port();
  EXPECT_EQ(write("first"), 5);
  EXPECT_EQ(write("second"), 6);
  EXPECT_EQ(read_peer(11), "firstsecond");
  EXPECT_EQ(log.count_containing("failed"), 0u) << testing::PrintToString(log.texts());
  std::lock_guard<std::mutex> lock(gate_.mutex);
  EXPECT_EQ(gate_.writes_full, 0);
}

TEST_F(PmdPortWorkerTest, AHungUpInnerPortFailsTheNextReadWithoutAnError)
{
  open_port();
  close(peer_fd_);
  peer_fd_ = -1;
  int result = 0;
  int error = -1;
  EXPECT_EQ(read_port(1, &result, &error), "");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, 0) << "the end of the device, not a failed call";
  EXPECT_EQ(klass()->close(port_), 0);
}

// A record goes to the inner port before it writes what came after it, and
// one that came while closed before the open.
TEST_F(PmdPortWorkerTest, ARecordReachesTheInnerPortBeforeTheNextWrite)
{
  PTZPortConfig record = {};
  record.type = PTZ_PORT_CONFIG_TYPE_SERIAL;
  record.serial.baud_rate = 9600;
  klass()->config(port_, &record);
  open_port();
  EXPECT_EQ(gate_.config_baud_rate, 9600);

  record.serial.baud_rate = 19200;
  klass()->config(port_, &record);
  EXPECT_EQ(write("q"), 1);
  EXPECT_EQ(read_peer(1), "q");
  std::lock_guard<std::mutex> lock(gate_.mutex);
  EXPECT_EQ(gate_.config_baud_rate, 19200);
  EXPECT_EQ(gate_.configs, 2);
}

TEST_F(PmdPortWorkerTest, ReadAndWriteOnAClosedPortFailWithEbadf)
{
  guint8 buffer[4];
  errno = 0;
  EXPECT_EQ(klass()->read(port_, buffer, sizeof(buffer), nullptr, 0), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(write("x"), -1);
  EXPECT_EQ(klass()->close(port_), 0);
}

} // namespace

// ------------------------------------------------------------------------
// A transfer that never returns: the close leaves the worker behind, and
// the port can be opened again once the transfer has returned.

TEST_F(PmdPortWorkerTest, ACloseLeavesAWorkerStuckInATransferBehind)
{
  gyrant_test::LogCapture log;
  pmd_port_worker_set_label(PMD_PORT_WORKER(port_), "P3: the slow device");
  open_port();
  close_gate();
  EXPECT_EQ(write("stuck"), 5);
  ASSERT_TRUE(wait_for_waiting_write());

  auto closed = std::async(std::launch::async, [this] { return klass()->close(port_); });
  const bool returned = closed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!returned)
    open_gate(); // lets a close that waits for the transfer end the test
  ASSERT_TRUE(returned) << "the close waited for the stuck transfer";
  EXPECT_EQ(closed.get(), 0);
  EXPECT_EQ(port_->fd, -1);
  EXPECT_EQ(log.count_containing("P3: the slow device: a transfer has not returned for 500 ms; its thread is left "
                                 "behind and the port abandoned until it returns"),
            1u)
      << testing::PrintToString(log.texts());
  // The inner port is the stuck thread's until its transfer returns.
  errno = 0;
  EXPECT_EQ(klass()->open(port_), -1);
  EXPECT_EQ(errno, EBUSY);

  open_gate();
  EXPECT_TRUE(log.wait_for("the transfer that did not return has returned; the port left behind is closed", 10000))
      << testing::PrintToString(log.texts());
  EXPECT_TRUE(gyrant_test::wait_until([this] { return klass()->open(port_) >= 0; }));
  peer_fd_ = reinterpret_cast<TestSlowPort *>(inner_)->peer_fd;
  EXPECT_EQ(write("again"), 5);
  EXPECT_EQ(read_peer(5), "again");
}

void note_finalized(gpointer flag, GObject *)
{
  std::lock_guard<std::mutex> lock(gate->mutex);
  *static_cast<bool *>(flag) = true;
  gate->changed.notify_all();
}

// The port object may go while its worker is stuck; the worker keeps the
// inner port and lets it go when its transfer returns.
TEST_F(PmdPortWorkerTest, APortDroppedWhileItsWorkerIsStuckFreesTheInnerPortLater)
{
  gyrant_test::LogCapture log;
  bool inner_finalized = false;
  g_object_weak_ref(G_OBJECT(inner_), note_finalized, &inner_finalized);
  open_port();
  close_gate();
  EXPECT_EQ(write("stuck"), 5);
  ASSERT_TRUE(wait_for_waiting_write());
  g_clear_object(&port_);
  EXPECT_EQ(log.count_containing("its thread is left behind"), 1u) << testing::PrintToString(log.texts());
  {
    std::lock_guard<std::mutex> lock(gate_.mutex);
    EXPECT_FALSE(inner_finalized);
  }
  open_gate();
  std::unique_lock<std::mutex> lock(gate_.mutex);
  EXPECT_TRUE(gate_.changed.wait_for(lock, std::chrono::seconds(10), [&] { return inner_finalized; }));
}

// ------------------------------------------------------------------------
// A kind that signals once for many: its watch is an eventfd that the first
// read takes, with a store of bytes behind it.

struct Store {
  std::mutex mutex;
  std::string bytes;
  int event_fd = -1;
};
Store *store = nullptr;

struct TestStorePort {
  PTZPort parent_instance;
};
struct TestStorePortClass {
  PTZPortClass parent_class;
};

G_DEFINE_TYPE(TestStorePort, test_store_port, PTZ_TYPE_PORT)

gint store_open(PTZPort *base)
{
  base->fd = store->event_fd;
  return base->fd;
}

gint store_close(PTZPort *base)
{
  base->fd = -1;
  return 0;
}

gint store_read(PTZPort *, guint8 *buffer, guint length, gpointer, gint)
{
  std::lock_guard<std::mutex> lock(store->mutex);
  uint64_t signals = 0;
  if (read(store->event_fd, &signals, sizeof signals) < 0 && errno != EAGAIN)
    return -1;
  const size_t count = MIN(static_cast<size_t>(length), store->bytes.size());
  std::memcpy(buffer, store->bytes.data(), count);
  store->bytes.erase(0, count);
  return static_cast<gint>(count);
}

void test_store_port_class_init(TestStorePortClass *klass)
{
  PTZPortClass *port_class = PTZ_PORT_CLASS(klass);
  port_class->open = store_open;
  port_class->close = store_close;
  port_class->read = store_read;
}

void test_store_port_init(TestStorePort *) {}

PmdPortWatch store_watch(PTZPort *port)
{
  PmdPortWatch watch;
  watch.fd = port->fd;
  return watch;
}

TEST(PmdPortWorkerStore, ReadsPastSixteenChunksWhenSignalledOnceForMany)
{
  Store state;
  state.event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(state.event_fd, 0);
  store = &state;
  PTZPort *port = pmd_port_worker_new(PTZ_PORT(g_object_new(test_store_port_get_type(), nullptr)), store_watch);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS(port);
  ASSERT_GE(klass->open(port), 0);

  // Twenty chunks of the worker's 4096 bytes, announced once.
  const size_t total = 20 * 4096;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    for (size_t i = 0; i < total; i++)
      state.bytes.push_back(static_cast<char>('a' + i % 26));
  }
  const uint64_t one = 1;
  ASSERT_EQ(write(state.event_fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));

  size_t received = 0;
  const auto deadline = gyrant_test::deadline_in(10000);
  while (received < total && gyrant_test::poll_until(port->fd, POLLIN, deadline)) {
    guint8 buffer[8192];
    gint count = klass->read(port, buffer, sizeof buffer, nullptr, 0);
    if (count < 0)
      break;
    received += static_cast<size_t>(count);
  }
  EXPECT_EQ(received, total);
  klass->close(port);
  g_object_unref(port);
  close(state.event_fd);
  store = nullptr;
}

// ------------------------------------------------------------------------
// A controller behind an interrupt line that never settles: the line is
// high from the start, and every fetch gives one byte.

struct TestLinePort {
  PTZPort parent_instance;
  ugpio_t *gpio;
};
struct TestLinePortClass {
  PTZPortClass parent_class;
};

G_DEFINE_TYPE(TestLinePort, test_line_port, PTZ_TYPE_PORT)

constexpr unsigned int kBothEdges = UGPIO_FLAG_INPUT | UGPIO_FLAG_EDGE_BOTH;

gint line_open(PTZPort *base)
{
  auto *port = reinterpret_cast<TestLinePort *>(base);
  port->gpio = ugpio_request_one_named("worker_irq", kBothEdges);
  if (port->gpio == nullptr || ugpio_full_open(port->gpio) < 0)
    return -1;
  base->fd = ugpio_fd(port->gpio);
  return base->fd;
}

gint line_close(PTZPort *base)
{
  auto *port = reinterpret_cast<TestLinePort *>(base);
  ugpio_free(port->gpio);
  port->gpio = nullptr;
  base->fd = -1;
  return 0;
}

// As the I2C port's read: a fetch while the line is high.
gint line_read(PTZPort *base, guint8 *buffer, guint, gpointer, gint)
{
  auto *port = reinterpret_cast<TestLinePort *>(base);
  int level = ugpio_get_value(port->gpio);
  if (level < 0)
    return -1;
  if (level == 0)
    return 0;
  buffer[0] = 0;
  return 1;
}

void test_line_port_class_init(TestLinePortClass *klass)
{
  PTZPortClass *port_class = PTZ_PORT_CLASS(klass);
  port_class->open = line_open;
  port_class->close = line_close;
  port_class->read = line_read;
}

void test_line_port_init(TestLinePort *port)
{
  port->gpio = nullptr;
}

PmdPortWatch line_watch(PTZPort *port)
{
  PmdPortWatch watch;
  watch.fd = port->fd;
  watch.input = G_IO_PRI;
  watch.hang_up = G_IO_HUP;
  return watch;
}

class PmdPortWorkerLine : public ::testing::TestWithParam<bool> {};

TEST_P(PmdPortWorkerLine, FetchesAreBoundedAndTheEpisodeLoggedOnce)
{
  const bool chatter = GetParam();
  gyrant_test::TempSysroot root;
  gyrant_test::SimLine line(ugpio_sim_line_new("worker_irq"));
  ASSERT_NE(line, nullptr);
  ASSERT_EQ(ugpio_sim_line_set(line.get(), 1), 0);
  gyrant_test::LogCapture log;
  PTZPort *port = pmd_port_worker_new(PTZ_PORT(g_object_new(test_line_port_get_type(), nullptr)), line_watch);
  pmd_port_worker_set_label(PMD_PORT_WORKER(port), "P4: the line device");
  PTZPortClass *klass = PTZ_PORT_GET_CLASS(port);

  const auto started = std::chrono::steady_clock::now();
  ASSERT_GE(klass->open(port), 0);
  std::atomic<bool> reading{true};
  std::thread glitches([&] {
    while (chatter && reading.load())
      ugpio_sim_line_glitch(line.get());
  });
  size_t received = 0;
  const auto deadline = gyrant_test::deadline_in(20000);
  while (received < 100 && gyrant_test::poll_until(port->fd, POLLIN, deadline)) {
    guint8 buffer[16];
    gint count = klass->read(port, buffer, sizeof buffer, nullptr, 0);
    if (count < 0)
      break;
    received += static_cast<size_t>(count);
  }
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  reading = false;
  glitches.join();
  // A line high from the start is fetched from without an edge, and at most
  // a burst of 64 and then one every 20 ms.
  EXPECT_GE(received, 100u);
  EXPECT_LE(received, 64u + static_cast<size_t>(elapsed_ms) / 20 + 1) << elapsed_ms << " ms";
  // The burst, and what the interval gave meanwhile.
  EXPECT_EQ(log.count_containing("fetches without settling (stuck high or chattering); fetching at most 50 a second "
                                 "until it does"),
            1u)
      << testing::PrintToString(log.texts());
  EXPECT_EQ(log.count_containing("P4: the line device: its interrupt line asked for 6"), 1u)
      << testing::PrintToString(log.texts());

  ASSERT_EQ(ugpio_sim_line_set(line.get(), 0), 0);
  EXPECT_TRUE(log.wait_for("P4: the line device: its interrupt line settled after", 10000))
      << testing::PrintToString(log.texts());
  EXPECT_EQ(log.count_containing("without settling"), 1u);
  klass->close(port);
  g_object_unref(port);
}

INSTANTIATE_TEST_SUITE_P(Lines, PmdPortWorkerLine, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "chattering" : "stuck_high"; });
