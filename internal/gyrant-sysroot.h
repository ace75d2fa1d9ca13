/* The fixed system paths of the project, and the GYRANT_SYSROOT prefix.
 *
 * When the environment variable GYRANT_SYSROOT is set and not empty, it is a
 * folder put in front of every fixed path that the libraries, the stand-ins
 * and the daemons use; tests, the demo and the benchmarks point it at a
 * temporary folder. Unset, the real paths apply. */
#ifndef GYRANT_SYSROOT_H
#define GYRANT_SYSROOT_H

#include <glib.h>

#include <gyrant-ports/gyrant-export.h>

GYRANT_BEGIN_DECLS

/* Port manager listening socket; the port index follows the path. */
#define GYRANT_PATH_PORTMANAGER_SOCKET "/run/ptz/portmanagerdsocket"
/* Port manager's read-only monitor socket; the port index follows the path. */
#define GYRANT_PATH_PORTMANAGER_MONITOR "/run/ptz/portmanagerdmonitor"
/* Serial hardware description (key file). */
#define GYRANT_PATH_SERIAL_CONF "/usr/share/serial/serial_port.conf"
/* Mode-bits program. */
#define GYRANT_PATH_SERIAL_SETUP "/sbin/serial-setup"
/* Encoder daemon's coax control socket. */
#define GYRANT_PATH_COAX_SOCKET "/run/encoderd/coax.socket"
/* Parameter store of the common library (key file, replaced atomically). */
#define GYRANT_PATH_PARAMETERS "/var/lib/ptz/parameters.conf"
/* Shell-style settings (KEY=VALUE lines, read as data). */
#define GYRANT_PATH_SHELL_SETTINGS "/etc/ptz/serial.env"
/* Mode bits recorded by the stand-in mode-bits program. */
#define GYRANT_PATH_SERIAL_SETUP_STATE "/var/lib/ptz/serial-setup.state"
/* Default configuration of the port manager daemon. */
#define GYRANT_PATH_PORTMANAGERD_CONF "/etc/ptz/portmanagerd.conf"

/* The sysroot prefix, or "" when none is set. Read on every call, so a test
 * may change the variable between cases. */
GYRANT_VISIBLE const char *gyrant_sysroot(void);

/* A new string: the sysroot prefix followed by path. */
GYRANT_VISIBLE gchar *gyrant_sysroot_path(const char *path);

GYRANT_END_DECLS

#endif /* GYRANT_SYSROOT_H */
