#include "pmd-port-worker.h"

#include <gyrant-log.h>
#include <gyrant-ports/ptz-port-config.h>
#include <gyrant-ports/ptz-port-protocol.h>

#include <glib-unix.h>

#include "gyrant-i2c-port.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr gsize kTransferSize = 4096;
// Reads of the inner port before the worker looks at its other end again.
constexpr int kReadsPerRound = 16;
// The lock the worker holds on the inner port while it is open.
constexpr guint kWorkerLockType = 1;

using Clock = std::chrono::steady_clock;

} // namespace

// What the port and its thread share. A thread that does not end when the
// port is closed (its inner port hangs in a transfer) is left behind with
// its own reference to this, the inner port included, and closes the inner
// port itself once that transfer returns.
struct PmdPortWorkerCore {
  PmdPortWorkerCore(PTZPort *inner_port, PmdPortWatch (*watch_of)(PTZPort *port)) : inner(inner_port), watch(watch_of)
  {
  }
  ~PmdPortWorkerCore()
  {
    ptz_port_config_deallocate(pending_config);
    ptz_port_config_deallocate(inner_config);
    g_clear_object(&inner);
  }
  PmdPortWorkerCore(const PmdPortWorkerCore &) = delete;
  PmdPortWorkerCore &operator=(const PmdPortWorkerCore &) = delete;

  PTZPort *inner;
  PmdPortWatch (*watch)(PTZPort *port);
  // "P0: the i2c device /dev/i2c-1", for the worker's own log lines.
  std::string label = "worker port";
  gint far_fd = -1; // the worker's end of the socket pair
  // The error that ended the worker, 0 for a hang-up of the inner port.
  std::atomic<int> failure{0};

  // Between a thread's start and its end (running), under mutex; ended is
  // signalled on ended_changed. left_behind: the port gave up waiting for
  // it, and the thread cleans up after itself.
  std::mutex mutex;
  std::condition_variable ended_changed;
  bool running = false;
  bool ended = false;
  bool left_behind = false;

  // A record for the inner port, waiting for the worker; owned.
  std::mutex config_mutex;
  PTZPortConfig *pending_config = nullptr;
  // The record the inner port was last given, kept since it may borrow it.
  PTZPortConfig *inner_config = nullptr;

  // The inner port's device node as the loop may read it at any time: a
  // copy, taken by the thread that owns the inner port after each record it
  // handed over. device_mutex guards nothing else and is never held across
  // a call of the inner port, so a reader never waits behind a transfer.
  const char *(*device_of)(PTZPort *port) = nullptr;
  std::mutex device_mutex;
  std::string device;
  bool has_device = false;
};

using CorePtr = std::shared_ptr<PmdPortWorkerCore>;

struct _PmdPortWorker {
  PTZPort parent_instance;
  CorePtr *core;
  std::thread *thread;
  // Since a stop was asked for (0: none yet), and until when it is waited for.
  gint64 stop_asked_us;
  gint64 stop_deadline_us;
};

G_DEFINE_FINAL_TYPE(PmdPortWorker, pmd_port_worker, PTZ_TYPE_PORT)

namespace {

// By the thread that owns the inner port (or before any thread does).
void copy_device(PmdPortWorkerCore *core)
{
  if (core->device_of == nullptr)
    return;
  const char *device = core->device_of(core->inner);
  std::lock_guard<std::mutex> guard(core->device_mutex);
  core->has_device = device != nullptr;
  core->device = device != nullptr ? device : "";
}

// The one place a record reaches the inner port: the thread that owns the
// inner port at that moment calls it.
void apply_config(PmdPortWorkerCore *core)
{
  PTZPortConfig *record = nullptr;
  {
    std::lock_guard<std::mutex> guard(core->config_mutex);
    record = core->pending_config;
    core->pending_config = nullptr;
  }
  if (record == nullptr)
    return;
  PTZ_PORT_GET_CLASS(core->inner)->config(core->inner, record);
  ptz_port_config_deallocate(core->inner_config);
  core->inner_config = record;
  copy_device(core);
}

bool send_all(gint fd, const guint8 *bytes, gsize length)
{
  while (length > 0) {
    ssize_t sent = send(fd, bytes, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent <= 0)
      return false;
    bytes += sent;
    length -= static_cast<gsize>(sent);
  }
  return true;
}

const char *cause_of(int error)
{
  // The I2C port's word for a response whose check byte is wrong.
  if (error == EBADMSG)
    return "a response with a wrong CRC";
  return error != 0 ? g_strerror(error) : "no reason given";
}

// The worker's side of the inner port: its transfers, the count of those
// that failed in a row, and the pace of its fetches.
class Worker {
public:
  explicit Worker(CorePtr core) : core_(std::move(core)), klass_(PTZ_PORT_GET_CLASS(core_->inner)) {}

