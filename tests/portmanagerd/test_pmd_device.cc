// The device side of the daemon with a kind whose open blocks: the open runs
// off the main loop while other indices are served, calls for the port wait
// for it, a stop waits for it, and the main loop watches what the kind's
// entry names. The servers run in process on a thread of their own, which
// runs the default main context; the test thread is their clients.

#include "pmd-kinds.h"
#include "pmd-server.h"

#include "gyrant-fd-port.h"

#include <gtest/gtest.h>

#include <gyrant-ports/ptz-port-config.h>
#include <gyrant-ports/ptz-port-protocol.h>

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "deadline.h"
#include "log_capture.h"
#include "raw_client.h"
#include "temp_sysroot.h"

namespace {

constexpr int kTimeoutMs = 10000;
constexpr guint kLockType = 1;

// ------------------------------------------------------------------------
// A port whose open waits at a gate the test opens. Its bytes cross a socket
// pair; like an I2C port it is read when an interrupt line raises POLLPRI (a
// second socket pair, one out-of-band byte), never because its data
// descriptor is readable.

struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open_allowed = false;
  int opens_entered = 0;
  int opens_returned = 0;
  int failing_opens = 0; // the first opens fail
  bool in_open = false;
  bool port_called_during_open = false;
  guint last_lock_type = 0;
  int locks_after_open = 0;
  int configs_after_open = 0;
  gint config_baud_rate = 0;

  int port_fd = -1; // the port's end of the data pair, taken by the open
  int far_fd = -1;  // the device's end, the test's
  int irq_fd = -1;  // the port's end of the interrupt line
  int irq_far_fd = -1;

  Gate()
  {
    int data[2];
    int irq[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, data), 0);
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, irq), 0);
    port_fd = data[0];
    far_fd = data[1];
    irq_fd = irq[0];
    irq_far_fd = irq[1];
  }
  ~Gate()
  {
    for (int fd : {port_fd, far_fd, irq_fd, irq_far_fd})
      if (fd >= 0)
        close(fd);
  }

  void allow_open()
  {
    std::lock_guard<std::mutex> lock(mutex);
    open_allowed = true;
    changed.notify_all();
  }
  template <typename Condition> bool wait_for(Condition condition)
  {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(kTimeoutMs), condition);
  }
  void note_port_call()
  {
    if (in_open)
      port_called_during_open = true;
  }
};

Gate *gate = nullptr;

struct _TestGatedPort {
  PTZPort parent_instance;
};
G_DECLARE_FINAL_TYPE(TestGatedPort, test_gated_port, TEST, GATED_PORT, PTZPort)
G_DEFINE_FINAL_TYPE(TestGatedPort, test_gated_port, PTZ_TYPE_PORT)

gint gated_open(PTZPort *base)
{
  std::unique_lock<std::mutex> lock(gate->mutex);
  gate->in_open = true;
  gate->opens_entered++;
  gate->changed.notify_all();
  gate->changed.wait(lock, [] { return gate->open_allowed; });
  gint result = -1;
  int error = ENODEV;
  if (gate->failing_opens > 0) {
    gate->failing_opens--;
  } else if (base->fd < 0 && gate->port_fd >= 0) {
    base->fd = gate->port_fd;
    gate->port_fd = -1;
    result = base->fd;
    error = 0;
  }
  gate->in_open = false;
  gate->opens_returned++;
  gate->changed.notify_all();
  lock.unlock();
  errno = error;
  return result;
}

gint gated_read(PTZPort *base, guint8 *buffer, guint length, gpointer unused, gint timeout_ms)
{
  // The interrupt is taken back as the line's value would be read.
  guint8 interrupt = 0;
  (void)!recv(gate->irq_fd, &interrupt, 1, MSG_OOB | MSG_DONTWAIT);
  return gyrant_fd_port_read(base, buffer, length, unused, timeout_ms);
}

gboolean gated_lock(PTZPort *base, guint lock_type, guint8 *, guint, guint *)
{
  std::lock_guard<std::mutex> lock(gate->mutex);
  gate->note_port_call();
  gate->last_lock_type = lock_type;
  if (gate->opens_returned > 0)
    gate->locks_after_open++;
  gate->changed.notify_all();
  base->lock_type = lock_type;
  return TRUE;
}

void gated_config(PTZPort *, PTZPortConfig *config)
{
  std::lock_guard<std::mutex> lock(gate->mutex);
  gate->note_port_call();
  if (gate->opens_returned > 0)
    gate->configs_after_open++;
  gate->config_baud_rate = config->serial.baud_rate;
  gate->changed.notify_all();
}

