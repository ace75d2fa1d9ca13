/*
 * Gives a port class close, read and write on the plain descriptor in base->fd, with -1 for reads
 * and writes while it is negative; open is left to the class itself.
 */
#include "pmd-port-fd.h"

#include <gyrant-ports/ptz-port-protocol.h>

namespace {

gint fd_read(PTZPort *base, guint8 *buffer, guint length, gpointer, gint timeout_ms)
{
  if (base->fd < 0)
    return -1;
  return buffered_read(base->fd, buffer, length, timeout_ms);
}

gint fd_write(PTZPort *base, const guint8 *buffer, guint length, gpointer, gint timeout_ms)
{
  if (base->fd < 0)
    return -1;
  return buffered_write(base->fd, buffer, length, timeout_ms);
}

} // namespace

gint pmd_port_fd_close(PTZPort *base)
{
  // The result is kept across notify_closed, which runs even when closing failed.
  gint result = close_fd(&base->fd);
  PTZ_PORT_GET_CLASS(base)->notify_closed(base);
  return result;
}

void pmd_port_fd_class_init(PTZPortClass *port_class)
{
  port_class->close = pmd_port_fd_close;
  port_class->read = fd_read;
  port_class->write = fd_write;
}
