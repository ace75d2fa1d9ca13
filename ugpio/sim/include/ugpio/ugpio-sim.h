/* libugpio-sim: simulated GPIO lines, for tests and simulated peers. Not a
 * part of libugpio, and not for hosts: a program that is to read simulated
 * lines loads this library in front of libugpio (`ptz-sim i2c` preloads it
 * into the command it runs; a test links it into its executable and exports
 * its symbols). Its ugpio_* calls then stand in front of libugpio's: a
 * request whose line is simulated gets a handle of this library, any other
 * goes on to libugpio unchanged, and every later call goes where its handle
 * came from.
 *
 * A simulated line is owned by one process (a test, `ptz-sim i2c`), which
 * serves it on a Unix stream socket at
 *
 *     $GYRANT_SYSROOT/run/ugpio/<line>
 *
 * where <line> is the line name as requested ("ptz_irq") or "gpio<N>" for a
 * request by number. When that socket exists, ugpio_request_one(_named)
 * binds the handle to it instead of sysfs (nothing is exported or written);
 * ugpio_full_open connects to it and waits, up to two seconds, for the
 * level. The owner sends the level as one byte, '0' or '1', with MSG_OOB on
 * every change, which makes the connected descriptor report POLLPRI until
 * ugpio_get_value takes it; the first byte after the connect is the level at
 * that moment, sent the same way. The reading side keeps out-of-band bytes
 * in line (SO_OOBINLINE): ugpio_get_value reads every byte that has arrived
 * and answers with the last one, so changes are never lost and never pile up.
 * When the owner stops serving, ugpio_get_value fails with ECONNRESET.
 */
#ifndef UGPIO_SIM_H
#define UGPIO_SIM_H

#include <ugpio/ugpio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ugpio_sim_line ugpio_sim_line_t;

/* Starts serving the line under its name ("ptz_irq", or "gpio17"), with level
 * 0, from a thread of the library; the folder run/ugpio is made as needed and
 * a socket left behind by an owner that is gone is replaced. Null (errno set)
 * when the socket cannot be made: EINVAL for an empty name or one with a '/',
 * ENAMETOOLONG when the path does not fit a socket address, EADDRINUSE while
 * another owner serves the line. */
UGPIO_API ugpio_sim_line_t *ugpio_sim_line_new(const char *line);

/* Sets the level (0 or 1; any other value is EINVAL). A level that differs
 * from the one before goes to every connected reader, which then sees
 * POLLPRI; setting the same level again sends nothing, as a real line shows
 * no edge. A reader that takes nothing for a second while its socket is full
 * is disconnected. 0, or -1. */
UGPIO_API int ugpio_sim_line_set(ugpio_sim_line_t *line, int level);

/* The level last set. */
UGPIO_API int ugpio_sim_line_get(ugpio_sim_line_t *line);

/* Sends the level the line has once more, as a change: every reader sees
 * POLLPRI and then reads the level it had, as after a pulse too short for a
 * read to catch (a chattering contact). 0, or -1. */
UGPIO_API int ugpio_sim_line_glitch(ugpio_sim_line_t *line);

/* The number of readers connected now. A reader that went away counts until
 * the line has closed its end of the connection. -1 for a null line. */
UGPIO_API int ugpio_sim_line_readers(ugpio_sim_line_t *line);

/* Waits until exactly count readers are connected, at most timeout_ms: 1 when
 * they are, 0 at the deadline, -1 for a null line. The count changes after
 * the line has accepted a reader (and sent it the level) or closed its end
 * of one that went away, so a caller that sees the count knows that end is
 * open or closed. */
UGPIO_API int ugpio_sim_line_wait_readers(ugpio_sim_line_t *line, unsigned int count, int timeout_ms);

/* Stops serving, disconnects every reader, removes the socket and frees the
 * line. Null is allowed. */
UGPIO_API void ugpio_sim_line_free(ugpio_sim_line_t *line);

#ifdef __cplusplus
}
#endif

#endif /* UGPIO_SIM_H */
