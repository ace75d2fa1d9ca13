// The daemon's descriptor watches: client sockets, listeners, monitors, the
// device, the echo port's far end.
//
// A watch set belongs to one main context. Its watches are served through
// one epoll set, which one GSource of that context stands for: however many
// clients and ports the daemon serves, the loop polls the set's descriptor
// beside whatever else the context has, and a wake-up costs a poll, an
// epoll_wait and what is ready. With a poll descriptor per watch, each of
// the two wake-ups of a forwarded round trip cost the kernel a pass over
// every descriptor, which with 64 idle clients on eight ports more than
// doubled the daemon's CPU time per round trip.
//
// The context keeps its own poll function. Waiting in the set instead
// would save the poll only while the set knew, without asking the kernel,
// that each other descriptor the context polls is still the file it
// registered; asking costs an epoll_ctl per wait, as much as it saves.
//
// A descriptor that epoll refuses (one without poll support, or one
// watched twice) gets a GLib descriptor source instead: the same callback,
// the same rules.
//
// Callbacks follow GUnixFDSourceFunc: the descriptor, the conditions that
// came of those watched (hang-up and error always count), the data; FALSE
// ends the watch. A callback may add, change and end any watch, its own
// included, but not end the set. A watch must end before its descriptor is
// closed.
#pragma once

#include <glib-unix.h>

#include <memory>

// GIOCondition is a C flag enum; conditions are combined as flags.
inline GIOCondition operator|(GIOCondition a, GIOCondition b)
{
  return static_cast<GIOCondition>(static_cast<int>(a) | static_cast<int>(b));
}

// A watch; none is no watch. Its own type, so that a watch cannot be handed
// to g_source_remove or a source id to pmd_watch_clear.
enum class PmdWatchId : guint { none = 0 };

class PmdWatchSet {
public:
  // A set for context (nullptr: the default main context), whose source it
  // attaches there on its first watch. Ending the set ends its watches.
  explicit PmdWatchSet(GMainContext *context);
  ~PmdWatchSet();
  PmdWatchSet(const PmdWatchSet &) = delete;
  PmdWatchSet &operator=(const PmdWatchSet &) = delete;

  // The set of the default main context; it lives as long as the process.
  static PmdWatchSet &of_default_context();

  // Watches fd for condition.
  PmdWatchId watch(gint fd, GIOCondition condition, GUnixFDSourceFunc function, gpointer data);

  // Makes *id watch fd for condition with function and data: changes the
  // watch in place when it is there and on the same descriptor, and makes a
  // new one otherwise.
  void update(PmdWatchId *id, gint fd, GIOCondition condition, GUnixFDSourceFunc function, gpointer data);

  // Ends the watch *id, if any, and sets *id to none.
  void clear(PmdWatchId *id);

  // The watches now on a GLib source of their own, for the tests.
  guint fallbacks() const;

  struct State;

private:
  std::unique_ptr<State> state_;
};

// The default main context's set: the daemon's watches.
PmdWatchId pmd_watch_fd(gint fd, GIOCondition condition, GUnixFDSourceFunc function, gpointer data);
void pmd_watch_update(PmdWatchId *id, gint fd, GIOCondition condition, GUnixFDSourceFunc function, gpointer data);
void pmd_watch_clear(PmdWatchId *id);
guint pmd_watch_fallbacks(void);
