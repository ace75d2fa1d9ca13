// The device side of the daemon with a kind whose open blocks: the open runs
// off the main loop while other indices are served, calls for the port wait
// for it, a stop or a reload does not, every failed attempt answers what
// waited for it, the reopen back-off grows, and the main loop watches what
// the kind's entry names. The servers run in process on a thread of their own, which
// runs the default main context; the test thread is their clients.

#include "pmd-kinds.h"
#include "pmd-server.h"
#include "pmd-trace.h"

#include "gyrant-fd-port.h"
#include "gyrant-log.h"

#include <gtest/gtest.h>

#include <gyrant-ports/ptz-port-config.h>
#include <gyrant-ports/ptz-port-protocol.h>

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "deadline.h"
#include "wire_bytes.h"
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
  bool open_allowed = false; // every open may return
  int opens_allowed = 0;     // the first ones may return
  int opens_entered = 0;
  int opens_returned = 0;
  int failing_opens = 0;  // the first opens fail
  bool open_logs = false; // an open logs a line of its own as it returns, as a port's open may
  bool in_open = false;
  bool port_called_during_open = false;
  guint last_lock_type = 0;
  int locks_after_open = 0;
  int configs_after_open = 0;
  gint config_baud_rate = 0;
  std::vector<std::chrono::steady_clock::time_point> entered_at; // of each open
  // opens_entered, for a reader that must not synchronize with the open.
  std::atomic<int> entered_unsynchronized{0};
  std::string record_node; // the device node a record sets, set before the first open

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
  // Lets the next open that waits, or comes, return.
  void allow_one_open()
  {
    std::lock_guard<std::mutex> lock(mutex);
    opens_allowed++;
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
  gchar *device; // the gate's record_node once a record came; null before
};
G_DECLARE_FINAL_TYPE(TestGatedPort, test_gated_port, TEST, GATED_PORT, PTZPort)
G_DEFINE_FINAL_TYPE(TestGatedPort, test_gated_port, PTZ_TYPE_PORT)

gint gated_open(PTZPort *base)
{
  std::unique_lock<std::mutex> lock(gate->mutex);
  gate->in_open = true;
  const int number = ++gate->opens_entered;
  gate->entered_unsynchronized.store(number, std::memory_order_relaxed);
  gate->entered_at.push_back(std::chrono::steady_clock::now());
  gate->changed.notify_all();
  gate->changed.wait(lock, [number] { return gate->open_allowed || number <= gate->opens_allowed; });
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
  const bool logs = gate->open_logs;
  lock.unlock();
  if (logs)
    gyrant_log(LOG_ERR, "%s: the gated open returned %d", "gated_open", result);
  lock.lock();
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

void gated_config(PTZPort *base, PTZPortConfig *config)
{
  auto *port = reinterpret_cast<TestGatedPort *>(base);
  // Written by whichever thread drives the port, outside the gate's mutex,
  // as a real port keeps its own fields.
  g_free(port->device);
  port->device = g_strdup(gate->record_node.c_str());
  std::lock_guard<std::mutex> lock(gate->mutex);
  gate->note_port_call();
  if (gate->opens_returned > 0)
    gate->configs_after_open++;
  gate->config_baud_rate = config->serial.baud_rate;
  gate->changed.notify_all();
}

const char *gated_device(PTZPort *base)
{
  return reinterpret_cast<TestGatedPort *>(base)->device;
}

void gated_finalize(GObject *object)
{
  g_free(reinterpret_cast<TestGatedPort *>(object)->device);
  G_OBJECT_CLASS(test_gated_port_parent_class)->finalize(object);
}

void test_gated_port_class_init(TestGatedPortClass *klass)
{
  G_OBJECT_CLASS(klass)->finalize = gated_finalize;
  PTZPortClass *port_class = PTZ_PORT_CLASS(klass);
  gyrant_fd_port_class_init(port_class);
  port_class->open = gated_open;
  port_class->read = gated_read;
  port_class->lock = gated_lock;
  port_class->config = gated_config;
}

void test_gated_port_init(TestGatedPort *port)
{
  port->device = nullptr;
}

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
// The same port driven by a worker thread, as the I2C kind's is, with a
// device node that a record sets.
constexpr PmdKind kGatedWorkerKind = {.kind = PmdPortKind::Dummy,
                                      .name = "gated",
                                      .make_port = make_gated,
                                      .device = gated_device,
                                      .watch = gated_watch,
                                      .open_may_block = true,
                                      .io_may_block = true};

// ------------------------------------------------------------------------
// A port driven by a worker thread whose write on index 0 hangs, as a bus
// transfer that does not return, until the port of index 1 is closed (or
// the test's time-out): it shows whether index 1's worker was asked to
// stop while index 0's transfer still hung.

struct StuckBed {
  std::mutex mutex;
  std::condition_variable changed;
  bool in_transfer = false; // index 0's write hangs
  bool closed[2] = {false, false};
  bool freed_by_close = false; // index 0's write returned because index 1 closed
  bool returned = false;
};

StuckBed *stuck_bed = nullptr;

struct _TestStuckPort {
  PTZPort parent_instance;
  gint index;
  gint peer_fd;
};
G_DECLARE_FINAL_TYPE(TestStuckPort, test_stuck_port, TEST, STUCK_PORT, PTZPort)
G_DEFINE_FINAL_TYPE(TestStuckPort, test_stuck_port, PTZ_TYPE_PORT)

gint stuck_open(PTZPort *base)
{
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0)
    return -1;
  base->fd = ends[0];
  TEST_STUCK_PORT(base)->peer_fd = ends[1];
  return base->fd;
}

