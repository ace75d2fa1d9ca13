#include "pmd-watch.h"

#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstring>
#include <unordered_map>

namespace {

// Events taken from the set per wait; more ready descriptors stay ready
// (the set is level-triggered) for the next pass of the loop.
constexpr int kBatch = 64;

// The context's wake-up in the set; watches count from 1.
constexpr guint64 kWakeUpTag = 0;

constexpr guint bit(int value)
{
  return static_cast<guint>(value);
}
static_assert(bit(EPOLLIN) == bit(G_IO_IN) && bit(EPOLLPRI) == bit(G_IO_PRI) && bit(EPOLLOUT) == bit(G_IO_OUT) &&
                  bit(EPOLLERR) == bit(G_IO_ERR) && bit(EPOLLHUP) == bit(G_IO_HUP),
              "epoll's event bits are poll's, as GIOCondition's are");
constexpr guint kConditions = bit(G_IO_IN) | bit(G_IO_PRI) | bit(G_IO_OUT) | bit(G_IO_ERR) | bit(G_IO_HUP);

struct Watch {
  gint fd;
  GIOCondition condition;
  GUnixFDSourceFunc function;
  gpointer data;
  // The watch's own GLib source when epoll would not take the descriptor.
  GSource *fallback;
};

struct Set {
  int epfd = -1;
  bool failed = false; // no epoll set could be made: every watch falls back
  GSource *source = nullptr;
  std::unordered_map<guint, Watch> watches;
  guint next_id = 1;

  bool init_done = false;
  int wake_up_fd = -1; // the context's wake-up, in the set once the loop waits there

  // What the loop's last wait in the set found, for the dispatch after it.
  epoll_event ready[kBatch] = {};
  int ready_count = 0;
  bool ready_pending = false;

  PmdWatchStats stats;
};

// Lives as long as the process: the default main context does too.
Set &set()
{
  static Set *instance = new Set;
  return *instance;
}

void run_watch(guint id, guint events);

gboolean dispatch_set(GSource *, GSourceFunc, gpointer)
{
  Set &watches = set();
  epoll_event ready[kBatch];
  int count;
  if (watches.ready_pending) {
    count = watches.ready_count;
    std::memcpy(ready, watches.ready, sizeof(epoll_event) * static_cast<size_t>(count));
    watches.ready_pending = false;
  } else {
    count = epoll_wait(watches.epfd, ready, kBatch, 0);
  }
  for (int i = 0; i < count; i++)
    if (ready[i].data.u64 != kWakeUpTag)
      run_watch(static_cast<guint>(ready[i].data.u64), ready[i].events);
  return G_SOURCE_CONTINUE;
}

GSourceFuncs set_funcs = {nullptr, nullptr, dispatch_set, nullptr, nullptr, nullptr};

bool ensure_set()
{
  Set &watches = set();
  if (watches.epfd >= 0)
    return true;
  if (watches.failed)
    return false;
  watches.epfd = epoll_create1(EPOLL_CLOEXEC);
  if (watches.epfd < 0) {
    watches.failed = true;
    g_warning("no epoll set (%s): every descriptor is polled on its own", g_strerror(errno));
    return false;
  }
  watches.source = g_source_new(&set_funcs, sizeof(GSource));
  g_source_set_name(watches.source, "descriptor watches");
  // A blocked source leaves the poll set and comes back after its
  // dispatch, each time waking the context: system calls on every pass.
  g_source_set_can_recurse(watches.source, TRUE);
  g_source_add_unix_fd(watches.source, watches.epfd, G_IO_IN);
  g_source_attach(watches.source, nullptr);
  return true;
}

bool set_control(int operation, guint id, gint fd, GIOCondition condition)
{
  epoll_event event = {};
  event.events = bit(condition) & kConditions;
  event.data.u64 = id;
  return epoll_ctl(set().epfd, operation, fd, &event) == 0;
}

gboolean on_fallback(gint, GIOCondition condition, gpointer id)
{
  run_watch(GPOINTER_TO_UINT(id), condition);
  // A watch ended by its callback has destroyed this source already.
  return G_SOURCE_CONTINUE;
}

GSource *fallback_source(guint id, gint fd, GIOCondition condition)
{
  GSource *source = g_unix_fd_source_new(fd, condition);
  g_source_set_can_recurse(source, TRUE);
  g_source_set_callback(source, G_SOURCE_FUNC(on_fallback), GUINT_TO_POINTER(id), nullptr);
  g_source_attach(source, nullptr);
  return source;
}

void drop_fallback(Watch *watch)
{
  g_source_destroy(watch->fallback);
  g_clear_pointer(&watch->fallback, g_source_unref);
}

// Puts the watch in the set, or on a source of its own when the set will
// not take the descriptor: one without poll support (EPERM), one the set
// holds already (EEXIST).
void place(guint id, Watch *watch)
{
  if (ensure_set() && set_control(EPOLL_CTL_ADD, id, watch->fd, watch->condition))
    return;
  watch->fallback = fallback_source(id, watch->fd, watch->condition);
}

void run_watch(guint id, guint events)
{
  Set &watches = set();
  auto found = watches.watches.find(id);
  if (found == watches.watches.end())
    return;
  // A copy: the callback may change or end any watch.
  const Watch watch = found->second;
  // Against what is watched now: the watch may have changed since the wait.
  auto came = static_cast<GIOCondition>(events & (bit(watch.condition) | bit(G_IO_ERR) | bit(G_IO_HUP)) & kConditions);
  if (came == 0)
    return;
  if (!watch.function(watch.fd, came, watch.data)) {
    auto ended = static_cast<PmdWatchId>(id);
    pmd_watch_clear(&ended);
  }
}

// The main context's poll while the set and the wake-up are all that the
// loop polls: the wait happens in the set, which holds the wake-up too.
gint poll_through_set(GPollFD *fds, guint count, gint timeout_ms)
{
  Set &watches = set();
  watches.ready_pending = false;
  GPollFD *wake_up = nullptr;
  GPollFD *in_set = nullptr;
  if (count == 2)
    for (guint i = 0; i < count; i++) {
      if (fds[i].fd == watches.wake_up_fd && (fds[i].events & G_IO_IN))
        wake_up = &fds[i];
      else if (fds[i].fd == watches.epfd && watches.epfd >= 0)
        in_set = &fds[i];
    }
  if (wake_up == nullptr || in_set == nullptr) {
    watches.stats.loop_polls++;
    return g_poll(fds, count, timeout_ms);
  }
  watches.stats.set_waits++;
  wake_up->revents = 0;
  in_set->revents = 0;
  int got = epoll_wait(watches.epfd, watches.ready, kBatch, timeout_ms);
  if (got < 0)
    return -1;
  for (int i = 0; i < got; i++) {
    if (watches.ready[i].data.u64 == kWakeUpTag)
      wake_up->revents = G_IO_IN;
    else
      in_set->revents = G_IO_IN;
  }
  watches.ready_count = got;
  watches.ready_pending = in_set->revents != 0;
  return (wake_up->revents != 0 ? 1 : 0) + (in_set->revents != 0 ? 1 : 0);
}

} // namespace

