/* libugpio: one GPIO line at a time, for a program that waits on an
 * interrupt line.
 *
 * A line is requested by number or by name, opened, and then its level is
 * read and its descriptor polled: the descriptor reports POLLPRI whenever the
 * line changes (an edge selected by the request flags). Calls give a handle
 * or null, and 0 or more on success, a negative number on failure with errno
 * set.
 *
 * Two backends stand behind the same calls:
 *  - sysfs (the default): the kernel's GPIO class under GYRANT_SYSROOT
 *    (/sys/class/gpio: export, gpioN/direction, gpioN/edge, gpioN/value);
 *  - simulated lines, for tests and simulation: see <ugpio/ugpio-sim.h>.
 *    A line is simulated when its simulation socket exists at request time.
 */
#ifndef UGPIO_H
#define UGPIO_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define UGPIO_API __attribute__((visibility("default")))
#else
#define UGPIO_API
#endif

/* Request flags. UGPIO_FLAG_INPUT | UGPIO_FLAG_EDGE_FALLING |
 * UGPIO_FLAG_EDGE_RISING (13) is an input that signals both edges. */
#define UGPIO_FLAG_INPUT 1u
#define UGPIO_FLAG_EDGE_FALLING 4u
#define UGPIO_FLAG_EDGE_RISING 8u
#define UGPIO_FLAG_EDGE_BOTH (UGPIO_FLAG_EDGE_FALLING | UGPIO_FLAG_EDGE_RISING)

typedef struct ugpio ugpio_t;

/* Requests GPIO number gpio (exporting it when it is not exported yet) and
 * sets its direction and edges from flags. label names the user in the
 * library's own messages; it may be null. Null on failure. */
UGPIO_API ugpio_t *ugpio_request_one(unsigned int gpio, unsigned int flags, const char *label);

/* Requests the line whose name is name, looked up among the line names of
 * the GPIO chips, then as ugpio_request_one. Null when no line has that name
 * or the request fails. */
UGPIO_API ugpio_t *ugpio_request_one_named(const char *name, unsigned int flags);

/* Opens the line's value for reading and polling. 0, or -1. */
UGPIO_API int ugpio_full_open(ugpio_t *gpio);

/* The descriptor to poll for POLLPRI, -1 before ugpio_full_open. */
UGPIO_API int ugpio_fd(ugpio_t *gpio);

/* The level, 0 or 1; negative on failure. Reading the level also takes the
 * pending change, so POLLPRI is reported again only after the next edge. */
UGPIO_API int ugpio_get_value(ugpio_t *gpio);

/* Closes what ugpio_full_open opened. */
UGPIO_API void ugpio_close(ugpio_t *gpio);

/* Releases the line (unexporting what the request exported) and frees the
 * handle. Null is allowed. */
UGPIO_API void ugpio_free(ugpio_t *gpio);

#ifdef __cplusplus
}
#endif

#endif /* UGPIO_H */
