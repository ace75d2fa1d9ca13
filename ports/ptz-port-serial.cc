// PTZPortSerial: the type, its properties and signal, dispose and finalize,
// and the enumeration names that the serial files share.

#include "ptz-port-serial-private.h"

#include "gyrant-layout.h"
#include "gyrant-property-values.h"
#include "ptz-port-serial-modes.h"

#include <gyrant-ports/ptz-port-config.h>

#include <algorithm>
#include <array>
#include <cstddef>

using gyrant::after;
using gyrant::kPointer;

// Hosts share these layouts; they must never move.
static_assert(sizeof(gboolean) == 4 && sizeof(gint32) == 4);
static_assert(offsetof(PTZPortSerial, port_index) == sizeof(PTZPort));
static_assert(offsetof(PTZPortSerial, device) == after(offsetof(PTZPortSerial, port_index), 4, kPointer));
static_assert(offsetof(PTZPortSerial, port_mode) == after(offsetof(PTZPortSerial, device), kPointer, 4));
static_assert(offsetof(PTZPortSerial, baud_rate) == offsetof(PTZPortSerial, port_mode) + 4);
static_assert(offsetof(PTZPortSerial, data_bits) == offsetof(PTZPortSerial, baud_rate) + 4);
static_assert(offsetof(PTZPortSerial, stop_bits) == offsetof(PTZPortSerial, data_bits) + 4);
static_assert(offsetof(PTZPortSerial, parity) == offsetof(PTZPortSerial, stop_bits) + 4);
static_assert(offsetof(PTZPortSerial, flow_control_rtscts) == offsetof(PTZPortSerial, parity) + 4);
static_assert(offsetof(PTZPortSerial, flow_control_xonxoff) == offsetof(PTZPortSerial, flow_control_rtscts) + 4);
static_assert(offsetof(PTZPortSerial, termination) == offsetof(PTZPortSerial, flow_control_xonxoff) + 4);
static_assert(offsetof(PTZPortSerial, bias) == offsetof(PTZPortSerial, termination) + 4);
static_assert(offsetof(PTZPortSerial, is_open) == offsetof(PTZPortSerial, bias) + 4);
static_assert(offsetof(PTZPortSerial, has_serial_setup) == offsetof(PTZPortSerial, is_open) + 4);
static_assert(offsetof(PTZPortSerial, initialized) == offsetof(PTZPortSerial, has_serial_setup) + 4);
static_assert(offsetof(PTZPortSerial, dbus_server) == after(offsetof(PTZPortSerial, initialized), 4, kPointer));
static_assert(sizeof(PTZPortSerial) == offsetof(PTZPortSerial, dbus_server) + kPointer);
static_assert(offsetof(PTZPortSerialClass, reconfigured_signal) == sizeof(PTZPortClass));
static_assert(sizeof(PTZPortSerialClass) == after(sizeof(PTZPortClass), 4, kPointer));

