// The monitor socket of one port-manager index and the monitors connected
// to it (the records: pmd-monitor-wire.h). The server tells it each event;
// with no monitor connected that costs one test. A monitor is written only
// with non-blocking sends into its own bounded queue, so a monitor that
// does not read loses records and is never waited for.
#pragma once

#include <glib.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pmd-listener.h"
#include "pmd-monitor-wire.h"
#include "pmd-watch.h"

class PmdMonitor {
public:
  // What a new monitor is told first: who holds the lock, and so on.
  struct Hello {
    guint holder = 0;
    guint lock_type = 0;
    gsize waiters = 0;
    std::string description;
  };
  using HelloSource = std::function<Hello()>;

  // Bytes queued for one monitor; what does not fit is lost.
  static constexpr gsize kQueueCapacity = 64 * 1024;

  PmdMonitor(gint index, HelloSource hello);
  ~PmdMonitor();
  PmdMonitor(const PmdMonitor &) = delete;
  PmdMonitor &operator=(const PmdMonitor &) = delete;

  // Binds the monitor socket (mode 0660, group as the index's socket).
  // FALSE (logged) when it cannot; the index is served without a monitor.
  gboolean start(const char *group);

  bool watched() const
  {
    return !watchers_.empty();
  }
  void bytes(PmdMonitorKind kind, guint client, const guint8 *data, gsize length);
  void lock_event(PmdMonitorKind kind, guint client, guint lock_type);

private:
  struct Watcher {
    PmdMonitor *monitor = nullptr;
    guint id = 0;
    gint fd = -1;
    std::vector<guint8> queue;
    gsize sent = 0;
    PmdWatchId source = PmdWatchId::none;
    GIOCondition condition = static_cast<GIOCondition>(0);
    guint64 lost_bytes = 0;
    guint32 lost_records = 0;
    bool logged = true; // its lines are logged (see kPmdConnectionsLogged)
  };

  static gboolean on_listener_ready(gint fd, GIOCondition condition, gpointer user_data);
  static gboolean on_watcher_io(gint fd, GIOCondition condition, gpointer user_data);
  void accept_watchers();
  void record(const PmdMonitorRecord &header, const guint8 *payload, gsize length, guint64 data_bytes);
  bool append(Watcher *watcher, const PmdMonitorRecord &header, const guint8 *payload, gsize length);
  void append_lost_if_room(Watcher *watcher);
  // FALSE when the watcher is gone.
  bool flush(Watcher *watcher);
  void update_watch(Watcher *watcher);
  void drop(Watcher *watcher, const char *reason);

  gint index_;
  HelloSource hello_;
  PmdListener listener_;
  PmdWatchId listener_source_ = PmdWatchId::none;
  std::map<guint, std::unique_ptr<Watcher>> watchers_;
  guint next_id_ = 1;
};
