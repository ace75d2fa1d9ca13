// The port mode and parity enumerations. Hosts and the serial port look their
// values up by these exact value names.

#include <gyrant-ports/ptz-common.h>

namespace {

const GEnumValue port_mode_values[] = {
    {PTZ_PORT_MODE_RS485, "RS485", "rs485"},
    {PTZ_PORT_MODE_RS485_4, "RS485_4", "rs485_4"},
    {PTZ_PORT_MODE_RS422, "RS422", "rs422"},
    {PTZ_PORT_MODE_RS232, "RS232", "rs232"},
    {0, nullptr, nullptr},
};

const GEnumValue parity_values[] = {
    {PTZ_PARITY_NONE, "None", "none"}, {PTZ_PARITY_EVEN, "Even", "even"},    {PTZ_PARITY_ODD, "Odd", "odd"},
    {PTZ_PARITY_MARK, "Mark", "mark"}, {PTZ_PARITY_SPACE, "Space", "space"}, {0, nullptr, nullptr},
};

} // namespace

extern "C" GType ptz_port_mode_get_type(void)
{
  static gsize type_id = 0;
  if (g_once_init_enter(&type_id)) {
    const GType type = g_enum_register_static(g_intern_static_string("PTZPortMode"), port_mode_values);
    g_once_init_leave(&type_id, type);
  }
  return type_id;
}

extern "C" GType ptz_parity_get_type(void)
{
  static gsize type_id = 0;
  if (g_once_init_enter(&type_id)) {
    const GType type = g_enum_register_static(g_intern_static_string("PTZParity"), parity_values);
    g_once_init_leave(&type_id, type);
  }
  return type_id;
}
