#include "gyrant-log.h"

#include <glib/gprintf.h>

#include <cerrno>

#include <mutex>
#include <string>

namespace {

// Lines carry text from outside (D-Bus strings, configuration values,
// device names, bytes of a file): no byte of it may start a line of its own
// or reach a terminal raw, and a huge value must not flood the log.
constexpr gsize kMaxLineBytes = 2048;

bool needs_escape(const gchar *text, gsize length)
{
  if (length > kMaxLineBytes || !g_utf8_validate(text, static_cast<gssize>(length), nullptr))
    return true;
  for (gsize i = 0; i < length; i++) {
    const auto byte = static_cast<guchar>(text[i]);
    if (byte < 0x20 || byte == 0x7f)
      return true;
  }
  return false;
}

void append_escaped_byte(std::string *out, guchar byte)
{
  switch (byte) {
  case '\n':
    out->append("\\n");
    return;
  case '\r':
    out->append("\\r");
    return;
  case '\t':
    out->append("\\t");
    return;
  default:
    char hex[5];
    g_snprintf(hex, sizeof hex, "\\x%02x", byte);
    out->append(hex);
  }
}

// Control characters and bytes that are not UTF-8 as \n, \r, \t or \xNN;
// cut after kMaxLineBytes of the result with a note of what was left out.
std::string escaped_line(const gchar *text, gsize length)
{
  std::string out;
  out.reserve(MIN(length, kMaxLineBytes) + 32);
  gsize position = 0;
  while (position < length && out.size() < kMaxLineBytes) {
    const gchar *rest = text + position;
    const gunichar character = g_utf8_get_char_validated(rest, static_cast<gssize>(length - position));
    const auto byte = static_cast<guchar>(*rest);
    if (character == static_cast<gunichar>(-1) || character == static_cast<gunichar>(-2)) {
      append_escaped_byte(&out, byte);
      position += 1;
    } else if (character < 0x20 || character == 0x7f) {
      append_escaped_byte(&out, byte);
      position += 1;
    } else {
      const gsize size = static_cast<gsize>(g_utf8_next_char(rest) - rest);
      out.append(rest, size);
      position += size;
    }
  }
  if (position < length)
    out += " [" + std::to_string(length - position) + " more bytes not logged]";
  return out;
}

thread_local const gint *thread_quiet = nullptr;

std::mutex hook_mutex;
GyrantLogHook hook_function = nullptr;
void *hook_user_data = nullptr;

// Formats the line and hands it to syslog and the hook.
void write_line(int priority, const char *format, va_list args)
{
  if (thread_quiet != nullptr && g_atomic_int_get(thread_quiet) != 0)
    return;
  g_autofree gchar *formatted = nullptr;
  const gint length = g_vasprintf(&formatted, format, args);
  if (length < 0)
    return;
  std::string escaped;
  const gchar *line = formatted;
  if (needs_escape(formatted, static_cast<gsize>(length))) {
    escaped = escaped_line(formatted, static_cast<gsize>(length));
    line = escaped.c_str();
  }
  syslog(priority, "%s", line);

  std::lock_guard<std::mutex> guard(hook_mutex);
  if (hook_function != nullptr)
    hook_function(priority, line, hook_user_data);
}

} // namespace

// Logging leaves errno as it found it: a failure path logs and then returns
// -1 with its cause in errno, and what the line costs (the formatting, a
// syslog that cannot reach its socket, the hook and its lock) must not take
// the cause's place. The value is put back once every cleanup of the line's
// own scope has run.
extern "C" void gyrant_logv(int priority, const char *format, va_list args)
{
  const int saved_errno = errno;
  write_line(priority, format, args);
  errno = saved_errno;
}

extern "C" void gyrant_log(int priority, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  gyrant_logv(priority, format, args);
  va_end(args);
}

extern "C" void gyrant_log_set_hook(GyrantLogHook hook, void *user_data)
{
  std::lock_guard<std::mutex> guard(hook_mutex);
  hook_function = hook;
  hook_user_data = user_data;
}

extern "C" void gyrant_log_quiet_thread(const gint *quiet)
{
  thread_quiet = quiet;
}