namespace {

GObjectClass *serial_parent_class = nullptr;

// ------------------------------------------------------------------------
// Enumeration names

const gchar *enum_value_name(GType type, gint value)
{
  g_autoptr(GEnumClass) enum_class = static_cast<GEnumClass *>(g_type_class_ref(type));
  const GEnumValue *entry = g_enum_get_value(enum_class, value);
  return entry != nullptr ? entry->value_name : nullptr;
}

gboolean enum_value_of_name(GType type, const gchar *name, gint *value)
{
  if (name == nullptr)
    return FALSE;
  g_autoptr(GEnumClass) enum_class = static_cast<GEnumClass *>(g_type_class_ref(type));
  const GEnumValue *entry = g_enum_get_value_by_name(enum_class, name);
  if (entry == nullptr)
    return FALSE;
  *value = entry->value;
  return TRUE;
}

// ------------------------------------------------------------------------
// Class

// The rates of the table from the lowest up, as a configuration tool is
// told them.
const std::array<gint, G_N_ELEMENTS(gyrant_serial::kBaudRates)> &table_rates()
{
  static const auto rates = [] {
    std::array<gint, G_N_ELEMENTS(gyrant_serial::kBaudRates)> sorted{};
    for (gsize i = 0; i < sorted.size(); i++)
      sorted[i] = gyrant_serial::kBaudRates[i].rate;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }();
  return rates;
}

void serial_class_init(gpointer klass, gpointer)
{
  auto *object_class = G_OBJECT_CLASS(klass);
  auto *port_class = static_cast<PTZPortClass *>(klass);
  auto *serial_class = static_cast<PTZPortSerialClass *>(klass);

  serial_parent_class = static_cast<GObjectClass *>(g_type_class_peek_parent(klass));

  object_class->set_property = ptz_port_serial_set_property;
  object_class->get_property = ptz_port_serial_get_property;
  object_class->dispose = ptz_port_serial_dispose;
  object_class->finalize = ptz_port_serial_finalize;

  port_class->open = ptz_port_serial_open;
  port_class->close = ptz_port_serial_close;
  port_class->read = ptz_port_serial_read;
  port_class->write = ptz_port_serial_write;
  port_class->config = ptz_port_serial_config;

  // The names hold underscores, which GLib stores in its canonical form:
  // only nick and blurb can stay static.
  constexpr auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_NICK | G_PARAM_STATIC_BLURB);
  g_object_class_install_property(
      object_class, PTZ_PORT_SERIAL_PROP_ID_DEVICE,
      g_param_spec_string(PTZ_PORT_SERIAL_PROP_DEVICE, "Device name", "PTZ Port Device name", "/dev/ttyS1", flags));
  g_object_class_install_property(
      object_class, PTZ_PORT_SERIAL_PROP_ID_PORT_MODE,
      g_param_spec_string(PTZ_PORT_SERIAL_PROP_PORT_MODE, "Port mode", "PTZ Port mode", "RS485", flags));
  // Every rate of the table, so that a rate that config applied and stored
  // is taken again by the next construction.
  g_object_class_install_property(object_class, PTZ_PORT_SERIAL_PROP_ID_BAUD_RATE,
                                  g_param_spec_int(PTZ_PORT_SERIAL_PROP_BAUD_RATE, "Baud rate", "PTZ Baud rate",
                                                   gyrant_serial::kLowestBaudRate, gyrant_serial::kHighestBaudRate,
                                                   2400, flags));
  g_object_class_install_property(
      object_class, PTZ_PORT_SERIAL_PROP_ID_DATA_BITS,
      g_param_spec_int(PTZ_PORT_SERIAL_PROP_DATA_BITS, "Data bits", "PTZ Data bits", 7, 8, 8, flags));
  g_object_class_install_property(
      object_class, PTZ_PORT_SERIAL_PROP_ID_STOP_BITS,
      g_param_spec_int(PTZ_PORT_SERIAL_PROP_STOP_BITS, "Stop bits", "PTZ Stop bits", 1, 2, 1, flags));
  g_object_class_install_property(
      object_class, PTZ_PORT_SERIAL_PROP_ID_PARITY,
      g_param_spec_string(PTZ_PORT_SERIAL_PROP_PARITY, "Parity", "PTZ Parity", "None", flags));
  g_object_class_install_property(object_class, PTZ_PORT_SERIAL_PROP_ID_FLOW_CONTROL_RTSCTS,
                                  g_param_spec_boolean(PTZ_PORT_SERIAL_PROP_FLOW_CONTROL_RTSCTS, "Flow Control RTSCTS",
                                                       "PTZ Flow Control RTSCTS", FALSE, flags));
  g_object_class_install_property(object_class, PTZ_PORT_SERIAL_PROP_ID_FLOW_CONTROL_XONXOFF,
                                  g_param_spec_boolean(PTZ_PORT_SERIAL_PROP_FLOW_CONTROL_XONXOFF,
                                                       "Flow Control XONXOFF", "PTZ Flow Control XONXOFF", FALSE,
                                                       flags));
  g_object_class_install_property(
      object_class, PTZ_PORT_SERIAL_PROP_ID_TERMINATION,
      g_param_spec_boolean(PTZ_PORT_SERIAL_PROP_TERMINATION, "Termination", "PTZ Termination", FALSE, flags));
  g_object_class_install_property(object_class, PTZ_PORT_SERIAL_PROP_ID_TERMINATION_DEPR,
                                  g_param_spec_boolean(PTZ_PORT_SERIAL_PROP_TERMINATION_DEPR, "Termination Deprecated",
                                                       "PTZ Termination - property for deprecated parameter", FALSE,
                                                       flags));
  g_object_class_install_property(object_class, PTZ_PORT_SERIAL_PROP_ID_BIAS,
                                  g_param_spec_boolean(PTZ_PORT_SERIAL_PROP_BIAS, "Bias", "PTZ Bias", FALSE, flags));
  g_object_class_install_property(object_class, PTZ_PORT_SERIAL_PROP_ID_BIAS_DEPR,
                                  g_param_spec_boolean(PTZ_PORT_SERIAL_PROP_BIAS_DEPR, "Bias Deprecated",
                                                       "PTZ Bias - property for deprecated parameter", FALSE, flags));

