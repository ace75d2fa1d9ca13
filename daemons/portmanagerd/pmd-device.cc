#include "pmd-device.h"

#include <gyrant-log.h>
#include <gyrant-ports/ptz-port-config.h>

#include <glib-unix.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "gyrant-i2c-port.h"
#include "gyrant-owned.h"
#include "gyrant-tty-lock.h"

#include "pmd-port-worker.h"
#include "pmd-trace.h"
#include "pmd-watch.h"

namespace {

constexpr gsize kReadSize = 4096;
constexpr int kReadsPerWakeup = 16;

constexpr GIOCondition kNoCondition = static_cast<GIOCondition>(0);

} // namespace

PmdDevice::PmdDevice(const PmdPortSettings &settings, const PmdKind &kind, InputHandler on_input, RoomHandler on_room,
                     StateHandler on_state)
    : settings_(settings), kind_(kind), on_input_(std::move(on_input)), on_room_(std::move(on_room)),
      on_state_(std::move(on_state))
{
}

PmdDevice::~PmdDevice()
{
  abandon_open();
  g_clear_handle_id(&reopen_timer_, g_source_remove);
  g_clear_handle_id(&gap_timer_, g_source_remove);
  g_clear_handle_id(&stall_timer_, g_source_remove);
  g_clear_handle_id(&settle_timer_, g_source_remove);
  close_port();
  g_clear_object(&port_);
  ptz_port_config_deallocate(port_config_);
  ptz_port_config_deallocate(held_config_);
}

PmdDevice::OpenCall::~OpenCall()
{
  if (returned != nullptr) {
    g_source_destroy(returned);
    g_source_unref(returned);
  }
  g_clear_object(&port);
  ptz_port_config_deallocate(config);
}

gboolean PmdDevice::make_port()
{
  port_ = pmd_port_new(kind_, settings_);
  if (port_ != nullptr && kind_.io_may_block && kind_.device != nullptr)
    pmd_port_worker_set_device_reader(PMD_PORT_WORKER(port_), kind_.device);
  return port_ != nullptr;
}

void PmdDevice::open()
{
  open_device();
}

void PmdDevice::prepare_end(gint64 asked_us, gint64 deadline_us)
{
  if (open_ && kind_.io_may_block)
    pmd_port_worker_ask_to_stop(PMD_PORT_WORKER(port_), asked_us, deadline_us);
}

// The loop reads the port itself only while the port is the loop's alone:
// a port driven by a worker gives the copy its worker keeps, and while an
// open runs on its thread the node read before it started stands.
std::string PmdDevice::device_node() const
{
  if (kind_.device == nullptr || port_ == nullptr)
    return {};
  if (kind_.io_may_block) {
    g_autofree gchar *node = pmd_port_worker_dup_device(PMD_PORT_WORKER(port_));
    return node != nullptr ? node : "";
  }
  if (opening())
    return node_at_open_;
  const char *node = kind_.device(port_);
  return node != nullptr ? node : "";
}

std::string PmdDevice::description() const
{
  const std::string node = device_node();
  return std::string(kind_.name) + " device" + (!node.empty() ? " " + node : "");
}

// ------------------------------------------------------------------------
// Opening

void PmdDevice::open_device()
{
  const std::string device = device_node();
  // A node that cannot be opened is not tried: that keeps the port's own
  // open from logging the same failure on every attempt.
  std::string why;
  if (!device.empty() && !device_usable(device.c_str(), &why)) {
    finish_open(-1, 0, why);
    return;
  }
  if (kind_.open_may_block) {
    start_open_thread();
    return;
  }
  errno = 0;
  gint result = PTZ_PORT_GET_CLASS(port_)->open(port_);
  finish_open(result, errno);
}