  void run();

private:
  enum class Step { Done, More, Stop };

  // A transfer that failed: logged, and the worker stops once kFailuresInARow
  // have failed one after the other.
  Step transfer_failed(const char *what, int error);
  Step write_inner(const guint8 *bytes, gsize length);
  Step read_inner();
  bool take_fetch();
  int fetch_wait_ms() const;
  void line_settled();

  CorePtr core_;
  PTZPortClass *klass_;
  PmdPortWatch watch_;
  bool edges_ = false; // the watch reports changes, not a level
  int failures_in_a_row_ = 0;

  // Fetches on a watch that reports changes: a burst, then one per
  // interval, so that a line that never settles (stuck high, chattering)
  // costs a bounded number of bus transfers and bytes.
  double fetch_tokens_ = kFetchBurst;
  Clock::time_point tokens_at_ = Clock::now();
  bool unsettled_logged_ = false;
  guint episode_fetches_ = 0;
  Clock::time_point episode_start_;

public:
  static constexpr int kFailuresInARow = 5;
  static constexpr int kFetchBurst = 64;
  static constexpr int kFetchIntervalMs = 20;
};

Worker::Step Worker::transfer_failed(const char *what, int error)
{
  failures_in_a_row_++;
  if (failures_in_a_row_ >= kFailuresInARow) {
    gyrant_log(LOG_ERR, "%s: %s: %d transfers in a row failed, the last a %s (%s)", "pmd_port_worker",
               core_->label.c_str(), failures_in_a_row_, what, cause_of(error));
    core_->failure.store(error != 0 ? error : EIO);
    return Step::Stop;
  }
  gyrant_log(LOG_WARNING, "%s: %s: a %s failed (%s); that transfer is lost, the device stays open", "pmd_port_worker",
             core_->label.c_str(), what, cause_of(error));
  return Step::Done;
}

// Writes bytes to the inner port. A write that fails costs its bytes.
Worker::Step Worker::write_inner(const guint8 *bytes, gsize length)
{
  while (length > 0) {
    errno = 0;
    gint count = klass_->write(core_->inner, bytes, static_cast<guint>(length), nullptr, 0);
    const int error = errno;
    // A kind that passes the write call's result on says "full" as EAGAIN.
    if (count < 0 && error != EAGAIN && error != EWOULDBLOCK)
      return transfer_failed("write", error);
    if (count <= 0) {
      // The inner port took nothing: wait until it can take more, or the
      // port is closed.
      watch_ = core_->watch(core_->inner);
      struct pollfd fds[2] = {{watch_.fd, POLLOUT, 0}, {core_->far_fd, 0, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR)
        return transfer_failed("write", errno);
      if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL))
        return Step::Stop;
      continue;
    }
    failures_in_a_row_ = 0;
    gsize written = MIN(static_cast<gsize>(count), length);
    bytes += written;
    length -= written;
  }
  return Step::Done;
}

bool Worker::take_fetch()
{
  if (!edges_)
    return true;
  const Clock::time_point now = Clock::now();
  const double elapsed_ms = std::chrono::duration<double, std::milli>(now - tokens_at_).count();
  fetch_tokens_ = MIN(static_cast<double>(kFetchBurst), fetch_tokens_ + elapsed_ms / kFetchIntervalMs);
  tokens_at_ = now;
  if (episode_fetches_ == 0)
    episode_start_ = now;
  if (fetch_tokens_ < 1.0) {
    if (!unsettled_logged_)
      gyrant_log(LOG_WARNING,
                 "%s: %s: its interrupt line asked for %u fetches without settling (stuck high or chattering); "
                 "fetching at most %d a second until it does",
                 "pmd_port_worker", core_->label.c_str(), episode_fetches_, 1000 / kFetchIntervalMs);
    unsettled_logged_ = true;
    return false;
  }
  fetch_tokens_ -= 1.0;
  episode_fetches_++;
  return true;
}

