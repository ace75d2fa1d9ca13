/* The one logging entry point of the project, in libgyrant_internal: one
 * definition, and with it one capture hook, for every library and program
 * in a process.
 *
 * Every line goes to syslog with the default facility and the given
 * priority (LOG_ERR, LOG_WARNING, LOG_INFO from <syslog.h>). Lines carry
 * text from outside, so the entry point writes control characters and bytes
 * that are not UTF-8 as \n, \r, \t or \xNN, and cuts a line after 2048
 * bytes with a note of how many were left out. Tests install a
 * capture hook that receives each formatted line as well; nothing in the
 * product installs one. errno is the same after a call as before it, hook
 * included, so a failure path may log between setting errno and returning.
 *
 * A line that starts with a function name gets it through the format's
 * first %s, and the name is written as a string literal at the call:
 *
 *   gyrant_log(LOG_ERR, "%s: Open device \"%s\" failed.", "ptz_port_serial_open_device", device);
 *
 * never __func__ nor a constant: the name belongs to the text, which stays
 * the same when the C++ function is renamed, split or made a helper, and a
 * search for the name finds every line that carries it. A helper that logs
 * on behalf of several callers takes the name as a parameter, and each
 * caller passes its own literal. (GLib's precondition warnings are GLib's
 * texts and keep naming the function through G_STRFUNC, below.) */
#ifndef GYRANT_LOG_H
#define GYRANT_LOG_H

#include <stdarg.h>
#include <syslog.h>

#include <glib.h>

#include <gyrant-ports/gyrant-export.h>

/* In C++, GLib's G_STRFUNC is the whole signature; the precondition warnings
 * of the system name the plain function, as C does. Every source file that
 * uses g_return_if_fail and friends includes this header after glib.h. */
#ifdef __cplusplus
#undef G_STRFUNC
#define G_STRFUNC (static_cast<const char *>(__func__))
#endif

GYRANT_BEGIN_DECLS

GYRANT_VISIBLE void gyrant_log(int priority, const char *format, ...) G_GNUC_PRINTF(2, 3);
GYRANT_VISIBLE void gyrant_logv(int priority, const char *format, va_list args) G_GNUC_PRINTF(2, 0);

/* Called with every line after it was handed to syslog, from the thread that
 * logged it. The hook must be thread-safe. NULL removes it. */
typedef void (*GyrantLogHook)(int priority, const char *line, void *user_data);
GYRANT_VISIBLE void gyrant_log_set_hook(GyrantLogHook hook, void *user_data);

/* Lines the calling thread logs are dropped while *quiet is nonzero, read
 * with g_atomic_int_get at each line, so that another thread may set it at
 * any time; NULL ends that for the thread. For a thread whose work was
 * given up on (an open that the daemon left to run after its device had
 * gone), whose late lines would tell of something that is no more. */
GYRANT_VISIBLE void gyrant_log_quiet_thread(const gint *quiet);

GYRANT_END_DECLS

#endif /* GYRANT_LOG_H */
