// The worker port: a port whose writes block is driven from a thread of its
// own, so that the caller's reads and writes never wait for it; its failures
// reach the caller's next read with their error.

#include "pmd-port-worker.h"

#include <gyrant-ports/ptz-port-config.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "deadline.h"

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

TEST_F(PmdPortWorkerTest, AFailedInnerWriteFailsTheNextReadWithItsError)
{
  open_port();
  {
    std::lock_guard<std::mutex> lock(gate_.mutex);
    gate_.fail_writes = true;
  }
  EXPECT_EQ(write("x"), 1);
  int result = 0;
  int error = 0;
  EXPECT_EQ(read_port(1, &result, &error), "");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, EIO);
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
