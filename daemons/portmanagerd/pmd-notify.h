// The daemon's side of the service manager's notification protocol: READY=1
// once every socket is bound and every bus name settled, RELOADING=1 while a
// reload runs, STOPPING=1 at the end, and STATUS= with the ports served.
// Without NOTIFY_SOCKET in the environment every call does nothing, so the
// daemon run by hand behaves as before.
#pragma once

#include <string>

void pmd_notify_ready(const std::string &status);
void pmd_notify_reloading(void);
void pmd_notify_stopping(void);