void PmdDevice::start_open_thread()
{
  node_at_open_ = device_node();
  auto call = std::make_shared<OpenCall>();
  call->port = PTZ_PORT(g_object_ref(port_));
  call->returned = g_idle_source_new();
  g_source_set_callback(call->returned, on_open_returned, this, nullptr);
  open_call_ = call;
  GMainContext *context = g_main_context_default();
  const gint index = settings_.index;
  const char *kind_name = kind_.name; // the kind table's, for the process's life
  // Detached: the main loop never waits for an open, which may wait on a
  // peer for as long as that peer likes. Once the device has gone, the open
  // speaks no more for it: what the port logs from then on is dropped, and
  // one line says that the open came back.
  std::thread([call, context, index, kind_name] {
    gyrant_log_quiet_thread(&call->quiet);
    PTZPortClass *klass = PTZ_PORT_GET_CLASS(call->port);
    errno = 0;
    gint result = klass->open(call->port);
    int error = errno;
    const char *blamed = result < 0 ? gyrant_port_open_failure(call->port) : nullptr;
    bool abandoned = false;
    {
      std::lock_guard<std::mutex> lock(call->mutex);
      call->result = result;
      call->error = error;
      call->why = blamed != nullptr ? blamed : "";
      call->done = true;
      abandoned = call->abandoned;
      if (!abandoned)
        g_source_attach(call->returned, context);
    }
    if (abandoned && result >= 0)
      klass->close(call->port);
    gyrant_log_quiet_thread(nullptr);
    if (abandoned)
      gyrant_log(LOG_INFO, "%s: P%d: the open of the %s device that was left to it has returned%s",
                 "pmd_server_open_device", index, kind_name, result >= 0 ? "; what it opened is closed" : "");
  }).detach();
}

// The device goes while its open runs: the open keeps the port, and closes
// it when it returns. An open that has returned already is closed here.
void PmdDevice::abandon_open()
{
  if (open_call_ == nullptr)
    return;
  std::shared_ptr<OpenCall> call = std::move(open_call_);
  std::lock_guard<std::mutex> lock(call->mutex);
  if (call->done) {
    // Its result waits for the loop, which must never hand it to a device
    // that has gone; the open's thread may hold the call a moment longer.
    g_source_destroy(call->returned);
    if (call->result >= 0)
      PTZ_PORT_GET_CLASS(port_)->close(port_);
    return;
  }
  call->abandoned = true;
  g_atomic_int_set(&call->quiet, 1);
  call->config = port_config_;
  port_config_ = nullptr;
  // Only the kind is named: the port is the open's now.
  gyrant_log(LOG_WARNING,
             "%s: P%d: the open of the %s device has not returned; the port is left to it and closed when it returns",
             "pmd_server_open_device", settings_.index, kind_.name);
}

gboolean PmdDevice::on_open_returned(gpointer user_data)
{
  auto *device = static_cast<PmdDevice *>(user_data);
  std::shared_ptr<OpenCall> call = std::move(device->open_call_);
  gint result = -1;
  int error = 0;
  std::string why;
  {
    std::lock_guard<std::mutex> lock(call->mutex);
    result = call->result;
    error = call->error;
    why = call->why;
  }
  device->finish_open(result, error, why);
  device->apply_held_calls();
  return G_SOURCE_REMOVE;
}

// Whether the node is there, is a terminal or other character device (or
// a socket), and is not held by another program; why not, when it is not.
bool PmdDevice::device_usable(const char *device, std::string *why) const
{
  struct stat st {};
  if (stat(device, &st) != 0) {
    *why = g_strerror(errno);
    return false;
  }
  const char *what = S_ISDIR(st.st_mode)    ? "a folder"
                     : S_ISFIFO(st.st_mode) ? "a FIFO"
                     : S_ISREG(st.st_mode)  ? "a regular file"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                     : S_ISBLK(st.st_mode)  ? "a block device"
                                            : "a character device";
  // A socket (the coax kind's encoder) is judged by its own connect.
  if (kind_.device_is_socket) {
    if (S_ISSOCK(st.st_mode))
      return true;
    *why = std::string("it is not a socket but ") + what;
    return false;
  }
  if (!S_ISCHR(st.st_mode)) {
    *why = std::string("it is not a character device but ") + what;
    return false;
  }
  // The line's lock, tried and given back at once: the port's open takes
  // it for good.
  gyrant::OwnedFd probe(::open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!probe)
    return true; // the port's open says why
  g_autofree gchar *held = nullptr;
  if (!gyrant_tty_lock(probe.get(), &held)) {
    *why = std::string("in use: ") + held;
    return false;
  }
  return true;
}