void test_gated_port_class_init(TestGatedPortClass *klass)
{
  PTZPortClass *port_class = PTZ_PORT_CLASS(klass);
  gyrant_fd_port_class_init(port_class);
  port_class->open = gated_open;
  port_class->read = gated_read;
  port_class->lock = gated_lock;
  port_class->config = gated_config;
}

void test_gated_port_init(TestGatedPort *) {}

PTZPort *make_gated(const PmdPortSettings &)
{
  return PTZ_PORT(g_object_new(test_gated_port_get_type(), nullptr));
}

PmdPortWatch gated_watch(PTZPort *)
{
  PmdPortWatch watch;
  watch.fd = gate->irq_fd;
  watch.input = G_IO_PRI;
  watch.hang_up = G_IO_HUP;
  return watch;
}

constexpr PmdKind kGatedKind = {PmdPortKind::Dummy, "gated", {},   nullptr, make_gated, nullptr,
                                gated_watch,        true,    false};

// ------------------------------------------------------------------------
// The daemon's servers on a thread that runs the default main context.

struct ServerSpec {
  gint index;
  PmdPortKind kind;     // of the kind table, when entry is null
  const PmdKind *entry; // a test kind
};

class LoopThread {
public:
  explicit LoopThread(std::vector<ServerSpec> specs) : specs_(std::move(specs))
  {
    thread_ = std::thread([this] { run(); });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return started_; });
  }
  ~LoopThread()
  {
    request_stop();
    thread_.join();
  }

  bool serving() const
  {
    return serving_;
  }
  // Ends the loop; the servers are destroyed on the loop thread after it.
  void request_stop()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (loop_ != nullptr)
      g_main_loop_quit(loop_);
  }
  std::atomic<bool> stopping{false};
  std::atomic<bool> destroyed{false};
  // What the gate said about the open when the servers were gone.
  std::atomic<int> opens_returned_when_destroyed{-1};

private:
  void run()
  {
    std::vector<std::unique_ptr<PmdServer>> servers;
    bool ok = true;
    for (const ServerSpec &spec : specs_) {
      PmdPortSettings settings;
      settings.index = spec.index;
      settings.kind = spec.kind;
      settings.ptz_server_enabled = true;
      auto server = std::make_unique<PmdServer>(settings, spec.entry);
      ok = ok && server->start();
      servers.push_back(std::move(server));
    }
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      loop_ = loop;
      serving_ = ok;
      started_ = true;
      changed_.notify_all();
    }
    if (ok)
      g_main_loop_run(loop);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      loop_ = nullptr;
    }
    stopping = true;
    servers.clear();
    {
      std::lock_guard<std::mutex> lock(gate->mutex);
      opens_returned_when_destroyed = gate->opens_returned;
    }
    destroyed = true;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_main_loop_unref(loop);
  }

  std::vector<ServerSpec> specs_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  std::atomic<bool> serving_{false};
  GMainLoop *loop_ = nullptr;
};

class PmdDeviceBlockingOpen : public ::testing::Test {
protected:
  PmdDeviceBlockingOpen()
  {
    root_.make_dir("/run/ptz");
    gate = &gate_;
  }
  ~PmdDeviceBlockingOpen() override
  {
    // The loop thread may wait in an open; it ends once the gate is open.
    gate_.allow_open();
    loop_.reset();
    gate = nullptr;
  }

  void start(std::vector<ServerSpec> specs)
  {
    loop_ = std::make_unique<LoopThread>(std::move(specs));
    ASSERT_TRUE(loop_->serving());
  }
  bool open_entered(int count = 1)
  {
    return gate_.wait_for([&] { return gate_.opens_entered >= count; });
  }