gboolean pmd_watch_init(void)
{
  Set &watches = set();
  if (watches.init_done)
    return watches.wake_up_fd >= 0;
  watches.init_done = true;
  GMainContext *context = g_main_context_default();
  if (!g_main_context_acquire(context))
    return FALSE;
  // Before any source, the context polls its wake-up alone: that one
  // record is it.
  gint max_priority = G_MAXINT;
  g_main_context_prepare(context, &max_priority);
  GPollFD records[4];
  gint timeout_ms = 0;
  gint count = g_main_context_query(context, G_MAXINT, &timeout_ms, records, G_N_ELEMENTS(records));
  g_main_context_check(context, G_MAXINT, records, MIN(count, static_cast<gint>(G_N_ELEMENTS(records))));
  if (count == 1 && (records[0].events & G_IO_IN) && ensure_set()) {
    epoll_event event = {};
    event.events = EPOLLIN;
    event.data.u64 = kWakeUpTag;
    if (epoll_ctl(watches.epfd, EPOLL_CTL_ADD, records[0].fd, &event) == 0) {
      watches.wake_up_fd = records[0].fd;
      g_main_context_set_poll_func(context, poll_through_set);
    }
  }
  g_main_context_release(context);
  return watches.wake_up_fd >= 0;
}

PmdWatchId pmd_watch_fd(gint fd, GIOCondition condition, GUnixFDSourceFunc function, gpointer data)
{
  Set &watches = set();
  guint id = watches.next_id++;
  if (watches.next_id == 0)
    watches.next_id = 1;
  Watch watch = {fd, condition, function, data, nullptr};
  place(id, &watch);
  watches.watches.emplace(id, watch);
  return static_cast<PmdWatchId>(id);
}

void pmd_watch_update(PmdWatchId *id, gint fd, GIOCondition condition, GUnixFDSourceFunc function, gpointer data)
{
  Set &watches = set();
  auto found = *id != PmdWatchId::none ? watches.watches.find(static_cast<guint>(*id)) : watches.watches.end();
  if (found == watches.watches.end() || found->second.fd != fd) {
    pmd_watch_clear(id);
    *id = pmd_watch_fd(fd, condition, function, data);
    return;
  }
  Watch &watch = found->second;
  watch.function = function;
  watch.data = data;
  if (watch.condition == condition)
    return;
  watch.condition = condition;
  guint key = static_cast<guint>(*id);
  if (watch.fallback != nullptr)
    drop_fallback(&watch);
  else if (set_control(EPOLL_CTL_MOD, key, fd, condition))
    return;
  place(key, &watch);
}

void pmd_watch_clear(PmdWatchId *id)
{
  if (*id == PmdWatchId::none)
    return;
  guint key = static_cast<guint>(*id);
  *id = PmdWatchId::none;
  Set &watches = set();
  auto found = watches.watches.find(key);
  if (found == watches.watches.end())
    return;
  if (found->second.fallback != nullptr)
    drop_fallback(&found->second);
  else
    set_control(EPOLL_CTL_DEL, key, found->second.fd, found->second.condition);
  watches.watches.erase(found);
}

PmdWatchStats pmd_watch_stats(void)
{
  Set &watches = set();
  PmdWatchStats stats = watches.stats;
  stats.fallbacks = 0;
  for (const auto &[id, watch] : watches.watches)
    if (watch.fallback != nullptr)
      stats.fallbacks++;
  return stats;
}
