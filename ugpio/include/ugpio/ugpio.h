/* libugpio: one GPIO line at a time, for a program that waits on an
 * interrupt line.
 *
 * A line is requested by number or by name, opened, and then its level is
 * read and its descriptor polled: the descriptor reports POLLPRI whenever the
 * line changes (an edge selected by the request flags). Calls give a handle
 * or null, and 0 or more on success, a negative number on failure with errno
 * set. The library prints nothing; errno is its only report.
 *
 * Every path below is taken under the prefix GYRANT_SYSROOT when that
 * environment variable is set (read at each call), so tests and simulations
 * run against a tree of their own.
 *
 * The lines are the kernel's GPIO class, /sys/class/gpio: export,
 * gpioN/direction, gpioN/edge, gpioN/value, unexport. Simulated lines for
 * tests and simulated peers are another library's (libugpio-sim, not
 * installed for hosts), which a program loads in front of this one.
 *
 * Line names (ugpio_request_one_named) come from the firmware's description
 * of each chip: for every chip folder /sys/class/gpio/gpiochip<B>, the chip's
 * first number is in its file "base", its line count in "ngpio", and its line
 * names in "device/of_node/gpio-line-names" (the device-tree property: names
 * one after another, each ended by a NUL byte, in line order; an empty name
 * for a line without one). The line at offset i of the chip is GPIO B + i.
 * Names compare without regard to ASCII case; the chip with the lowest base
 * is searched first.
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
 * UGPIO_FLAG_EDGE_RISING (13) is an input that signals both edges. Without
 * UGPIO_FLAG_INPUT the line is an output, which takes no edge flags. */
#define UGPIO_FLAG_INPUT 1u
#define UGPIO_FLAG_EDGE_FALLING 4u
#define UGPIO_FLAG_EDGE_RISING 8u
#define UGPIO_FLAG_EDGE_BOTH (UGPIO_FLAG_EDGE_FALLING | UGPIO_FLAG_EDGE_RISING)

typedef struct ugpio ugpio_t;

/* Requests GPIO number gpio and sets it up from flags.
 *
 * sysfs: when gpio<N> is not there yet, "<N>" is written to export (the
 * line is then unexported again by ugpio_free, or right here if the request
 * fails later); a line that is already exported is used as it is and left
 * exported. Then "in" (or "out") is written to gpio<N>/direction and, for an
 * input, "none", "rising", "falling" or "both" to gpio<N>/edge, each without
 * a newline. Right after an export the attribute files may take a moment to
 * appear or to become writable (udev adjusts them), so the direction is
 * retried for up to one second while it cannot be opened.
 *
 * label is kept with the handle as the name of the line's user; it may be
 * null. Null on failure: EINVAL for unknown flag bits or edges on an output,
 * otherwise the errno of the failed open or write. */
UGPIO_API ugpio_t *ugpio_request_one(unsigned int gpio, unsigned int flags, const char *label);

/* Requests the line named name (see above for where names come from), then
 * as ugpio_request_one with name as label. Null when no line has that name
 * (ENOENT), for an empty name or one with a '/' (EINVAL), or when the
 * request fails. */
UGPIO_API ugpio_t *ugpio_request_one_named(const char *name, unsigned int flags);

/* Opens the line's value for reading and polling (sysfs: gpio<N>/value,
 * read-only). 0, or -1. Calling it again on an open handle does nothing. */
UGPIO_API int ugpio_full_open(ugpio_t *gpio);

/* The descriptor to poll for POLLPRI, -1 before ugpio_full_open. */
UGPIO_API int ugpio_fd(ugpio_t *gpio);

/* The level, 0 or 1; negative on failure (EBADF before ugpio_full_open).
 * Reading the level also takes the pending change, so POLLPRI is reported
 * again only after the next edge. */
UGPIO_API int ugpio_get_value(ugpio_t *gpio);

/* Closes what ugpio_full_open opened. Null is allowed. */
UGPIO_API void ugpio_close(ugpio_t *gpio);

/* Releases the line (closing it if still open, unexporting what the request
 * exported) and frees the handle. Null is allowed. */
UGPIO_API void ugpio_free(ugpio_t *gpio);

#ifdef __cplusplus
}
#endif

#endif /* UGPIO_H */
