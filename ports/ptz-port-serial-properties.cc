// The property getter and setter. Every run-time change of a serial setting
// comes through the setter: it stores the value, applies it to the device
// (opening a closed port for the time of the write once construction is
// complete), writes the persistent parameters and reports the port's
// settings.

#include "gyrant-owned.h"
#include "ptz-port-serial-private.h"

#include <gyrant-log.h>
#include <gyrant-ports/ptz-port-config.h>
#include <gyrant-ports/ptz-port-protocol.h>

#include <cstring>

namespace {

// The two parameters of a line setting: the port's own, then the serial
// service's entry for the port's COM number.
void write_line_parameters(const PTZPortSerial *port, const char *name, const char *value)
{
  ptz_parhand_async_push_set_param(value, "root.Serial.Ser%d.%s", port->port_index, name);
  ptz_parhand_async_push_set_param(value, "root.Sersrvd.COM%d.%s", ptz_port_index_serialport2comport(port->port_index),
                                   name);
}

// The two parameters of a transceiver bit: the port's own, then the shared
// RS-485 one.
void write_mode_bit_parameters(const PTZPortSerial *port, const char *name, const char *value)
{
  ptz_parhand_async_push_set_param(value, "root.Serial.Ser%d.%s", port->port_index, name);
  ptz_parhand_async_push_set_param(value, "root.Serial.RS485.%s", name);
}

// Applies every line setting and the RS-485 setup after one of them
// changed. FALSE when the line settings failed (logged with failure_message).
bool apply_line_settings(PTZPortSerial *port, const char *failure_message)
{
  if (ptz_port_serial_apply_line_settings(port, "Changed settings", PTZPortSerialLineFailure::stop) < 0) {
    gyrant_log(LOG_ERR, failure_message, "ptz_port_serial_set_property");
    return false;
  }
  return true;
}

void set_int_line_setting(PTZPortSerial *port, gint *field, gint value, const char *parameter,
                          const char *failure_message)
{
  if (*field == value)
    return;
  *field = value;
  if (!apply_line_settings(port, failure_message))
    return;
  char text[16];
  g_snprintf(text, sizeof text, "%d", value);
  write_line_parameters(port, parameter, text);
}

void set_flow_control(PTZPortSerial *port, gboolean *field, gboolean value, const char *parameter,
                      const char *failure_message)
{
  if (*field == value)
    return;
  *field = value;
  if (apply_line_settings(port, failure_message))
    write_line_parameters(port, parameter, ptz_port_serial_yes_no(value));
}

void set_mode_bit(PTZPortSerial *port, gboolean *field, gboolean value, const char *parameter,
                  const char *failure_message)
{
  if (*field == value)
    return;
  *field = value;
  if (port->has_serial_setup && !ptz_port_serial_set_mode_bits_from_self(port)) {
    gyrant_log(LOG_ERR, failure_message, "ptz_port_serial_set_property");
    return;
  }
  write_mode_bit_parameters(port, parameter, ptz_port_serial_yes_no(value));
}

void set_device(PTZPortSerial *port, const gchar *device)
{
  if (device == nullptr || g_strcmp0(device, port->device) == 0)
    return;
  g_free(port->device);
  port->device = g_strdup(device);
}

// A name that is not a port mode changes nothing, like "None".
void set_port_mode(PTZPortSerial *port, const gchar *name)
{
  if (name == nullptr || std::strcmp(name, "None") == 0)
    return;
  gint mode = 0;
  if (!ptz_port_serial_port_mode_value(name, &mode)) {
    gyrant_log(LOG_WARNING, "%s: No matching \"port mode\" found for \"%s\"", "ptz_port_serial_set_property", name);
    return;
  }
  if (mode == port->port_mode)
    return;
  port->port_mode = mode;
  if (port->has_serial_setup && !ptz_port_serial_set_mode_bits_from_self(port)) {
    gyrant_log(LOG_ERR, "%s: Failed setting port mode property", "ptz_port_serial_set_property");
    return;
  }
  // The mode decides which flow control the line may have: the line
  // settings are applied again under its rules, then the RS-485 setup, as
  // config does. A closed port gets them all at its next open.
  if (PTZ_PORT(port)->fd < 0)
    return;
  if (ptz_port_serial_apply_line_settings(port, "Changed settings", PTZPortSerialLineFailure::carry_on) < 0)
    gyrant_log(LOG_ERR, "%s: Failed setting port mode property", "ptz_port_serial_set_property");
}

// A name that is not a parity changes nothing and writes nothing.
void set_parity(PTZPortSerial *port, const gchar *name)
{
  if (name == nullptr)
    return;
  gint parity = 0;
  if (!ptz_port_serial_parity_value(name, &parity)) {
    gyrant_log(LOG_WARNING, "%s: No matching \"parity\" found for \"%s\"", "ptz_port_serial_set_property", name);
    return;
  }
  if (parity == port->parity)
    return;
  port->parity = parity;
  if (apply_line_settings(port, "%s failed setting parity property"))
    write_line_parameters(port, "Parity", name);
}

void handle_property(PTZPortSerial *port, guint property_id, const GValue *value)
{
  switch (property_id) {
  case PTZ_PORT_SERIAL_PROP_ID_DEVICE:
    set_device(port, g_value_get_string(value));
    break;
  case PTZ_PORT_SERIAL_PROP_ID_PORT_MODE:
    set_port_mode(port, g_value_get_string(value));
    break;
  case PTZ_PORT_SERIAL_PROP_ID_BAUD_RATE:
    set_int_line_setting(port, &port->baud_rate, g_value_get_int(value), "BaudRate",
                         "%s failed setting baud rate property");
    break;
  case PTZ_PORT_SERIAL_PROP_ID_DATA_BITS:
    set_int_line_setting(port, &port->data_bits, g_value_get_int(value), "DataBits",
                         "%s failed setting data bits property");
    break;
  case PTZ_PORT_SERIAL_PROP_ID_STOP_BITS:
    set_int_line_setting(port, &port->stop_bits, g_value_get_int(value), "StopBits",
                         "%s failed setting stop bits property");
    break;
  case PTZ_PORT_SERIAL_PROP_ID_PARITY:
    set_parity(port, g_value_get_string(value));
    break;
  case PTZ_PORT_SERIAL_PROP_ID_FLOW_CONTROL_RTSCTS:
    set_flow_control(port, &port->flow_control_rtscts, g_value_get_boolean(value), "FlowControlRTSCTS",
                     "%s failed setting flow control rtscts property");
    break;
  case PTZ_PORT_SERIAL_PROP_ID_FLOW_CONTROL_XONXOFF:
    set_flow_control(port, &port->flow_control_xonxoff, g_value_get_boolean(value), "FlowControlXONXOFF",
                     "%s failed setting flow control xonxoff property");
    break;
  case PTZ_PORT_SERIAL_PROP_ID_TERMINATION:
  case PTZ_PORT_SERIAL_PROP_ID_TERMINATION_DEPR:
    set_mode_bit(port, &port->termination, g_value_get_boolean(value), "Termination",
                 "%s failed setting termination property");
    break;
  case PTZ_PORT_SERIAL_PROP_ID_BIAS:
  case PTZ_PORT_SERIAL_PROP_ID_BIAS_DEPR:
    set_mode_bit(port, &port->bias, g_value_get_boolean(value), "Bias", "%s failed setting bias property");
    break;
  default:
    break;
  }
}

} // namespace

