#include "pmd-monitor.h"

#include <gyrant-log.h>
#include <gyrant-sysroot.h>

#include <glib-unix.h>

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "pmd-kinds.h"

namespace {

// The lost record: its 4-byte payload counts the records dropped.
constexpr gsize kLostRecordSize = kPmdMonitorHeaderSize + 4;

// Why a monitor's connection ended, for its drop line: a monitor that closed
// while records were on their way ends as one that closed, not as a fault.
const char *end_reason(int error)
{
  if (error == 0 || error == EPIPE || error == ECONNRESET)
    return "disconnected";
  return g_strerror(error);
}

} // namespace

PmdMonitor::PmdMonitor(gint index, HelloSource hello) : index_(index), hello_(std::move(hello)) {}

PmdMonitor::~PmdMonitor()
{
  // The socket goes first: a monitor told of the end that connects again
  // reaches the index's next socket, or none, never this one's backlog.
  pmd_watch_clear(&listener_source_);
  pmd_listener_close(&listener_);
  PmdMonitorRecord ending;
  ending.kind = PmdMonitorKind::Ending;
  ending.time_us = g_get_real_time();
  for (auto &entry : watchers_) {
    Watcher *watcher = entry.second.get();
    append_lost_if_room(watcher);
    if (watcher->lost_records == 0 && append(watcher, ending, nullptr, 0))
      flush_quietly(watcher);
    pmd_watch_clear(&watcher->source);
    watcher->fd.reset();
  }
  watchers_.clear();
}

gboolean PmdMonitor::start(const char *group)
{
  g_autofree gchar *base = gyrant_sysroot_path(GYRANT_PATH_PORTMANAGER_MONITOR);
  g_autofree gchar *path = g_strdup_printf("%s%d", base, index_);
  if (!pmd_listener_open(path, group, &listener_)) {
    gyrant_log(LOG_WARNING, "%s: P%d: served without a monitor", "pmd_monitor_start", index_);
    return FALSE;
  }
  listener_source_ = pmd_watch_fd(listener_.fd.get(), G_IO_IN, on_listener_ready, this);
  return TRUE;
}

gboolean PmdMonitor::on_listener_ready(gint, GIOCondition, gpointer user_data)
{
  static_cast<PmdMonitor *>(user_data)->accept_watchers();
  return G_SOURCE_CONTINUE;
}

PmdMonitorRecord PmdMonitor::hello_record(std::vector<guint8> *payload, std::optional<guint32> full) const
{
  Hello hello = hello_();
  PmdHello fields;
  fields.index = static_cast<guint32>(index_);
  if (const PmdPortSettings *settings = hello.settings) {
    fields.kind = pmd_port_kind_name(settings->kind);
    pmd_port_hello_fields(*settings, &fields);
  }
  fields.device_name = hello.device_name;
  fields.device_open = hello.device_open;
  fields.full = full;
  *payload = pmd_monitor_wire::encode_hello(fields);

  PmdMonitorRecord header;
  header.kind = PmdMonitorKind::Hello;
  header.lock_type = static_cast<guint8>(hello.lock_type);
  header.client = hello.holder;
  header.time_us = g_get_real_time();
  header.count = static_cast<guint32>(hello.waiters);
  return header;
}

