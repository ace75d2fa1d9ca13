// The daemon's main-loop watches. A descriptor watch for the busy descriptors (client sockets, the
// device, the echo port's far end).
//
// g_unix_fd_add's source is blocked while its callback runs: GLib takes its
// descriptor out of the poll set and puts it back afterwards, and each of
// the two signals the main context's wake-up descriptor, which the next
// iteration then reads. That is three system calls per dispatch, on every
// message the daemon forwards. The daemon never runs the main context from
// inside a callback, so letting the source recurse changes nothing but
// skips them.
#pragma once

#include <glib-unix.h>

// GIOCondition is a C flag enum; conditions are combined as flags.
inline GIOCondition operator|(GIOCondition a, GIOCondition b)
{
  return static_cast<GIOCondition>(static_cast<int>(a) | static_cast<int>(b));
}

// As g_unix_fd_add: the source's id on the global default context.
inline guint pmd_watch_fd(gint fd, GIOCondition condition, GUnixFDSourceFunc function, gpointer data)
{
  GSource *source = g_unix_fd_source_new(fd, condition);
  g_source_set_can_recurse(source, TRUE);
  g_source_set_callback(source, G_SOURCE_FUNC(function), data, nullptr);
  guint id = g_source_attach(source, nullptr);
  g_source_unref(source);
  return id;
}