// Milliseconds until the next fetch may go.
int Worker::fetch_wait_ms() const
{
  if (!edges_)
    return 0;
  const double elapsed_ms = std::chrono::duration<double, std::milli>(Clock::now() - tokens_at_).count();
  const double tokens = fetch_tokens_ + elapsed_ms / kFetchIntervalMs;
  if (tokens >= 1.0)
    return 0;
  return static_cast<int>((1.0 - tokens) * kFetchIntervalMs) + 1;
}

// The line said nothing more waits: an episode ends.
void Worker::line_settled()
{
  if (unsettled_logged_) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - episode_start_);
    gyrant_log(LOG_INFO, "%s: %s: its interrupt line settled after %u fetches in %lld ms", "pmd_port_worker",
               core_->label.c_str(), episode_fetches_, static_cast<long long>(took.count()));
  }
  unsettled_logged_ = false;
  episode_fetches_ = 0;
}

// Reads the inner port until it has nothing more, at most kReadsPerRound
// times, sending each piece to the daemon's end. More: the inner port may
// still have bytes (an interrupt line that stays high gives no new edge), or
// a fetch must wait for its turn. Stop: the worker must end (failure set, or
// the daemon's end is gone).
Worker::Step Worker::read_inner()
{
  for (int round = 0; round < kReadsPerRound; round++) {
    if (!take_fetch())
      return Step::More;
    guint8 buffer[kTransferSize];
    errno = 0;
    gint count = klass_->read(core_->inner, buffer, sizeof(buffer), nullptr, 0);
    const int error = errno;
    if (count < 0) {
      // Without an error the read saw the end of the stream: a hang-up.
      if (error == 0 && !edges_) {
        core_->failure.store(0);
        return Step::Stop;
      }
      if (transfer_failed("read", error) == Step::Stop)
        return Step::Stop;
      continue;
    }
    if (count == 0) {
      line_settled();
      return Step::Done;
    }
    failures_in_a_row_ = 0;
    if (!send_all(core_->far_fd, buffer, static_cast<gsize>(count)))
      return Step::Stop;
  }
  return Step::More;
}

