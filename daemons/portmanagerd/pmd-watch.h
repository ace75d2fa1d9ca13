// The daemon's descriptor watches: client sockets, listeners, monitors, the
// device, the echo port's far end.
//
// They are served through one epoll set, which one GSource of the default
// main context stands for: however many clients and ports the daemon
// serves, the loop polls two descriptors (the set and the context's own
// wake-up) and a wake-up costs only what is ready. With a poll descriptor
// per watch, each of the two wake-ups of a forwarded round trip cost the
// kernel a pass over every descriptor, which with 64 idle clients on eight
// ports more than doubled the daemon's CPU time per round trip.
//
// pmd_watch_init, called before the daemon adds any source, also lets the
// loop wait in epoll_wait itself while the set and the wake-up are all it
// polls: one system call per wake-up instead of a poll and an epoll_wait.
// Without it (in-process tests) the set still works, polled as one
// descriptor.
//
// A descriptor that epoll refuses (one without poll support, or one
// watched twice) gets a GLib descriptor source instead: the same callback,
// the same rules.
//
// Callbacks follow GUnixFDSourceFunc: the descriptor, the conditions that
// came of those watched (hang-up and error always count), the data; FALSE
// ends the watch. A callback may add, change and end any watch, its own
// included. The daemon never runs the main context from inside a callback.
// A watch must end before its descriptor is closed.
#pragma once

#include <glib-unix.h>

// GIOCondition is a C flag enum; conditions are combined as flags.
inline GIOCondition operator|(GIOCondition a, GIOCondition b)
{
  return static_cast<GIOCondition>(static_cast<int>(a) | static_cast<int>(b));
}

// A watch; none is no watch. Its own type, so that a watch cannot be handed
// to g_source_remove or a source id to pmd_watch_clear.
enum class PmdWatchId : guint { none = 0 };

// Lets the default main context wait in the set's epoll_wait while nothing
// else has a descriptor in the loop. Call once, before any source is added
// to the default context; later, or a second time, it changes nothing.
// FALSE when the loop keeps polling as before.
gboolean pmd_watch_init(void);

// Watches fd for condition on the default main context.
PmdWatchId pmd_watch_fd(gint fd, GIOCondition condition, GUnixFDSourceFunc function, gpointer data);

// Makes *id watch fd for condition with function and data: changes the
// watch in place when it is there and on the same descriptor, and makes a
// new one otherwise.
void pmd_watch_update(PmdWatchId *id, gint fd, GIOCondition condition, GUnixFDSourceFunc function, gpointer data);

// Ends the watch *id, if any, and sets *id to none.
void pmd_watch_clear(PmdWatchId *id);

// What the watches have done so far in this process, for the tests: the
// loop's waits in the set's epoll_wait and those in a plain poll (a wait of
// the loop is one or the other once pmd_watch_init has run), and the
// watches now on a GLib source of their own.
struct PmdWatchStats {
  guint64 set_waits = 0;
  guint64 loop_polls = 0;
  guint fallbacks = 0;
};
PmdWatchStats pmd_watch_stats(void);
