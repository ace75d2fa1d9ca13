// What the daemon's own port kinds (pty, echo) share: their device is the
// descriptor in the port's fd field, and bytes cross it through the library's
// buffered I/O with its time-outs, as they do for the library's serial port.
#pragma once

#include <gyrant-ports/ptz-port.h>

// Sets the read, write and close operations of a descriptor port kind; the
// kind sets its own open, and its own close where it has more to release.
void pmd_port_fd_class_init(PTZPortClass *port_class);

// Closes the descriptor and runs the close callback: the close operation,
// and the last step of a kind's own close. The result of close_fd.
gint pmd_port_fd_close(PTZPort *base);
