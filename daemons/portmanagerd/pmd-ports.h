// Makes the port object that a port-manager index owns, of the kind its
// configuration names. The daemon drives every kind through PTZPortClass.
#pragma once

#include <gyrant-ports/ptz-port.h>

#include "pmd-config.h"

// A new port (one reference for the caller), or null when the kind cannot
// be made in this build or its constructor refused (logged).
PTZPort *pmd_port_new(const PmdPortSettings &settings);

// The device node the port opens, or null for kinds without one. While the
// device is gone the daemon waits for the node before it tries to open.
const char *pmd_port_device(PTZPort *port);
