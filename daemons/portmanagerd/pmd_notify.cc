#include "pmd-notify.h"

#include <gyrant-log.h>

#include <systemd/sd-daemon.h>

#include <string.h>

namespace {

// sd_notify answers 0 when no service manager listens and a negative errno
// when it could not be told; only the latter is worth a line.
void notify(const char *what, const std::string &message)
{
  int result = sd_notify(0, message.c_str());
  if (result < 0)
    gyrant_log(LOG_WARNING, "%s: cannot tell the service manager %s: %s", "pmd_notify", what, strerror(-result));
}

} // namespace

void pmd_notify_ready(const std::string &status)
{
  notify("READY", "READY=1\nSTATUS=" + status);
}

void pmd_notify_reloading(void)
{
  notify("RELOADING", "RELOADING=1\nSTATUS=reloading the configuration");
}

void pmd_notify_stopping(void)
{
  notify("STOPPING", "STOPPING=1\nSTATUS=stopping");
}
