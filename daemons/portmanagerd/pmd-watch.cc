#include "pmd-watch.h"

#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <unordered_map>

namespace {

// Events taken from the set per dispatch; more ready descriptors stay
// ready (the set is level-triggered) for the next pass of the loop.
constexpr int kBatch = 64;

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

gboolean dispatch_set(GSource *source, GSourceFunc, gpointer);
GSourceFuncs set_funcs = {nullptr, nullptr, dispatch_set, nullptr, nullptr, nullptr};

} // namespace

struct PmdWatchSet::State {
  GMainContext *context = nullptr;
  int epfd = -1;
  bool failed = false; // no epoll set could be made: every watch falls back
  GSource *source = nullptr;
  std::unordered_map<guint, Watch> watches;
  guint next_id = 1;

  bool ensure_set();
  bool set_control(int operation, guint id, gint fd, GIOCondition condition);
  GSource *fallback_source(guint id, gint fd, GIOCondition condition);
  void drop_fallback(Watch *watch);
  void place(guint id, Watch *watch);
  void run_watch(guint id, guint events);
  void dispatch();
  void clear(PmdWatchId *id);
};

namespace {

// The set's source: the set's descriptor, polled by the context.
struct SetSource {
  GSource base;
  PmdWatchSet::State *state;
};

gboolean dispatch_set(GSource *source, GSourceFunc, gpointer)
{
  reinterpret_cast<SetSource *>(source)->state->dispatch();
  return G_SOURCE_CONTINUE;
}

// A fallback source's data: its set and its watch.
struct FallbackData {
  PmdWatchSet::State *state;
  guint id;
};

gboolean on_fallback(gint, GIOCondition condition, gpointer data)
{
  auto *fallback = static_cast<FallbackData *>(data);
  fallback->state->run_watch(fallback->id, condition);
  // A watch ended by its callback has destroyed this source already.
  return G_SOURCE_CONTINUE;
}

} // namespace

bool PmdWatchSet::State::ensure_set()
{
  if (epfd >= 0)
    return true;
  if (failed)
    return false;
  epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) {
    failed = true;
    g_warning("no epoll set (%s): every descriptor is polled on its own", g_strerror(errno));
    return false;
  }
  source = g_source_new(&set_funcs, sizeof(SetSource));
  reinterpret_cast<SetSource *>(source)->state = this;
  g_source_set_name(source, "descriptor watches");
  // A source that cannot recurse is blocked, out of the poll, for each of
  // its dispatches, and the loop pays for taking it out and putting it
  // back. A recursive dispatch is sound here: it takes what is ready then,
  // and each watch runs against what it watches at that time.
  g_source_set_can_recurse(source, TRUE);
  g_source_add_unix_fd(source, epfd, G_IO_IN);
  g_source_attach(source, context);
  return true;
}

bool PmdWatchSet::State::set_control(int operation, guint id, gint fd, GIOCondition condition)
{
  epoll_event event = {};
  event.events = bit(condition) & kConditions;
  event.data.u64 = id;
  return epoll_ctl(epfd, operation, fd, &event) == 0;
}

GSource *PmdWatchSet::State::fallback_source(guint id, gint fd, GIOCondition condition)
{
  GSource *fallback = g_unix_fd_source_new(fd, condition);
  g_source_set_can_recurse(fallback, TRUE);
  g_source_set_callback(fallback, G_SOURCE_FUNC(on_fallback), new FallbackData{this, id},
                        [](gpointer data) { delete static_cast<FallbackData *>(data); });
  g_source_attach(fallback, context);
  return fallback;
}

void PmdWatchSet::State::drop_fallback(Watch *watch)
{
  g_source_destroy(watch->fallback);
  g_clear_pointer(&watch->fallback, g_source_unref);
}

// Puts the watch in the set, or on a source of its own when the set will
// not take the descriptor: one without poll support (EPERM), one the set
// holds already (EEXIST).
void PmdWatchSet::State::place(guint id, Watch *watch)
{
  if (ensure_set() && set_control(EPOLL_CTL_ADD, id, watch->fd, watch->condition))
    return;
  watch->fallback = fallback_source(id, watch->fd, watch->condition);
}