gint stuck_close(PTZPort *base)
{
  TestStuckPort *port = TEST_STUCK_PORT(base);
  close(base->fd);
  close(port->peer_fd);
  base->fd = -1;
  port->peer_fd = -1;
  std::lock_guard<std::mutex> lock(stuck_bed->mutex);
  stuck_bed->closed[port->index] = true;
  stuck_bed->changed.notify_all();
  return 0;
}

gint stuck_write(PTZPort *base, const guint8 *, guint length, gpointer, gint)
{
  if (TEST_STUCK_PORT(base)->index != 0)
    return static_cast<gint>(length);
  std::unique_lock<std::mutex> lock(stuck_bed->mutex);
  stuck_bed->in_transfer = true;
  stuck_bed->changed.notify_all();
  stuck_bed->freed_by_close =
      stuck_bed->changed.wait_for(lock, std::chrono::milliseconds(kTimeoutMs), [] { return stuck_bed->closed[1]; });
  stuck_bed->returned = true;
  stuck_bed->changed.notify_all();
  return static_cast<gint>(length);
}

void test_stuck_port_class_init(TestStuckPortClass *klass)
{
  PTZPortClass *port_class = PTZ_PORT_CLASS(klass);
  gyrant_fd_port_class_init(port_class);
  port_class->open = stuck_open;
  port_class->close = stuck_close;
  port_class->write = stuck_write;
}

void test_stuck_port_init(TestStuckPort *port)
{
  port->index = -1;
  port->peer_fd = -1;
}

PTZPort *make_stuck(const PmdPortSettings &settings)
{
  auto *port = TEST_STUCK_PORT(g_object_new(test_stuck_port_get_type(), nullptr));
  port->index = settings.index;
  return PTZ_PORT(port);
}