void PmdDevice::finish_open(gint result, int error, const std::string &why)
{
  if (result < 0) {
    // One line per reason: a retry that fails the same way is no news. After
    // a device failed, whose line said it all, the first reason is taken
    // silently.
    std::string reason = !why.empty() ? why : error != 0 ? g_strerror(error) : "open failed";
    bool first = !outage_logged_;
    if (first || (!outage_reason_.empty() && reason != outage_reason_))
      gyrant_log(LOG_ERR, "%s: P%d: cannot open the %s: %s; retrying until it opens", "pmd_server_open_device",
                 settings_.index, description().c_str(), reason.c_str());
    outage_reason_ = reason;
    outage_logged_ = true;
    schedule_reopen();
    // Whatever waited for this attempt is answered, on every attempt.
    if (on_state_)
      on_state_(false, 0);
    return;
  }
  open_ = true;
  g_clear_handle_id(&settle_timer_, g_source_remove);
  settle_timer_ = g_timeout_add(kSettleMs, on_settled, this);
  update_watch();
  pump_output();
  if (on_state_)
    on_state_(true, 0);
}

// The port sees the last of what came while it was opened, in the order
// config, then lock or unlock.
void PmdDevice::apply_held_calls()
{
  if (held_config_ != nullptr) {
    PTZPortConfig *record = held_config_;
    held_config_ = nullptr;
    configure(record);
  }
  LockCall call = held_lock_call_;
  held_lock_call_ = LockCall::None;
  if (call == LockCall::Lock)
    lock(held_lock_type_);
  else if (call == LockCall::Unlock)
    unlock();
}

// The device stayed open: the outage, if any, is over.
gboolean PmdDevice::on_settled(gpointer user_data)
{
  auto *device = static_cast<PmdDevice *>(user_data);
  device->settle_timer_ = 0;
  if (device->outage_logged_)
    gyrant_log(LOG_INFO, "%s: P%d: the %s is open again", "pmd_server_open_device", device->settings_.index,
               device->description().c_str());
  device->outage_logged_ = false;
  device->outage_reason_.clear();
  device->reopen_delay_ms_ = 0;
  return G_SOURCE_REMOVE;
}

void PmdDevice::schedule_reopen()
{
  reopen_delay_ms_ = next_reopen_delay_ms(reopen_delay_ms_);
  reopen_timer_ = g_timeout_add(reopen_delay_ms_, on_reopen, this);
}

gboolean PmdDevice::on_reopen(gpointer user_data)
{
  auto *device = static_cast<PmdDevice *>(user_data);
  device->reopen_timer_ = 0;
  device->open_device();
  return G_SOURCE_REMOVE;
}

void PmdDevice::close_port()
{
  pmd_watch_clear(&source_);
  condition_ = kNoCondition;
  g_clear_handle_id(&stall_timer_, g_source_remove);
  // A device opened again owes nobody an answer.
  last_writer_ = 0;
  if (open_ && port_ != nullptr)
    PTZ_PORT_GET_CLASS(port_)->close(port_);
  open_ = false;
}

void PmdDevice::failed(const char *what, int error)
{
  if (!outage_logged_)
    gyrant_log(LOG_ERR, "%s: P%d: the %s failed (%s%s%s); closing it and reopening it", "pmd_server_device_failed",
               settings_.index, description().c_str(), what, error != 0 ? ": " : "",
               error != 0 ? g_strerror(error) : "");
  outage_logged_ = true;
  outage_reason_.clear();
  // One that fails before it settled is one more failed open: the wait
  // before the next goes on growing. Any other starts again from the first.
  bool settled = settle_timer_ == 0;
  g_clear_handle_id(&settle_timer_, g_source_remove);
  close_port();
  // Bytes meant for a device that is gone would reach its successor out of
  // context; they are dropped, and the owner says whose they were.
  gsize dropped = discard_queue();
  if (settled)
    reopen_delay_ms_ = 0;
  schedule_reopen();
  if (on_state_)
    on_state_(false, dropped);
  on_room_();
}

gsize PmdDevice::discard_queue(guint sender)
{
  // The records among the bytes are settings for the line, another
  // client's maybe (the next holder's); they are applied, in order, once
  // nothing queued before them is left.
  gsize dropped = 0;
  std::deque<Chunk> kept;
  for (Chunk &chunk : queue_) {
    bool drop = !chunk.config && (sender == kAllSenders || chunk.sender == sender);
    if (drop) {
      dropped += chunk.bytes.size() - chunk.written;
      continue;
    }
    if (chunk.config && kept.empty()) {
      apply_config(chunk.config.release());
      continue;
    }
    kept.push_back(std::move(chunk));
  }
  queue_.swap(kept);
  queued_bytes_ -= dropped;
  if (queue_.empty()) {
    g_clear_handle_id(&gap_timer_, g_source_remove);
    g_clear_handle_id(&stall_timer_, g_source_remove);
  }
  update_watch();
  return dropped;
}