void Worker::run()
{
  watch_ = core_->watch(core_->inner);
  edges_ = watch_.input != G_IO_IN;
  // A line that is high already gives no edge: look once at the start.
  bool more_input = edges_;
  for (;;) {
    // The inner port may have opened itself again after a failed write:
    // its watch is taken afresh each round.
    watch_ = core_->watch(core_->inner);
    const int wait_ms = more_input ? fetch_wait_ms() : -1;
    // While a fetch waits for its turn, the line's further changes wait
    // too: a pending change would wake every poll at once.
    const bool watch_line = watch_.fd >= 0 && !(more_input && wait_ms > 0);
    struct pollfd fds[2] = {
        {core_->far_fd, POLLIN, 0},
        {watch_.fd, static_cast<short>(watch_.input), 0},
    };
    const nfds_t count = watch_line ? 2 : 1;
    // While the inner port may have more, bytes to write still go first.
    int ready = poll(fds, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      core_->failure.store(errno);
      break;
    }
    if (fds[0].revents != 0) {
      guint8 buffer[kTransferSize];
      ssize_t received = recv(core_->far_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (received < 0 && (errno == EINTR || errno == EAGAIN))
        continue;
      // The daemon closed its end: the port is being closed.
      if (received <= 0)
        break;
      apply_config(core_.get());
      if (write_inner(buffer, static_cast<gsize>(received)) == Step::Stop)
        break;
    }
    const bool input = count == 2 && (fds[1].revents & watch_.input);
    if (input || (more_input && fetch_wait_ms() == 0)) {
      Step step = read_inner();
      if (step == Step::Stop)
        break;
      more_input = step == Step::More;
    }
    if (count == 2 && (fds[1].revents & (watch_.hang_up | POLLNVAL))) {
      core_->failure.store(0);
      break;
    }
  }
  // The daemon's end sees the end of the stream; its read fails with the
  // error kept in failure.
  shutdown(core_->far_fd, SHUT_RDWR);
}

// The worker thread, with its own reference to the core. The inner port is
// the thread's from open to close: the thread gives back its lock and
// closes it when it ends, at once, however long the port's close waits for
// other workers; a thread the port gave up on says so when it gets there.
void run_thread(CorePtr core)
{
  Worker(core).run();
  PTZPortClass *inner_class = PTZ_PORT_GET_CLASS(core->inner);
  inner_class->unlock(core->inner);
  inner_class->close(core->inner);
  std::unique_lock<std::mutex> lock(core->mutex);
  core->ended = true;
  if (!core->left_behind) {
    core->ended_changed.notify_all();
    return;
  }
  lock.unlock();
  // The port gave up on this thread: its end of the socket pair is closed
  // here, and the inner port can be opened again.
  close_fd(&core->far_fd);
  gyrant_log(LOG_INFO, "%s: %s: the transfer that did not return has returned; the port left behind is closed",
             "pmd_port_worker", core->label.c_str());
  lock.lock();
  core->running = false;
}

void ask_worker_to_stop(PmdPortWorker *port, gint64 asked_us, gint64 deadline_us)
{
  if (port->thread == nullptr || port->stop_asked_us != 0)
    return;
  port->stop_asked_us = asked_us;
  port->stop_deadline_us = deadline_us;
  // The worker sees the end of the stream, or fails its send, and ends.
  shutdown(port->parent_instance.fd, SHUT_RDWR);
}

// Ends the worker, asked now unless it was asked already: true when it
// ended by the deadline of that request and was joined, false when it is
// left behind with the inner port.
bool stop_worker(PmdPortWorker *port)
{
  PmdPortWorkerCore *core = port->core->get();
  if (port->thread == nullptr)
    return true;
  const gint64 now_us = g_get_monotonic_time();
  ask_worker_to_stop(port, now_us, now_us + static_cast<gint64>(kPmdPortWorkerStopWaitMs) * 1000);
  const gint64 waited_us = port->stop_deadline_us - port->stop_asked_us;
  const auto deadline = Clock::now() + std::chrono::microseconds(port->stop_deadline_us - g_get_monotonic_time());
  port->stop_asked_us = 0;
  std::unique_lock<std::mutex> lock(core->mutex);
  if (!core->ended_changed.wait_until(lock, deadline, [core] { return core->ended; })) {
    core->left_behind = true;
    lock.unlock();
    port->thread->detach();
    delete port->thread;
    port->thread = nullptr;
    gyrant_log(LOG_ERR,
               "%s: %s: a transfer has not returned for %lld ms; its thread is left behind and the port "
               "abandoned until it returns",
               "pmd_port_worker", core->label.c_str(), static_cast<long long>((waited_us + 500) / 1000));
    return false;
  }
  core->running = false;
  lock.unlock();
  port->thread->join();
  delete port->thread;
  port->thread = nullptr;
  close_fd(&core->far_fd);
  return true;
}

gint worker_open(PTZPort *base)
{
  PmdPortWorker *port = PMD_PORT_WORKER(base);
  PmdPortWorkerCore *core = port->core->get();
  if (base->fd >= 0)
    return base->fd;
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    if (core->running) {
      // A thread left behind still holds the inner port.
      g_object_set_data_full(G_OBJECT(base), GYRANT_PORT_OPEN_FAILURE,
                             g_strdup("a transfer of the port left behind has not returned yet"), g_free);
      errno = EBUSY;
      return -1;
    }
  }
  apply_config(core);
  PTZPortClass *inner_class = PTZ_PORT_GET_CLASS(core->inner);
  errno = 0;
  if (inner_class->open(core->inner) < 0) {
    // What the inner port blamed, for the daemon's line.
    const int error = errno;
    g_object_set_data_full(G_OBJECT(base), GYRANT_PORT_OPEN_FAILURE, g_strdup(gyrant_port_open_failure(core->inner)),
                           g_free);
    errno = error;
    return -1;
  }
  g_object_set_data(G_OBJECT(base), GYRANT_PORT_OPEN_FAILURE, nullptr);
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    int error = errno;
    inner_class->close(core->inner);
    errno = error;
    return -1;
  }
  inner_class->lock(core->inner, kWorkerLockType, nullptr, 0, nullptr);
  core->failure.store(0);
  base->fd = ends[0];
  core->far_fd = ends[1];
  // The daemon's end never blocks; the worker's end does.
  g_unix_set_fd_nonblocking(base->fd, TRUE, nullptr);
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    core->running = true;
    core->ended = false;
    core->left_behind = false;
  }
  port->thread = new std::thread(run_thread, *port->core);
  return base->fd;
}