constexpr PmdKind kStuckKind = {
    .kind = PmdPortKind::Dummy, .name = "stuck", .make_port = make_stuck, .io_may_block = true};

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
  // Ends the loop, whether or not it runs yet; the servers are destroyed on
  // the loop thread after it.
  void request_stop()
  {
    stop_requested_ = true;
    g_main_context_wakeup(nullptr);
  }
  // Destroys the server of index on the loop thread, as a reload does with
  // an index whose settings changed; then dropped is set.
  void drop_server(gint index)
  {
    drop_index_ = index;
    g_main_context_invoke(
        nullptr,
        [](gpointer self) -> gboolean {
          auto *loop = static_cast<LoopThread *>(self);
          std::erase_if(loop->servers_, [&](const auto &server) { return server->index() == loop->drop_index_; });
          loop->dropped = true;
          return G_SOURCE_REMOVE;
        },
        this);
  }
  // Holds the loop in one of its callbacks until release: what comes
  // meanwhile is met by the loop only afterwards, all at once.
  void hold()
  {
    std::unique_lock<std::mutex> lock(mutex_);
    hold_wanted_ = true;
    g_main_context_invoke(
        nullptr,
        [](gpointer self) -> gboolean {
          auto *loop = static_cast<LoopThread *>(self);
          std::unique_lock<std::mutex> held(loop->mutex_);
          loop->held_ = true;
          loop->changed_.notify_all();
          loop->changed_.wait(held, [loop] { return !loop->hold_wanted_; });
          loop->held_ = false;
          return G_SOURCE_REMOVE;
        },
        this);
    changed_.wait(lock, [this] { return held_; });
  }
  void release()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_wanted_ = false;
    changed_.notify_all();
  }
  // Ends every server together, on the loop thread, as a stop or a reload
  // does (pmd_servers_end); then ended is set.
  void end_servers(guint wait_ms)
  {
    end_wait_ms_ = wait_ms;
    g_main_context_invoke(
        nullptr,
        [](gpointer self) -> gboolean {
          auto *loop = static_cast<LoopThread *>(self);
          pmd_servers_end(std::move(loop->servers_), loop->end_wait_ms_);
          loop->servers_.clear();
          loop->ended = true;
          return G_SOURCE_REMOVE;
        },
        this);
  }
  std::atomic<bool> ended{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> dropped{false};
  // What the gate said about the open when the servers were gone.
  std::atomic<int> opens_returned_when_destroyed{-1};

private:
  void run()
  {
    bool ok = true;
    for (const ServerSpec &spec : specs_) {
      PmdPortSettings settings;
      settings.index = spec.index;
      settings.kind = spec.kind;
      settings.ptz_server_enabled = true;
      auto server = std::make_unique<PmdServer>(settings, spec.entry);
      ok = ok && server->start();
      servers_.push_back(std::move(server));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      serving_ = ok;
      started_ = true;
      changed_.notify_all();
    }
    // A stop asked for before this loop runs ends it at once.
    while (ok && !stop_requested_)
      g_main_context_iteration(nullptr, TRUE);
    stopping = true;
    servers_.clear();
    {
      std::lock_guard<std::mutex> lock(gate->mutex);
      opens_returned_when_destroyed = gate->opens_returned;
    }
    destroyed = true;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  std::vector<ServerSpec> specs_;
  std::vector<std::unique_ptr<PmdServer>> servers_; // the loop thread's
  std::atomic<gint> drop_index_{-1};
  std::atomic<guint> end_wait_ms_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool hold_wanted_ = false;
  bool held_ = false;
  std::atomic<bool> serving_{false};
  std::atomic<bool> stop_requested_{false};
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
    // An open may still wait at the gate, on a thread nobody joins: the
    // gate goes only once every open has returned.
    gate_.allow_open();
    loop_.reset();
    EXPECT_TRUE(gate_.wait_for([&] { return gate_.opens_returned == gate_.opens_entered; }));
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

// A stop does not wait for an open that has not returned: the port is left
// to the open, which closes what it opened once it returns.
TEST_F(PmdDeviceBlockingOpen, AStopLeavesARunningOpenItsPortWhichItClosesOnReturn)
{
  start({{0, PmdPortKind::Dummy, &kGatedKind}});
  ASSERT_TRUE(open_entered());
  loop_->request_stop();
  ASSERT_TRUE(gyrant_test::wait_until([&] { return loop_->destroyed.load(); }))
      << "the stop waits for an open that has not returned";
  EXPECT_EQ(loop_->opens_returned_when_destroyed.load(), 0);
  EXPECT_EQ(log_.count_containing(
                "P0: the open of the gated device has not returned; the port is left to it and closed when it returns"),
            1u)
      << testing::PrintToString(log_.texts());

  gate_.allow_open();
  // The open succeeded after the device had gone: the port was closed all
  // the same.
  ASSERT_TRUE(gyrant_test::poll_until(gate_.far_fd, POLLIN, gyrant_test::deadline_in(kTimeoutMs)));
  char byte = 0;
  EXPECT_EQ(recv(gate_.far_fd, &byte, 1, MSG_DONTWAIT), 0) << "the port's end is closed";
}

// An open left to run after its device went (a reload, here) speaks no
// more for the port when it returns at last, whether it failed or opened:
// the port's own lines are dropped, and one line says that it returned.
class PmdDeviceAbandonedOpen : public PmdDeviceBlockingOpen, public ::testing::WithParamInterface<bool> {};

TEST_P(PmdDeviceAbandonedOpen, ItsLateResultIsDroppedWithOneLine)
{
  const bool opens = GetParam();
  gate_.failing_opens = opens ? 0 : 1;
  gate_.open_logs = true;
  start({{0, PmdPortKind::Dummy, &kGatedKind}});
  ASSERT_TRUE(open_entered());
  loop_->drop_server(0);
  ASSERT_TRUE(gyrant_test::wait_until([&] { return loop_->dropped.load(); }));

  gate_.allow_open();
  const std::string returned = std::string("P0: the open of the gated device that was left to it has returned") +
                               (opens ? "; what it opened is closed" : "");
  ASSERT_TRUE(log_.wait_for(returned, kTimeoutMs)) << testing::PrintToString(log_.texts());
  EXPECT_EQ(log_.count_containing("P0: the open of the gated device that was left to it has returned"), 1u);
  EXPECT_EQ(log_.count_containing("the gated open returned"), 0u) << testing::PrintToString(log_.texts());
  if (opens) {
    char byte = 0;
    ASSERT_TRUE(gyrant_test::poll_until(gate_.far_fd, POLLIN, gyrant_test::deadline_in(kTimeoutMs)));
    EXPECT_EQ(recv(gate_.far_fd, &byte, 1, MSG_DONTWAIT), 0) << "what the open opened is closed";
  }
}

INSTANTIATE_TEST_SUITE_P(Results, PmdDeviceAbandonedOpen, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "opened" : "failed"; });

// What a reload does with an index whose settings changed, while that
// index's open waits on a peer that never answers: the other index goes on
// being served.
TEST_F(PmdDeviceBlockingOpen, AnIndexDestroyedWhileItsOpenRunsHoldsUpNoOther)
{
  start({{0, PmdPortKind::Dummy, &kGatedKind}, {1, PmdPortKind::Echo, nullptr}});
  ASSERT_TRUE(open_entered());
  gyrant_test::RawClient other(1);
  ASSERT_TRUE(other.connected());
  ASSERT_EQ(other.handshake(), 0);
  ASSERT_EQ(other.lock(kLockType), 0);

  loop_->drop_server(0);
  ASSERT_TRUE(gyrant_test::wait_until([&] { return loop_->dropped.load(); })) << "the index's end waits for its open";
  ASSERT_TRUE(other.write("ping"));
  EXPECT_EQ(other.read(4, kTimeoutMs), "ping") << "index 1 is served while index 0's open still runs";
  std::lock_guard<std::mutex> lock(gate_.mutex);
  EXPECT_EQ(gate_.opens_returned, 0);
}

// A lock request made while an attempt to open runs waits for that
// attempt, and is refused when it fails: on every attempt of an outage,
// not only its first.
TEST_F(PmdDeviceBlockingOpen, EveryFailedAttemptAnswersTheLockRequestsThatWaitedForIt)
{
  pmd_trace_set_locks_enabled(TRUE);
  gate_.failing_opens = 3;
  start({{0, PmdPortKind::Dummy, &kGatedKind}});
  gyrant_test::RawClient client(0);
  ASSERT_TRUE(client.connected());
  ASSERT_EQ(client.handshake(), 0);
  gate_.allow_one_open();
  for (int attempt = 2; attempt <= 3; attempt++) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(open_entered(attempt));
    log_.clear();
    ASSERT_TRUE(client.request_lock(kLockType));
    // In the queue while this attempt runs, not refused during a back-off.
    ASSERT_TRUE(log_.wait_for("P0 client 1: queued for lock type 1", kTimeoutMs))
        << testing::PrintToString(log_.texts());
    gate_.allow_one_open();
    EXPECT_EQ(client.lock_answer(kLockType, 10), MESSAGE_STATUS_FAILED) << testing::PrintToString(log_.texts());
  }
  pmd_trace_set_locks_enabled(FALSE);
}

