// An I2C port made and given its settings in one step, as the port manager's
// kind table and the field tool make theirs.
#pragma once

#include <gyrant-ports/ptz-port-config.h>
#include <gyrant-ports/ptz-port-i2c.h>

inline PTZPortI2c *gyrant_i2c_port_new(const char *device, guint32 address, const char *irq_pin, guint32 max_write_size,
                                       guint32 read_size)
{
  PTZPortI2c *port = ptz_port_i2c_new();
  PTZPortConfig record = {};
  record.type = PTZ_PORT_CONFIG_TYPE_I2C;
  record.i2c.device = const_cast<gchar *>(device);
  record.i2c.address = address;
  record.i2c.irq_pin = const_cast<gchar *>(irq_pin);
  record.i2c.max_write_size = max_write_size;
  record.i2c.read_size = read_size;
  // The port copies what it keeps.
  PTZ_PORT_GET_CLASS(port)->config(PTZ_PORT(port), &record);
  return port;
}

// Which part of a failed open was to blame, when the device node was not:
// a text on the port's object data under this key, set by an open that
// failed there and cleared by the next open. The I2C port names its
// interrupt line ("the interrupt line ptz_irq is not there (...)").
#define GYRANT_PORT_OPEN_FAILURE "gyrant-port-open-failure"

// That text of port, or null.
inline const char *gyrant_port_open_failure(gpointer port)
{
  return static_cast<const char *>(g_object_get_data(G_OBJECT(port), GYRANT_PORT_OPEN_FAILURE));
}
