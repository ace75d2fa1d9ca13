/* The library speaks numeric line speeds (9600 means 9600 bit/s, as the
 * termios interface of newer C libraries does). This layer turns such a rate
 * into what the running C library's cfsetispeed and cfsetospeed take. */
#ifndef GYRANT_TERMIOS_SPEED_H
#define GYRANT_TERMIOS_SPEED_H

#include <termios.h>

#include <glib.h>

G_BEGIN_DECLS

/* TRUE and *speed set when the C library has a speed for the rate. */
gboolean gyrant_termios_speed_from_rate(guint32 rate, speed_t *speed);

/* The other way, for showing what a tty runs: TRUE and *rate set when the
 * speed is one the C library names. */
gboolean gyrant_termios_rate_from_speed(speed_t speed, guint32 *rate);

/* The character framing a tty's attributes give: data bits (5 to 8), the
 * parity letter (N, E, O, M, S) and stop bits (1 or 2), as "8N1" reads. */
typedef struct {
  int data_bits;
  char parity;
  int stop_bits;
} GyrantTermiosFraming;
GyrantTermiosFraming gyrant_termios_framing(const struct termios *attributes);

G_END_DECLS

#endif /* GYRANT_TERMIOS_SPEED_H */
