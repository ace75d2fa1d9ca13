// --trace: every byte that passes between the daemon and its clients or its
// devices, logged as hex with a timestamp.
#pragma once

#include <glib.h>

void pmd_trace_set_enabled(gboolean enabled);
gboolean pmd_trace_enabled(void);

// peer names the other end ("client 3", "device"); direction is "in" for
// bytes the daemon received and "out" for bytes it sent.
void pmd_trace_bytes(gint index, const char *peer, const char *direction, const guint8 *bytes, gsize length);

// The hex form used by the trace: "00 01 ff".
gchar *pmd_trace_hex(const guint8 *bytes, gsize length);