extern "C" void ptz_port_serial_set_property(GObject *object, guint property_id, const GValue *value, GParamSpec *pspec)
{
  if (property_id < PTZ_PORT_SERIAL_PROP_ID_DEVICE || property_id > PTZ_PORT_SERIAL_PROP_ID_BIAS_DEPR) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, property_id, pspec);
    return;
  }

  auto *port = PTZ_PORT_SERIAL(object);
  PTZPort *base = PTZ_PORT(object);
  bool opened_here = false;
  if (base->fd < 0 && port->initialized)
    opened_here = ptz_port_serial_open_private(port) >= 0;

  handle_property(port, property_id, value);

  gyrant::ConfigPtr record(ptz_port_serial_config_from_fields(port));
  g_signal_emit(object, PTZ_PORT_SERIAL_GET_CLASS(port)->reconfigured_signal, 0, record.get());

  if (opened_here && close_fd(&base->fd) == 0)
    port->is_open = FALSE;
}

// A mode or parity value that the enumeration does not name (a fresh
// port's mode 0) reads as no string; reading never fails.
extern "C" void ptz_port_serial_get_property(GObject *object, guint property_id, GValue *value, GParamSpec *pspec)
{
  auto *port = PTZ_PORT_SERIAL(object);
  switch (property_id) {
  case PTZ_PORT_SERIAL_PROP_ID_DEVICE:
    g_value_set_string(value, port->device);
    break;
  case PTZ_PORT_SERIAL_PROP_ID_PORT_MODE:
    g_value_set_string(value, ptz_port_serial_port_mode_name(port->port_mode));
    break;
  case PTZ_PORT_SERIAL_PROP_ID_BAUD_RATE:
    g_value_set_int(value, port->baud_rate);
    break;
  case PTZ_PORT_SERIAL_PROP_ID_DATA_BITS:
    g_value_set_int(value, port->data_bits);
    break;
  case PTZ_PORT_SERIAL_PROP_ID_STOP_BITS:
    g_value_set_int(value, port->stop_bits);
    break;
  case PTZ_PORT_SERIAL_PROP_ID_PARITY:
    g_value_set_string(value, ptz_port_serial_parity_name(port->parity));
    break;
  case PTZ_PORT_SERIAL_PROP_ID_FLOW_CONTROL_RTSCTS:
    g_value_set_boolean(value, port->flow_control_rtscts);
    break;
  case PTZ_PORT_SERIAL_PROP_ID_FLOW_CONTROL_XONXOFF:
    g_value_set_boolean(value, port->flow_control_xonxoff);
    break;
  case PTZ_PORT_SERIAL_PROP_ID_TERMINATION:
    g_value_set_boolean(value, port->termination);
    break;
  case PTZ_PORT_SERIAL_PROP_ID_BIAS:
    g_value_set_boolean(value, port->bias);
    break;
  default:
    // The deprecated twins are write-only.
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, property_id, pspec);
    break;
  }
}
