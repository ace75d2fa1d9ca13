// --trace: every byte that passes between the daemon and its clients or its
// devices, logged as hex with a timestamp, and every lock event.
// --trace-locks: the lock events only, cheap enough for a busy port.
#pragma once

#include <glib.h>

void pmd_trace_set_enabled(gboolean enabled);
gboolean pmd_trace_enabled(void);
void pmd_trace_set_locks_enabled(gboolean enabled);
gboolean pmd_trace_locks_enabled(void);

// peer names the other end ("client 3", "device"); direction is "in" for
// bytes the daemon received and "out" for bytes it sent.
void pmd_trace_bytes(gint index, const char *peer, const char *direction, const guint8 *bytes, gsize length);

// The hex form used by the trace: "00 01 ff".
gchar *pmd_trace_hex(const guint8 *bytes, gsize length);

// One line per lock event of a client ("client 3"): a request that has to
// wait, a grant, a release. The order of the lines is the order in which the
// daemon handled the events, so queueing can be followed from the log.
void pmd_trace_lock(gint index, const char *peer, const char *format, ...) G_GNUC_PRINTF(3, 4);