  // What a configuration tool may write: the names of the enumerations and
  // the rates of the table.
  gyrant_property_takes_enum_names(g_object_class_find_property(object_class, PTZ_PORT_SERIAL_PROP_PORT_MODE),
                                   ptz_port_mode_get_type());
  gyrant_property_takes_enum_names(g_object_class_find_property(object_class, PTZ_PORT_SERIAL_PROP_PARITY),
                                   ptz_parity_get_type());
  gyrant_property_takes_ints(g_object_class_find_property(object_class, PTZ_PORT_SERIAL_PROP_BAUD_RATE),
                             table_rates().data(), table_rates().size());

  serial_class->reconfigured_signal =
      g_signal_new(PTZ_PORT_SERIAL_SIGNAL_RECONFIGURED, G_TYPE_FROM_CLASS(klass),
                   static_cast<GSignalFlags>(G_SIGNAL_RUN_LAST | G_SIGNAL_DETAILED), 0, nullptr, nullptr,
                   g_cclosure_marshal_VOID__POINTER, G_TYPE_NONE, 1, G_TYPE_POINTER);
}

void serial_instance_init(GTypeInstance *instance, gpointer)
{
  auto *port = reinterpret_cast<PTZPortSerial *>(instance);
  port->device = nullptr;
  port->dbus_server = nullptr;
  port->is_open = FALSE;
  port->initialized = FALSE;
}

} // namespace

// ------------------------------------------------------------------------
// Names

extern "C" const gchar *ptz_port_serial_port_mode_name(gint port_mode)
{
  return enum_value_name(ptz_port_mode_get_type(), port_mode);
}

extern "C" const gchar *ptz_port_serial_parity_name(gint parity)
{
  return enum_value_name(ptz_parity_get_type(), parity);
}

extern "C" gboolean ptz_port_serial_port_mode_value(const gchar *name, gint *value)
{
  return enum_value_of_name(ptz_port_mode_get_type(), name, value);
}

extern "C" gboolean ptz_port_serial_parity_value(const gchar *name, gint *value)
{
  return enum_value_of_name(ptz_parity_get_type(), name, value);
}

// ------------------------------------------------------------------------
// Type

extern "C" GType ptz_port_serial_get_type(void)
{
  static gsize type_id = 0;
  if (g_once_init_enter(&type_id)) {
    GType type = g_type_register_static_simple(ptz_port_get_type(), g_intern_static_string("PTZPortSerial"),
                                               sizeof(PTZPortSerialClass), serial_class_init, sizeof(PTZPortSerial),
                                               serial_instance_init, static_cast<GTypeFlags>(0));
    g_once_init_leave(&type_id, type);
  }
  return type_id;
}

extern "C" void ptz_port_serial_dispose(GObject *object)
{
  auto *port = PTZ_PORT_SERIAL(object);
  g_clear_object(&port->dbus_server);
  serial_parent_class->dispose(object);
}

extern "C" void ptz_port_serial_finalize(GObject *object)
{
  auto *port = PTZ_PORT_SERIAL(object);
  g_clear_pointer(&port->device, g_free);
  serial_parent_class->finalize(object);
}

extern "C" PTZPortConfig *ptz_port_serial_config_from_fields(const PTZPortSerial *port)
{
  auto *config = g_new0(PTZPortConfig, 1);
  PTZPortConfigSerial &serial = config->serial;
  serial.type = PTZ_PORT_CONFIG_TYPE_SERIAL;
  serial.port_mode = g_strdup(ptz_port_serial_port_mode_name(port->port_mode));
  serial.baud_rate = port->baud_rate;
  serial.data_bits = port->data_bits;
  serial.stop_bits = port->stop_bits;
  serial.parity = g_strdup(ptz_port_serial_parity_name(port->parity));
  serial.flow_control_rtscts = port->flow_control_rtscts;
  serial.flow_control_xonxoff = port->flow_control_xonxoff;
  serial.bias = port->bias;
  serial.termination = port->termination;
  return config;
}
