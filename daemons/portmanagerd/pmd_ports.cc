/*
 * Turns a port's settings into a port object of the matching kind, and later tells from the
 * object's runtime type which device path it uses.
 */
#include "pmd-ports.h"

#include <gyrant-log.h>
#include <gyrant-ports/ptz-port-serial.h>

#include "pmd-port-echo.h"
#include "pmd-port-pty.h"

PTZPort *pmd_port_new(const PmdPortSettings &settings)
{
  switch (settings.kind) {
  case PmdPortKind::Dummy:
    return ptz_port_dummy_new();
  case PmdPortKind::Echo:
    return pmd_port_echo_new();
  case PmdPortKind::Pty:
    return pmd_port_pty_new(settings.device.c_str());
  case PmdPortKind::Serial: {
    PTZPortSerial *serial = ptz_port_serial_new(settings.serial_index);
    if (serial == nullptr) {
      gyrant_log(LOG_ERR, "%s: P%d: serial port %d is not one of the serial configuration file", "pmd_port_new",
                 settings.index, settings.serial_index);
      return nullptr;
    }
    return PTZ_PORT(serial);
  }
  // These kinds leave the switch for the shared error below, so the caller gets null just as for
  // an unknown serial index, with the reason already logged.
  case PmdPortKind::Coax:
  case PmdPortKind::I2c:
    break;
  }
  gyrant_log(LOG_ERR, "%s: P%d: ports of kind %s are not available in this build", "pmd_port_new", settings.index,
             pmd_port_kind_name(settings.kind));
  return nullptr;
}

// Null for a port that is neither pty nor serial. A PmdPortWorker matches neither test, so its
// inner port must be passed to get a path.
const char *pmd_port_device(PTZPort *port)
{
  if (PMD_IS_PORT_PTY(port))
    return pmd_port_pty_get_device(PMD_PORT_PTY(port));
  // The pointer is the port's own field, not a copy, so it must not be freed or outlive the port.
  if (PTZ_IS_PORT_SERIAL(port))
    return PTZ_PORT_SERIAL(port)->device;
  return nullptr;
}