// The inner port is closed by the worker as it ends.
gint worker_close(PTZPort *base)
{
  PmdPortWorker *port = PMD_PORT_WORKER(base);
  if (base->fd < 0)
    return 0;
  stop_worker(port);
  close_fd(&base->fd);
  return 0;
}

gint worker_read(PTZPort *base, guint8 *buffer, guint length, gpointer, gint)
{
  PmdPortWorker *port = PMD_PORT_WORKER(base);
  if (base->fd < 0) {
    errno = EBADF;
    return -1;
  }
  ssize_t received = recv(base->fd, buffer, length, MSG_DONTWAIT);
  if (received > 0)
    return static_cast<gint>(received);
  if (received < 0 && (errno == EAGAIN || errno == EINTR))
    return 0;
  if (received == 0)
    errno = (*port->core)->failure.load();
  return -1;
}

gint worker_write(PTZPort *base, const guint8 *buffer, guint length, gpointer, gint)
{
  if (base->fd < 0) {
    errno = EBADF;
    return -1;
  }
  ssize_t sent = send(base->fd, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent >= 0)
    return static_cast<gint>(sent);
  return errno == EAGAIN || errno == EINTR ? 0 : -1;
}

// The record goes to the inner port through the worker while it runs, or at
// the next open.
void worker_config(PTZPort *base, PTZPortConfig *config)
{
  PmdPortWorker *port = PMD_PORT_WORKER(base);
  if (config == nullptr)
    return;
  PTZPortConfig *copy = ptz_port_config_copy(config);
  PmdPortWorkerCore *core = port->core->get();
  std::lock_guard<std::mutex> guard(core->config_mutex);
  ptz_port_config_deallocate(core->pending_config);
  core->pending_config = copy;
}

} // namespace

static void pmd_port_worker_finalize(GObject *object)
{
  PmdPortWorker *port = PMD_PORT_WORKER(object);
  worker_close(PTZ_PORT(object));
  // A thread left behind keeps the core, and the inner port, until it ends.
  delete port->core;
  G_OBJECT_CLASS(pmd_port_worker_parent_class)->finalize(object);
}

static void pmd_port_worker_class_init(PmdPortWorkerClass *klass)
{
  G_OBJECT_CLASS(klass)->finalize = pmd_port_worker_finalize;
  auto *port_class = PTZ_PORT_CLASS(klass);
  port_class->open = worker_open;
  port_class->close = worker_close;
  port_class->read = worker_read;
  port_class->write = worker_write;
  port_class->config = worker_config;
}

static void pmd_port_worker_init(PmdPortWorker *port)
{
  port->core = nullptr;
  port->thread = nullptr;
  port->stop_asked_us = 0;
  port->stop_deadline_us = 0;
}

PTZPort *pmd_port_worker_new(PTZPort *inner, PmdPortWatch (*watch)(PTZPort *port))
{
  auto *port = PMD_PORT_WORKER(g_object_new(PMD_TYPE_PORT_WORKER, nullptr));
  port->core = new CorePtr(std::make_shared<PmdPortWorkerCore>(inner, watch));
  return PTZ_PORT(port);
}

void pmd_port_worker_set_label(PmdPortWorker *port, const char *label)
{
  (*port->core)->label = label != nullptr ? label : "worker port";
}

PTZPort *pmd_port_worker_get_inner(PmdPortWorker *port)
{
  return (*port->core)->inner;
}

void pmd_port_worker_set_device_reader(PmdPortWorker *port, const char *(*device)(PTZPort *inner))
{
  PmdPortWorkerCore *core = port->core->get();
  core->device_of = device;
  copy_device(core);
}

gchar *pmd_port_worker_dup_device(PmdPortWorker *port)
{
  PmdPortWorkerCore *core = port->core->get();
  std::lock_guard<std::mutex> guard(core->device_mutex);
  return core->has_device ? g_strdup(core->device.c_str()) : nullptr;
}

void pmd_port_worker_ask_to_stop(PmdPortWorker *port, gint64 asked_us, gint64 deadline_us)
{
  ask_worker_to_stop(port, asked_us, deadline_us);
}
