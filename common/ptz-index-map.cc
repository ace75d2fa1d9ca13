// Port indexes to COM numbers: ports are counted from 0, COM ports from 1.

#include <gyrant-ports/ptz-common.h>

namespace {

gint index_to_comport(gint index)
{
  if (index < 0 || index == G_MAXINT)
    return -1;
  return index + 1;
}

} // namespace

extern "C" gint ptz_port_index_portmanager2comport(gint portmanager_index)
{
  return index_to_comport(portmanager_index);
}

extern "C" gint ptz_port_index_serialport2comport(gint serial_port_index)
{
  return index_to_comport(serial_port_index);
}
