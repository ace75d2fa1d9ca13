#include "gyrant-fd-port.h"

#include <gyrant-ports/ptz-port-protocol.h>

gint gyrant_fd_port_read(PTZPort *base, guint8 *buffer, guint length, gpointer, gint timeout_ms)
{
  if (base->fd < 0)
    return -1;
  return buffered_read(base->fd, buffer, length, timeout_ms);
}

gint gyrant_fd_port_write(PTZPort *base, const guint8 *buffer, guint length, gpointer, gint timeout_ms)
{
  if (base->fd < 0)
    return -1;
  return buffered_write(base->fd, buffer, length, timeout_ms);
}

gint gyrant_fd_port_close(PTZPort *base)
{
  gint result = close_fd(&base->fd);
  PTZ_PORT_GET_CLASS(base)->notify_closed(base);
  return result;
}

void gyrant_fd_port_class_init(PTZPortClass *port_class)
{
  port_class->close = gyrant_fd_port_close;
  port_class->read = gyrant_fd_port_read;
  port_class->write = gyrant_fd_port_write;
}