// ------------------------------------------------------------------------
// Calls for the port

void PmdDevice::configure(PTZPortConfig *record)
{
  if (opening()) {
    ptz_port_config_deallocate(held_config_);
    held_config_ = record;
    return;
  }
  if (!queue_.empty()) {
    Chunk chunk;
    chunk.config.reset(record);
    queue_.push_back(std::move(chunk));
    return;
  }
  apply_config(record);
}

void PmdDevice::apply_config(PTZPortConfig *record)
{
  PTZ_PORT_GET_CLASS(port_)->config(port_, record);
  ptz_port_config_deallocate(port_config_);
  port_config_ = record;
}

void PmdDevice::lock(guint lock_type)
{
  if (opening()) {
    held_lock_call_ = LockCall::Lock;
    held_lock_type_ = lock_type;
    return;
  }
  PTZ_PORT_GET_CLASS(port_)->lock(port_, lock_type, nullptr, 0, nullptr);
}

void PmdDevice::unlock()
{
  if (opening()) {
    held_lock_call_ = LockCall::Unlock;
    return;
  }
  PTZ_PORT_GET_CLASS(port_)->unlock(port_);
}

// ------------------------------------------------------------------------
// Moving bytes

void PmdDevice::update_watch()
{
  PmdPortWatch watch = open_ ? pmd_port_watch(kind_, port_) : PmdPortWatch{};
  if (!open_ || watch.fd < 0) {
    pmd_watch_clear(&source_);
    condition_ = kNoCondition;
    return;
  }
  GIOCondition wanted = watch.input | watch.hang_up;
  bool gap_pending = g_get_monotonic_time() < next_write_at_us_;
  if (!queue_.empty() && !gap_pending)
    wanted = wanted | G_IO_OUT;
  if (source_ != PmdWatchId::none && wanted == condition_)
    return;
  condition_ = wanted;
  pmd_watch_update(&source_, watch.fd, wanted, on_io, this);
}

gboolean PmdDevice::on_io(gint, GIOCondition condition, gpointer user_data)
{
  auto *device = static_cast<PmdDevice *>(user_data);
  PmdPortWatch watch = pmd_port_watch(device->kind_, device->port_);
  if (condition & G_IO_OUT)
    device->pump_output();
  if (device->open_ && (condition & (watch.input | watch.hang_up)))
    device->read_input(watch, (condition & watch.hang_up) != 0);
  if (device->open_ && (condition & watch.hang_up))
    device->failed("hang-up", 0);
  return G_SOURCE_CONTINUE;
}

// A descriptor watched for G_IO_IN is watched level-triggered: a read that
// leaves room in the buffer took all there was, and more wakes the loop
// again, so no read is spent on EAGAIN. Another watch (an interrupt line's
// G_IO_PRI) reports a change once, and after a hang-up the read that fails
// names the cause: those read on until nothing more comes.
void PmdDevice::read_input(const PmdPortWatch &watch, bool hung_up)
{
  PTZPortClass *klass = PTZ_PORT_GET_CLASS(port_);
  const bool until_empty = hung_up || watch.input != G_IO_IN;
  for (int round = 0; round < kReadsPerWakeup && open_; round++) {
    guint8 buffer[kReadSize];
    errno = 0;
    gint count = klass->read(port_, buffer, sizeof(buffer), nullptr, 0);
    int error = errno;
    if (count < 0) {
      // Without an error the read saw the end of the stream: a hang-up.
      failed(error != 0 ? "read failed" : "hang-up", error);
      return;
    }
    if (count == 0)
      return;
    pmd_trace_bytes(settings_.index, "device", "in", buffer, static_cast<gsize>(count));
    on_input_(buffer, static_cast<gsize>(count));
    if (!until_empty && static_cast<gsize>(count) < sizeof(buffer))
      return;
  }
}

// What the device sent before the bytes of another sender go out answers
// the sender before; it is read now, so that it is handed on as that
// sender's, not as the answer to bytes it came before.
void PmdDevice::take_input_before()
{
  PmdPortWatch watch = pmd_port_watch(kind_, port_);
  if (watch.fd < 0 || watch.input == 0)
    return;
  // GLib's conditions are poll's event bits.
  struct pollfd entry = {watch.fd, static_cast<short>(watch.input), 0};
  if (poll(&entry, 1, 0) == 1 && (entry.revents & watch.input) != 0)
    read_input(watch, false);
}

