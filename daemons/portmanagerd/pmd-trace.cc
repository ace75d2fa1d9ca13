#include "pmd-trace.h"

#include <gyrant-log.h>

#include <stdarg.h>

namespace {

// Bytes per trace line, so that a long payload stays within a syslog line.
constexpr gsize kBytesPerLine = 32;

gboolean trace_enabled = FALSE;
gboolean trace_locks_enabled = FALSE;

gchar *trace_stamp()
{
  g_autoptr(GDateTime) now = g_date_time_new_now_local();
  return g_date_time_format(now, "%FT%T.%f");
}

} // namespace

void pmd_trace_set_enabled(gboolean enabled)
{
  trace_enabled = enabled;
}

gboolean pmd_trace_enabled(void)
{
  return trace_enabled;
}

void pmd_trace_set_locks_enabled(gboolean enabled)
{
  trace_locks_enabled = enabled;
}

gboolean pmd_trace_locks_enabled(void)
{
  return trace_enabled || trace_locks_enabled;
}

gchar *pmd_trace_hex(const guint8 *bytes, gsize length)
{
  GString *text = g_string_sized_new(length * 3);
  for (gsize i = 0; i < length; i++)
    g_string_append_printf(text, i == 0 ? "%02x" : " %02x", bytes[i]);
  return g_string_free(text, FALSE);
}

void pmd_trace_bytes(gint index, const char *peer, const char *direction, const guint8 *bytes, gsize length)
{
  if (!trace_enabled || length == 0)
    return;
  g_autofree gchar *stamp = trace_stamp();
  for (gsize offset = 0; offset < length; offset += kBytesPerLine) {
    gsize count = MIN(kBytesPerLine, length - offset);
    g_autofree gchar *hex = pmd_trace_hex(bytes + offset, count);
    gyrant_log(LOG_DEBUG, "trace %s P%d %s %s +%" G_GSIZE_FORMAT ": %s", stamp, index, peer, direction, offset, hex);
  }
}

void pmd_trace_lock(gint index, const char *peer, const char *format, ...)
{
  if (!pmd_trace_locks_enabled())
    return;
  va_list args;
  va_start(args, format);
  g_autofree gchar *event = g_strdup_vprintf(format, args);
  va_end(args);
  g_autofree gchar *stamp = trace_stamp();
  gyrant_log(LOG_DEBUG, "trace-lock %s P%d %s: %s", stamp, index, peer, event);
}