void PmdMonitor::accept_watchers()
{
  pmd_listener_accept_batch(&listener_, [this](gyrant::OwnedFd fd, bool logged) {
    // Read-only: a monitor's writes fail from now on, and no input wakes
    // the loop.
    shutdown(fd.get(), SHUT_RD);
    pid_t pid = 0;
    uid_t uid = 0;
    pmd_peer_credentials(fd.get(), &pid, &uid);
    std::vector<guint8> payload;
    if (watchers_.size() >= kPmdMonitorMaxWatchers) {
      if (logged)
        gyrant_log(LOG_WARNING, "%s: P%d: %u monitors connected already; refusing pid %d uid %d after the hello",
                   "pmd_monitor_accept", index_, kPmdMonitorMaxWatchers, static_cast<int>(pid), static_cast<int>(uid));
      // The hello of a fresh connection fits its socket's buffer.
      std::vector<guint8> bytes;
      PmdMonitorRecord header = hello_record(&payload, static_cast<guint32>(watchers_.size()));
      pmd_monitor_wire::encode(header, payload.data(), payload.size(), &bytes);
      if (send(fd.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && logged)
        gyrant_log(LOG_INFO, "%s: P%d: the hello of a refused monitor was not sent: %s", "pmd_monitor_accept", index_,
                   g_strerror(errno));
      return;
    }
    auto watcher = std::make_unique<Watcher>();
    watcher->monitor = this;
    watcher->id = next_id_++;
    watcher->fd = std::move(fd);
    watcher->logged = logged;
    Watcher *raw = watcher.get();
    watchers_[raw->id] = std::move(watcher);
    if (logged)
      gyrant_log(LOG_INFO, "%s: P%d monitor %u connected: pid %d uid %d", "pmd_monitor_accept", index_, raw->id,
                 static_cast<int>(pid), static_cast<int>(uid));

    PmdMonitorRecord header = hello_record(&payload, std::nullopt);
    append(raw, header, payload.data(), payload.size());
    if (flush(raw))
      update_watch(raw);
  });
}

void PmdMonitor::bytes(PmdMonitorKind kind, guint client, const guint8 *data, gsize length)
{
  if (watchers_.empty() || length == 0)
    return;
  PmdMonitorRecord header;
  header.kind = kind;
  header.client = client;
  header.time_us = g_get_real_time();
  // A record carries at most kPmdMonitorMaxPayload bytes; more are split.
  for (gsize offset = 0; offset < length; offset += kPmdMonitorMaxPayload) {
    gsize count = MIN(kPmdMonitorMaxPayload, length - offset);
    record(header, data + offset, count, count);
  }
}

void PmdMonitor::lock_event(PmdMonitorKind kind, guint client, guint lock_type)
{
  if (watchers_.empty())
    return;
  PmdMonitorRecord header;
  header.kind = kind;
  header.client = client;
  header.lock_type = static_cast<guint8>(lock_type);
  header.time_us = g_get_real_time();
  record(header, nullptr, 0, 0);
}

void PmdMonitor::record(const PmdMonitorRecord &header, const guint8 *payload, gsize length, guint64 data_bytes)
{
  std::vector<guint> ids;
  for (const auto &entry : watchers_)
    ids.push_back(entry.first);
  for (guint id : ids) {
    auto found = watchers_.find(id);
    if (found == watchers_.end())
      continue;
    Watcher *watcher = found->second.get();
    append_lost_if_room(watcher);
    // Once something is lost, nothing more is queued before the lost record
    // went in, so that the record tells exactly where the gap is.
    if (watcher->lost_records > 0 || !append(watcher, header, payload, length)) {
      watcher->lost_records++;
      watcher->lost_bytes += data_bytes;
      continue;
    }
    if (flush(watcher))
      update_watch(watcher);
  }
}

bool PmdMonitor::append(Watcher *watcher, const PmdMonitorRecord &header, const guint8 *payload, gsize length)
{
  gsize pending = watcher->queue.size() - watcher->sent;
  if (pending + pmd_monitor_wire::encoded_size(length) > kQueueCapacity)
    return false;
  if (watcher->sent > 0) {
    watcher->queue.erase(watcher->queue.begin(), watcher->queue.begin() + static_cast<std::ptrdiff_t>(watcher->sent));
    watcher->sent = 0;
  }
  pmd_monitor_wire::encode(header, payload, length, &watcher->queue);
  return true;
}

void PmdMonitor::append_lost_if_room(Watcher *watcher)
{
  if (watcher->lost_records == 0)
    return;
  gsize pending = watcher->queue.size() - watcher->sent;
  if (pending + kLostRecordSize > kQueueCapacity)
    return;
  PmdMonitorRecord header;
  header.kind = PmdMonitorKind::Lost;
  header.time_us = g_get_real_time();
  header.count = static_cast<guint32>(MIN(watcher->lost_bytes, G_MAXUINT32));
  std::vector<guint8> records;
  pmd_monitor_wire::put_be(&records, watcher->lost_records, 4);
  append(watcher, header, records.data(), records.size());
  watcher->lost_records = 0;
  watcher->lost_bytes = 0;
}

bool PmdMonitor::flush(Watcher *watcher)
{
  while (watcher->sent < watcher->queue.size()) {
    ssize_t count = send(watcher->fd.get(), watcher->queue.data() + watcher->sent,
                         watcher->queue.size() - watcher->sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (count > 0) {
      watcher->sent += static_cast<gsize>(count);
      continue;
    }
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
      return true;
    drop(watcher, count < 0 ? end_reason(errno) : "nothing written");
    return false;
  }
  watcher->queue.clear();
  watcher->sent = 0;
  return true;
}

void PmdMonitor::flush_quietly(Watcher *watcher)
{
  while (watcher->sent < watcher->queue.size()) {
    ssize_t count = send(watcher->fd.get(), watcher->queue.data() + watcher->sent,
                         watcher->queue.size() - watcher->sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (count <= 0)
      return;
    watcher->sent += static_cast<gsize>(count);
  }
}

// With its reading side shut down, a monitor's socket polls readable for
// good; only its hang-up (the monitor closed) and errors are watched.
gboolean PmdMonitor::on_watcher_io(gint, GIOCondition condition, gpointer user_data)
{
  auto *watcher = static_cast<Watcher *>(user_data);
  PmdMonitor *monitor = watcher->monitor;
  if (condition & (G_IO_HUP | G_IO_ERR)) {
    int error = 0;
    socklen_t size = sizeof error;
    if (!(condition & G_IO_ERR) || getsockopt(watcher->fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
      error = 0;
    monitor->drop(watcher, end_reason(error));
    return G_SOURCE_REMOVE;
  }
  if (condition & G_IO_OUT) {
    if (!monitor->flush(watcher))
      return G_SOURCE_REMOVE;
    monitor->append_lost_if_room(watcher);
    if (!monitor->flush(watcher))
      return G_SOURCE_REMOVE;
  }
  monitor->update_watch(watcher);
  return G_SOURCE_CONTINUE;
}

void PmdMonitor::update_watch(Watcher *watcher)
{
  GIOCondition wanted = G_IO_HUP | G_IO_ERR;
  if (watcher->sent < watcher->queue.size() || watcher->lost_records > 0)
    wanted = wanted | G_IO_OUT;
  if (wanted == watcher->condition && watcher->source != PmdWatchId::none)
    return;
  watcher->condition = wanted;
  pmd_watch_update(&watcher->source, watcher->fd.get(), wanted, on_watcher_io, watcher);
}

void PmdMonitor::drop(Watcher *watcher, const char *reason)
{
  if (watcher->logged)
    gyrant_log(LOG_INFO, "%s: P%d monitor %u: %s", "pmd_monitor_drop", index_, watcher->id, reason);
  // A watch may end from its own callback; the callback's G_SOURCE_REMOVE
  // after that finds nothing more to end.
  pmd_watch_clear(&watcher->source);
  watcher->fd.reset();
  watchers_.erase(watcher->id);
}