  // Bytes the device got, up to length, within the time-out.
  std::string from_device(size_t length)
  {
    std::string bytes;
    const auto deadline = gyrant_test::deadline_in(kTimeoutMs);
    while (bytes.size() < length && gyrant_test::poll_until(gate_.far_fd, POLLIN, deadline)) {
      char chunk[256];
      ssize_t count = recv(gate_.far_fd, chunk, sizeof(chunk), MSG_DONTWAIT);
      if (count <= 0)
        break;
      bytes.append(chunk, static_cast<size_t>(count));
    }
    return bytes;
  }
  void to_device(const std::string &bytes, bool interrupt)
  {
    ASSERT_EQ(send(gate_.far_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    if (interrupt) {
      char line = '!';
      ASSERT_EQ(send(gate_.irq_far_fd, &line, 1, MSG_OOB | MSG_NOSIGNAL), 1);
    }
  }

  gyrant_test::TempSysroot root_;
  gyrant_test::LogCapture log_;
  Gate gate_;
  std::unique_ptr<LoopThread> loop_;
};

TEST_F(PmdDeviceBlockingOpen, OtherIndicesAreServedWhileItRunsAndHeldCallsFollowIt)
{
  start({{0, PmdPortKind::Dummy, &kGatedKind}, {1, PmdPortKind::Echo, nullptr}});
  ASSERT_TRUE(open_entered());

  gyrant_test::RawClient other(1);
  ASSERT_TRUE(other.connected());
  ASSERT_EQ(other.handshake(), 0);
  ASSERT_EQ(other.lock(kLockType), 0);
  ASSERT_TRUE(other.write("ping"));
  EXPECT_EQ(other.read(4, kTimeoutMs), "ping") << "index 1 is served while index 0 opens";

  // The client of the opening port is answered too; its record reaches the
  // port only once the open has returned, and its lock request waits for
  // the open's result.
  gyrant_test::RawClient client(0);
  ASSERT_TRUE(client.connected());
  PTZPortConfig record{};
  record.serial = gyrant_test::make_serial_config(4800);
  ASSERT_EQ(client.handshake(&record), 0);
  ASSERT_TRUE(client.request_lock(kLockType));
  EXPECT_FALSE(client.readable_within(300)) << "no answer before the open returned";
  {
    std::lock_guard<std::mutex> lock(gate_.mutex);
    EXPECT_EQ(gate_.opens_returned, 0);
    EXPECT_EQ(gate_.last_lock_type, 0u) << "the port is left alone while its open runs";
    EXPECT_EQ(gate_.config_baud_rate, 0);
  }

  gate_.allow_open();
  ASSERT_EQ(client.lock_answer(kLockType), 0) << "granted once the device is open";
  // The record and the lock reach the port in their own steps of the loop.
  ASSERT_TRUE(gate_.wait_for([&] { return gate_.locks_after_open == 1 && gate_.configs_after_open >= 1; }));
  {
    std::lock_guard<std::mutex> lock(gate_.mutex);
    EXPECT_EQ(gate_.configs_after_open, 1);
    EXPECT_EQ(gate_.config_baud_rate, 4800);
    EXPECT_EQ(gate_.last_lock_type, kLockType);
    EXPECT_FALSE(gate_.port_called_during_open);
  }
  ASSERT_TRUE(client.write("abc"));
  EXPECT_EQ(from_device(3), "abc");
}

TEST_F(PmdDeviceBlockingOpen, TheLoopWatchesWhatTheKindNames)
{
  gate_.allow_open();
  start({{0, PmdPortKind::Dummy, &kGatedKind}});
  gyrant_test::RawClient client(0);
  ASSERT_TRUE(client.connected());
  ASSERT_EQ(client.handshake(), 0);
  ASSERT_EQ(client.lock(kLockType), 0);
  // The lock reaches the port once it is open.
  ASSERT_TRUE(gate_.wait_for([&] { return gate_.locks_after_open == 1; }));

  // Readable data alone does not wake the loop; the interrupt line does.
  to_device("xyz", false);
  EXPECT_FALSE(client.readable_within(300));
  to_device("", true);
  EXPECT_EQ(client.read(3, kTimeoutMs), "xyz");
}

TEST_F(PmdDeviceBlockingOpen, AFailedOpenIsLoggedOnceAndTriedAgainOnItsThread)
{
  gate_.failing_opens = 2;
  gate_.allow_open();
  start({{0, PmdPortKind::Dummy, &kGatedKind}});
  ASSERT_TRUE(gate_.wait_for([&] { return gate_.opens_returned == 3; }));
  ASSERT_TRUE(log_.wait_for("P0: the gated device is open again", kTimeoutMs));
  EXPECT_EQ(log_.count_containing("P0: cannot open the gated device: No such device; retrying until it opens"), 1u)
      << testing::PrintToString(log_.texts());
}

TEST_F(PmdDeviceBlockingOpen, AStopWaitsForTheOpenAndClosesWhatItOpened)
{
  start({{0, PmdPortKind::Dummy, &kGatedKind}});
  ASSERT_TRUE(open_entered());
  loop_->request_stop();
  ASSERT_TRUE(gyrant_test::wait_until([&] { return loop_->stopping.load(); }));
  EXPECT_FALSE(gyrant_test::wait_until([&] { return loop_->destroyed.load(); }, 300))
      << "the port must not go while its open runs";

  gate_.allow_open();
  ASSERT_TRUE(gyrant_test::wait_until([&] { return loop_->destroyed.load(); }));
  EXPECT_EQ(loop_->opens_returned_when_destroyed.load(), 1);
  // The open succeeded after the stop began: the port was closed all the same.
  ASSERT_TRUE(gyrant_test::poll_until(gate_.far_fd, POLLIN, gyrant_test::deadline_in(kTimeoutMs)));
  char byte = 0;
  EXPECT_EQ(recv(gate_.far_fd, &byte, 1, MSG_DONTWAIT), 0) << "the port's end is closed";
}

} // namespace