bool PmdDevice::holds_bytes_of(guint sender) const
{
  return std::any_of(queue_.begin(), queue_.end(), [sender](const Chunk &chunk) {
    return !chunk.config && chunk.sender == sender && chunk.written < chunk.bytes.size();
  });
}

// Runs while bytes wait and the device has taken none of them since it was
// armed; any byte taken starts the time anew.
void PmdDevice::watch_for_stall(bool stalled)
{
  if (!stalled) {
    g_clear_handle_id(&stall_timer_, g_source_remove);
    return;
  }
  if (stall_timer_ == 0 && settings_.device_stall_timeout_ms > 0)
    stall_timer_ = g_timeout_add(settings_.device_stall_timeout_ms, on_stall, this);
}

gboolean PmdDevice::on_stall(gpointer user_data)
{
  auto *device = static_cast<PmdDevice *>(user_data);
  device->stall_timer_ = 0;
  if (device->open_ && !device->queue_.empty()) {
    g_autofree gchar *what = g_strdup_printf("took no byte for %u ms", device->settings_.device_stall_timeout_ms);
    device->failed(what, 0);
  }
  return G_SOURCE_REMOVE;
}

gboolean PmdDevice::queue(const guint8 *bytes, gsize length, guint gap_after_ms, guint sender)
{
  if (!open_)
    return FALSE;
  if (length == 0)
    return TRUE;
  Chunk chunk;
  chunk.bytes.assign(bytes, bytes + length);
  chunk.gap_after_ms = gap_after_ms;
  chunk.sender = sender;
  queue_.push_back(std::move(chunk));
  queued_bytes_ += length;
  pump_output();
  return TRUE;
}

// Writes queued chunks one after the other; a chunk's gap must pass after it
// was written before the next one starts. Waiting is a timer, never a sleep.
void PmdDevice::pump_output()
{
  PTZPortClass *klass = PTZ_PORT_GET_CLASS(port_);
  bool input_taken = false;
  while (open_ && !queue_.empty()) {
    if (queue_.front().config) {
      apply_config(queue_.front().config.release());
      queue_.pop_front();
      continue;
    }
    gint64 now = g_get_monotonic_time();
    if (now < next_write_at_us_) {
      if (gap_timer_ == 0) {
        guint wait_ms = static_cast<guint>((next_write_at_us_ - now + 999) / 1000);
        gap_timer_ = g_timeout_add(wait_ms, on_gap_elapsed, this);
      }
      break;
    }
    // Handing the device's bytes on may end their receiver and change the
    // queue: the loop looks at it again.
    if (queue_.front().sender != last_writer_ && !input_taken) {
      input_taken = true;
      take_input_before();
      continue;
    }
    Chunk &chunk = queue_.front();
    const guint8 *start = chunk.bytes.data() + chunk.written;
    guint pending = static_cast<guint>(chunk.bytes.size() - chunk.written);
    errno = 0;
    gint count = klass->write(port_, start, pending, nullptr, 0);
    int error = errno;
    // A port that passes the write system call's result on (coax) says
    // "no room now" as -1 with EAGAIN: wait for G_IO_OUT as after a 0.
    if (count < 0 && (error == EAGAIN || error == EWOULDBLOCK))
      count = 0;
    if (count < 0) {
      failed("write failed", error);
      return;
    }
    if (count == 0) {
      watch_for_stall(true);
      break;
    }
    gsize written = MIN(static_cast<gsize>(count), static_cast<gsize>(pending));
    pmd_trace_bytes(settings_.index, "device", "out", start, written);
    watch_for_stall(false);
    last_writer_ = chunk.sender;
    chunk.written += written;
    queued_bytes_ -= written;
    if (chunk.written < chunk.bytes.size())
      continue;
    if (chunk.gap_after_ms > 0)
      next_write_at_us_ = g_get_monotonic_time() + static_cast<gint64>(chunk.gap_after_ms) * 1000;
    queue_.pop_front();
  }
  if (queue_.empty())
    watch_for_stall(false);
  update_watch();
  on_room_();
}

gboolean PmdDevice::on_gap_elapsed(gpointer user_data)
{
  auto *device = static_cast<PmdDevice *>(user_data);
  device->gap_timer_ = 0;
  device->pump_output();
  return G_SOURCE_REMOVE;
}
