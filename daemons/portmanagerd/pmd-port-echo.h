// PmdPortEcho: a loopback device that sends back every byte written to it,
// unchanged and in order, driven through PTZPortClass like every port of the
// library. It serves load runs and benchmarks of the daemon, and hosts that
// want to check a client end to end without hardware.
//
// The port's descriptor is one end of a socket pair. The other end is served
// from the thread-default main context (the daemon's one loop): what the
// port wrote is read there and written back, so it becomes readable on the
// descriptor. No terminal is involved, so no other opener of a device node
// can ever share the port.
#pragma once

#include <gyrant-ports/ptz-port.h>

G_BEGIN_DECLS

#define PMD_TYPE_PORT_ECHO (pmd_port_echo_get_type())
G_DECLARE_FINAL_TYPE(PmdPortEcho, pmd_port_echo, PMD, PORT_ECHO, PTZPort)

// A closed echo port.
PTZPort *pmd_port_echo_new(void);

G_END_DECLS