// The waits between failed opens grow from the first, doubling up to the
// longest, and stay there.
TEST(PmdDeviceReopen, TheWaitGrowsFromTheFirstByDoublingUpToTheLongest)
{
  std::vector<guint> waits;
  guint wait = 0;
  for (int attempt = 0; attempt < 9; attempt++)
    waits.push_back(wait = PmdDevice::next_reopen_delay_ms(wait));
  EXPECT_EQ(waits, (std::vector<guint>{100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000}));
}

// The device waits as long as that says: timers never fire early, so the
// gaps between attempts are at least the waits, and two failed opens and a
// good one take about a third of a second.
TEST_F(PmdDeviceBlockingOpen, TheAttemptsAfterFailedOpensAreTheBackOffApart)
{
  gate_.failing_opens = 2;
  gate_.allow_open();
  start({{0, PmdPortKind::Dummy, &kGatedKind}});
  ASSERT_TRUE(gate_.wait_for([&] { return gate_.opens_returned == 3; }));
  std::lock_guard<std::mutex> lock(gate_.mutex);
  ASSERT_EQ(gate_.entered_at.size(), 3u);
  auto gap_ms = [&](int i) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(gate_.entered_at[i] - gate_.entered_at[i - 1]).count();
  };
  EXPECT_GE(gap_ms(1), 100);
  EXPECT_GE(gap_ms(2), 200) << "the second wait is twice the first";
}

