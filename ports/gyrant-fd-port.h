/* What the descriptor port kinds share: their device is the descriptor in
 * the port's fd field, and bytes cross it through the buffered I/O with its
 * time-outs. Used by the library's own kinds and by the daemon's. */
#ifndef GYRANT_FD_PORT_H
#define GYRANT_FD_PORT_H

#include <gyrant-ports/ptz-port.h>

GYRANT_BEGIN_DECLS

/* -1 without a descriptor, else what buffered_read gives. */
gint gyrant_fd_port_read(PTZPort *base, guint8 *buffer, guint length, gpointer unused, gint timeout_ms);
/* -1 without a descriptor, else what buffered_write gives. */
gint gyrant_fd_port_write(PTZPort *base, const guint8 *buffer, guint length, gpointer unused, gint timeout_ms);
/* Closes the descriptor and runs the close callback: the close operation,
 * and the last step of a kind's own close. The result of close_fd. */
gint gyrant_fd_port_close(PTZPort *base);

/* Sets the read, write and close operations above; the kind sets its own
 * open, and its own close where it has more to release. */
void gyrant_fd_port_class_init(PTZPortClass *port_class);

GYRANT_END_DECLS

#endif /* GYRANT_FD_PORT_H */
