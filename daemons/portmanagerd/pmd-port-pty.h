// PmdPortPty: a terminal device node (typically a pseudo-terminal) opened
// directly, non-blocking and raw, driven through PTZPortClass like every
// port of the library. It stands in for hosts without serial hardware.
#pragma once

#include <gyrant-ports/ptz-port.h>

G_BEGIN_DECLS

#define PMD_TYPE_PORT_PTY (pmd_port_pty_get_type())
G_DECLARE_FINAL_TYPE(PmdPortPty, pmd_port_pty, PMD, PORT_PTY, PTZPort)

// A port for the node at device; nothing is opened yet.
PTZPort *pmd_port_pty_new(const char *device);

// The node the port opens.
const char *pmd_port_pty_get_device(PmdPortPty *port);

G_END_DECLS
