/* One owner per line: every opener of a tty takes an exclusive flock on it
 * without waiting, as the serial tools users know do, so that two programs
 * never drive one line at once. The lock goes with the descriptor's close. */
#ifndef GYRANT_TTY_LOCK_H
#define GYRANT_TTY_LOCK_H

#include <gyrant-ports/ptz-port.h>

GYRANT_BEGIN_DECLS

/* Takes the lock on the open descriptor. FALSE when that failed; *why then
 * says so, naming the holder where it can be found ("held by pid 42
 * (ptz-portmanagerd)"); the caller frees it. errno is EWOULDBLOCK when
 * another open file holds the lock. */
gboolean gyrant_tty_lock(int fd, gchar **why);

GYRANT_END_DECLS

#endif /* GYRANT_TTY_LOCK_H */