// While an open runs on its thread, the lines that name the device give
// the node that the worker port keeps: the loop never reads a port that
// another thread drives. Under ThreadSanitizer, a read of the port's own
// field from the loop is a data race with the open's handing the port its
// record. The record reaches the port with the open that follows a
// hang-up; the test waits for that open without synchronizing with it.
TEST_F(PmdDeviceBlockingOpen, WhileAnOpenRunsTheDeviceIsNamedFromTheWorkersCopy)
{
  const std::string node = "/dev/gated-1";
  gate_.record_node = node;
  gate_.allow_one_open();
  start({{0, PmdPortKind::Dummy, &kGatedWorkerKind}});
  gyrant_test::RawClient client(0);
  ASSERT_TRUE(client.connected());
  PTZPortConfig record{};
  record.serial = gyrant_test::make_serial_config(4800);
  ASSERT_EQ(client.handshake(&record), 0);

  // The interrupt line hangs up: the device fails, and is opened again.
  close(gate_.irq_far_fd);
  gate_.irq_far_fd = -1;
  ASSERT_TRUE(log_.wait_for("P0: the gated device failed (hang-up)", kTimeoutMs))
      << testing::PrintToString(log_.texts());
  ASSERT_TRUE(
      gyrant_test::wait_until([&] { return gate_.entered_unsynchronized.load(std::memory_order_relaxed) >= 2; }));

  ASSERT_TRUE(client.write("y"));
  EXPECT_TRUE(
      log_.wait_for("P0: the gated device " + node + " is not open; 1 data bytes from client 1 refused", kTimeoutMs))
      << testing::PrintToString(log_.texts());
}