void PmdWatchSet::State::run_watch(guint id, guint events)
{
  auto found = watches.find(id);
  if (found == watches.end())
    return;
  // A copy: the callback may change or end any watch.
  const Watch watch = found->second;
  // Against what is watched now: the watch may have changed since the wait.
  auto came = static_cast<GIOCondition>(events & (bit(watch.condition) | bit(G_IO_ERR) | bit(G_IO_HUP)) & kConditions);
  if (came == 0)
    return;
  if (!watch.function(watch.fd, came, watch.data)) {
    auto ended = static_cast<PmdWatchId>(id);
    clear(&ended);
  }
}

void PmdWatchSet::State::dispatch()
{
  epoll_event ready[kBatch];
  int count = epoll_wait(epfd, ready, kBatch, 0);
  for (int i = 0; i < count; i++)
    run_watch(static_cast<guint>(ready[i].data.u64), ready[i].events);
}

void PmdWatchSet::State::clear(PmdWatchId *id)
{
  if (*id == PmdWatchId::none)
    return;
  guint key = static_cast<guint>(*id);
  *id = PmdWatchId::none;
  auto found = watches.find(key);
  if (found == watches.end())
    return;
  if (found->second.fallback != nullptr)
    drop_fallback(&found->second);
  else
    set_control(EPOLL_CTL_DEL, key, found->second.fd, found->second.condition);
  watches.erase(found);
}

PmdWatchSet::PmdWatchSet(GMainContext *context) : state_(std::make_unique<State>())
{
  state_->context = context;
}

PmdWatchSet::~PmdWatchSet()
{
  State &state = *state_;
  for (auto &[id, watch] : state.watches)
    if (watch.fallback != nullptr)
      state.drop_fallback(&watch);
  state.watches.clear();
  if (state.source != nullptr) {
    g_source_destroy(state.source);
    g_source_unref(state.source);
  }
  if (state.epfd >= 0)
    close(state.epfd);
}

PmdWatchSet &PmdWatchSet::of_default_context()
{
  // Lives as long as the process: the default main context does too.
  static PmdWatchSet *instance = new PmdWatchSet(nullptr);
  return *instance;
}

PmdWatchId PmdWatchSet::watch(gint fd, GIOCondition condition, GUnixFDSourceFunc function, gpointer data)
{
  State &state = *state_;
  guint id = state.next_id++;
  if (state.next_id == 0)
    state.next_id = 1;
  Watch watch = {fd, condition, function, data, nullptr};
  state.place(id, &watch);
  state.watches.emplace(id, watch);
  return static_cast<PmdWatchId>(id);
}

void PmdWatchSet::update(PmdWatchId *id, gint fd, GIOCondition condition, GUnixFDSourceFunc function, gpointer data)
{
  State &state = *state_;
  auto found = *id != PmdWatchId::none ? state.watches.find(static_cast<guint>(*id)) : state.watches.end();
  if (found == state.watches.end() || found->second.fd != fd) {
    clear(id);
    *id = watch(fd, condition, function, data);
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
    state.drop_fallback(&watch);
  else if (state.set_control(EPOLL_CTL_MOD, key, fd, condition))
    return;
  state.place(key, &watch);
}

void PmdWatchSet::clear(PmdWatchId *id)
{
  state_->clear(id);
}

guint PmdWatchSet::fallbacks() const
{
  guint count = 0;
  for (const auto &[id, watch] : state_->watches)
    if (watch.fallback != nullptr)
      count++;
  return count;
}

PmdWatchId pmd_watch_fd(gint fd, GIOCondition condition, GUnixFDSourceFunc function, gpointer data)
{
  return PmdWatchSet::of_default_context().watch(fd, condition, function, data);
}

void pmd_watch_update(PmdWatchId *id, gint fd, GIOCondition condition, GUnixFDSourceFunc function, gpointer data)
{
  PmdWatchSet::of_default_context().update(id, fd, condition, function, data);
}

void pmd_watch_clear(PmdWatchId *id)
{
  PmdWatchSet::of_default_context().clear(id);
}

guint pmd_watch_fallbacks(void)
{
  return PmdWatchSet::of_default_context().fallbacks();
}
