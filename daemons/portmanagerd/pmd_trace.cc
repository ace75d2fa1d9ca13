#include "pmd-trace.h"

#include <gyrant-log.h>

namespace {

// Bytes per trace line, so that a long payload stays within a syslog line.
constexpr gsize kBytesPerLine = 32;

gboolean trace_enabled = FALSE;

} // namespace

void pmd_trace_set_enabled(gboolean enabled)
{
  trace_enabled = enabled;
}

gboolean pmd_trace_enabled(void)
{
  return trace_enabled;
}

gchar *pmd_trace_hex(const guint8 *bytes, gsize length)
{
  // Exact fit: 32 bytes give 95 characters plus the terminator, 96. The caller frees the result.
  GString *text = g_string_sized_new(length * 3);
  for (gsize i = 0; i < length; i++)
    g_string_append_printf(text, i == 0 ? "%02x" : " %02x", bytes[i]);
  return g_string_free(text, FALSE);
}

void pmd_trace_bytes(gint index, const char *peer, const char *direction, const guint8 *bytes, gsize length)
{
  if (!trace_enabled || length == 0)
    return;
  g_autoptr(GDateTime) now = g_date_time_new_now_local();
  g_autofree gchar *stamp = g_date_time_format(now, "%FT%T.%f");
  for (gsize offset = 0; offset < length; offset += kBytesPerLine) {
    gsize count = MIN(kBytesPerLine, length - offset);
    g_autofree gchar *hex = pmd_trace_hex(bytes + offset, count);
    gyrant_log(LOG_DEBUG, "trace %s P%d %s %s +%" G_GSIZE_FORMAT ": %s", stamp, index, peer, direction, offset, hex);
  }
}