// A stop or a reload ends its servers together: every worker is asked to
// stop before any is waited for, so that one wait covers every transfer
// that hangs. Index 0's transfer returns only once index 1's worker has
// ended and closed its port; were index 1 asked only after index 0's wait,
// that wait (a long one here) would hold it up.
TEST_F(PmdDeviceBlockingOpen, ServersEndedTogetherAreAllAskedBeforeAnyIsWaitedFor)
{
  StuckBed bed;
  stuck_bed = &bed;
  start({{0, PmdPortKind::Dummy, &kStuckKind}, {1, PmdPortKind::Dummy, &kStuckKind}});
  {
    gyrant_test::RawClient client(0);
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(client.handshake(), 0);
    ASSERT_EQ(client.lock(kLockType), 0);
    ASSERT_TRUE(client.write("x"));
    std::unique_lock<std::mutex> lock(bed.mutex);
    ASSERT_TRUE(bed.changed.wait_for(lock, std::chrono::milliseconds(kTimeoutMs), [&] { return bed.in_transfer; }));
  }

  loop_->end_servers(60000);
  ASSERT_TRUE(gyrant_test::wait_until([&] { return loop_->ended.load(); }, 2 * kTimeoutMs));
  {
    std::lock_guard<std::mutex> lock(bed.mutex);
    EXPECT_TRUE(bed.returned);
    EXPECT_TRUE(bed.freed_by_close) << "index 1 was asked to stop only after index 0 was waited for";
    EXPECT_TRUE(bed.closed[0]);
  }
  EXPECT_EQ(log_.count_containing("its thread is left behind"), 0u) << testing::PrintToString(log_.texts());
  loop_.reset();
  stuck_bed = nullptr;
}

// A client that closes before it reads what the daemon answers it ends as
// a client that closed: the send that finds it gone is its ordinary end,
// not a lost connection. The loop is held while the client sends and
// closes, so that the daemon meets its messages only once it has gone.
struct PeerCloseCase {
  const char *name;
  bool handshake_first; // the handshake is done and read before
  guint lock_type;      // of a lock request it sends last; 0: none
  const char *end;      // the line that ends it
};

void PrintTo(const PeerCloseCase &test, std::ostream *out)
{
  *out << test.name;
}

class PmdServerPeerClose : public PmdDeviceBlockingOpen, public ::testing::WithParamInterface<PeerCloseCase> {};

std::string header(guint type, guint lock_type = 0)
{
  const gyrant_test::Bytes bytes = gyrant_test::header_bytes(type, 0, 0, lock_type);
  return std::string(bytes.begin(), bytes.end());
}

TEST_P(PmdServerPeerClose, ASendThatFindsTheClientClosedIsItsOrdinaryEnd)
{
  const PeerCloseCase &test = GetParam();
  start({{0, PmdPortKind::Echo, nullptr}});
  gyrant_test::RawClient client(0);
  ASSERT_TRUE(client.connected());
  std::string messages;
  if (test.handshake_first)
    ASSERT_EQ(client.handshake(), 0);
  else
    messages = header(MESSAGE_TYPE_CONNECT_REQ) + header(MESSAGE_TYPE_CONFIG_REQ);
  if (test.lock_type != 0)
    messages += header(MESSAGE_TYPE_LOCK_REQ, test.lock_type);
  // Accepted and in the daemon's hands before the loop is held.
  ASSERT_TRUE(log_.wait_for("P0 client 1 connected", kTimeoutMs)) << testing::PrintToString(log_.texts());

  loop_->hold();
  const bool sent = client.send_raw(messages);
  client.close();
  loop_->release();
  ASSERT_TRUE(sent);

  const std::string end = "P0 client 1 (pid " + std::to_string(getpid()) + "): " + test.end;
  EXPECT_TRUE(log_.wait_for(end, kTimeoutMs)) << testing::PrintToString(log_.texts());
  EXPECT_EQ(log_.count_containing("connection lost while sending"), 0u) << testing::PrintToString(log_.texts());
}

INSTANTIATE_TEST_SUITE_P(Ends, PmdServerPeerClose,
                         ::testing::Values(PeerCloseCase{"before_its_connect_response", false, 0, "disconnected"},
                                           PeerCloseCase{"before_its_lock_grant", true, kLockType,
                                                         "disconnected while holding the lock"}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
