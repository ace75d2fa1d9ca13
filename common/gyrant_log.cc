/*
 * Sends each message to syslog, then as formatted text to one optional process-wide hook.
 */
#include "gyrant-log.h"

#include <mutex>

namespace {

std::mutex hook_mutex;
GyrantLogHook hook_function = nullptr;
void *hook_user_data = nullptr;

} // namespace

extern "C" void gyrant_logv(int priority, const char *format, va_list args)
{
  va_list syslog_args;
  // vsyslog consumes the list it is given, so args stays usable for g_strdup_vprintf below.
  va_copy(syslog_args, args);
  vsyslog(priority, format, syslog_args);
  va_end(syslog_args);

  std::lock_guard<std::mutex> guard(hook_mutex);
  if (hook_function == nullptr)
    return;
  g_autofree gchar *line = g_strdup_vprintf(format, args);
  // Runs with hook_mutex held, so a hook that logs or sets a hook would deadlock.
  hook_function(priority, line, hook_user_data);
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
