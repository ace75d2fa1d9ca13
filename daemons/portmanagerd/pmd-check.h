// ptz-portmanagerd --check FILE: everything the daemon would refuse or warn
// about at start in its configuration file and in the serial configuration
// file its serial ports rely on, without binding a socket or opening a
// device. Every problem is logged (the caller sends the log to standard
// error as well); the reading goes on after a problem so that one run lists
// them all.
#pragma once

#include <glib.h>

// TRUE when neither file has a problem; ports counts the indexes served.
gboolean pmd_check(const char *path, gsize *ports);
