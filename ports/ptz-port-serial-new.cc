// Building a serial port from the hardware table and the stored settings,
// and reconfiguring it from a serialized configuration record.

#include "gyrant-owned.h"
#include "ptz-port-serial-private.h"

#include <gyrant-log.h>
#include <gyrant-ports/ptz-port-config.h>
#include <gyrant-sysroot.h>

#include <sys/stat.h>

#include <cerrno>

namespace {

constexpr const char *kSettingsGroup = "Serial.Ser";

constexpr const char *kIntrospection = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                                       "<node>"
                                       "  <interface name=\"com.kestu.PTZ.Port.Serial\">"
                                       "    <property name=\"PortMode\" type=\"s\" access=\"write\"/>"
                                       "    <property name=\"BaudRate\" type=\"i\" access=\"write\"/>"
                                       "    <property name=\"DataBits\" type=\"i\" access=\"write\"/>"
                                       "    <property name=\"StopBits\" type=\"i\" access=\"write\"/>"
                                       "    <property name=\"Parity\" type=\"s\" access=\"write\"/>"
                                       "    <property name=\"FlowControlRTSCTS\" type=\"b\" access=\"write\"/>"
                                       "    <property name=\"FlowControlXONXOFF\" type=\"b\" access=\"write\"/>"
                                       "    <property name=\"Termination\" type=\"b\" access=\"write\"/>"
                                       "    <property name=\"TerminationDepr\" type=\"b\" access=\"write\"/>"
                                       "    <property name=\"Bias\" type=\"b\" access=\"write\"/>"
                                       "    <property name=\"BiasDepr\" type=\"b\" access=\"write\"/>"
                                       "  </interface>"
                                       "</node>";

gint stored_int(gint port_index, const char *key, gint fallback)
{
  gint value = 0;
  return ptz_settings_get_int(kSettingsGroup, port_index, key, &value) ? value : fallback;
}

gboolean stored_boolean(gint port_index, const char *key)
{
  gboolean value = FALSE;
  return ptz_settings_get_boolean(kSettingsGroup, port_index, key, &value) ? value : FALSE;
}

gboolean stored_shell_boolean(gint port_index, const char *key_format)
{
  gboolean value = FALSE;
  return ptz_settings_shell_get_boolean(&value, key_format, port_index) ? value : FALSE;
}

gchar *ptz_port_serial_par_parity(gint port_index)
{
  gchar *parity = ptz_settings_get_string(kSettingsGroup, port_index, "Parity");
  return parity != nullptr ? parity : g_strdup("None");
}

gint ptz_port_serial_par_baud_rate(gint port_index, gboolean rs232)
{
  return stored_int(port_index, "BaudRate", rs232 ? 38400 : 9600);
}

gint ptz_port_serial_par_data_bits(gint port_index)
{
  return stored_int(port_index, "DataBits", 8);
}

gint ptz_port_serial_par_stop_bits(gint port_index)
{
  return stored_int(port_index, "StopBits", 1);
}

gboolean ptz_port_serial_par_rtscts(gint port_index)
{
  return stored_boolean(port_index, "FlowControlRTSCTS");
}

gboolean ptz_port_serial_par_xonxoff(gint port_index)
{
  return stored_boolean(port_index, "FlowControlXONXOFF");
}

gboolean ptz_port_serial_par_termination(gint port_index)
{
  return stored_shell_boolean(port_index, "SERIAL%d_TERMINATION");
}

gboolean ptz_port_serial_par_bias(gint port_index)
{
  return stored_shell_boolean(port_index, "SERIAL%d_BIAS");
}

// A program that cannot be looked at for another reason than its absence
// counts as present: running it then reports the real trouble.
gboolean serial_setup_present()
{
  g_autofree gchar *program = gyrant_sysroot_path(GYRANT_PATH_SERIAL_SETUP);
  struct stat status;
  return stat(program, &status) == 0 || errno != ENOENT;
}

} // namespace

extern "C" PTZPortSerial *ptz_port_serial_new(gint32 serial_port_index)
{
  ptz_port_serial_conf_ensure_loaded();
  // The precondition's text names the count as serial_ports.
  const gint serial_ports = ptz_port_serial_conf_count();
  g_return_val_if_fail(serial_port_index >= 0 && serial_port_index < serial_ports, NULL);

  // A port without an entry in the hardware table has no device node and
  // none of the capabilities: it is built in two-wire RS-485 and cannot
  // open until a device is set.
  const PTZPortSerialConf *conf = ptz_port_serial_conf_get(serial_port_index);
  const gchar *device = conf != nullptr ? conf->device : nullptr;
  const gboolean rs232 = conf != nullptr && conf->rs232;

  g_autofree gchar *mode = ptz_settings_shell_get_string("SERIAL%d_MODE", serial_port_index);
  if (mode == nullptr)
    mode = g_strdup(rs232 ? "RS232" : "RS485");
  g_autofree gchar *parity = ptz_port_serial_par_parity(serial_port_index);
  g_autofree gchar *dotted_name = g_strdup_printf("Port.Serial.Ser%d", serial_port_index);

  auto *port = PTZ_PORT_SERIAL(g_object_new(PTZ_TYPE_PORT_SERIAL, nullptr));
  port->port_index = serial_port_index;
  port->has_serial_setup = serial_setup_present();

  const gint baud_rate = ptz_port_serial_par_baud_rate(serial_port_index, rs232);
  const gint data_bits = ptz_port_serial_par_data_bits(serial_port_index);
  const gint stop_bits = ptz_port_serial_par_stop_bits(serial_port_index);
  const gboolean rtscts = ptz_port_serial_par_rtscts(serial_port_index);
  const gboolean xonxoff = ptz_port_serial_par_xonxoff(serial_port_index);
  const gboolean termination = ptz_port_serial_par_termination(serial_port_index);
  const gboolean bias = ptz_port_serial_par_bias(serial_port_index);

  g_object_set(port, PTZ_PORT_SERIAL_PROP_DEVICE, device, PTZ_PORT_SERIAL_PROP_PORT_MODE, mode,
               PTZ_PORT_SERIAL_PROP_BAUD_RATE, baud_rate, PTZ_PORT_SERIAL_PROP_DATA_BITS, data_bits,
               PTZ_PORT_SERIAL_PROP_STOP_BITS, stop_bits, PTZ_PORT_SERIAL_PROP_PARITY, parity,
               PTZ_PORT_SERIAL_PROP_FLOW_CONTROL_RTSCTS, rtscts, PTZ_PORT_SERIAL_PROP_FLOW_CONTROL_XONXOFF, xonxoff,
               PTZ_PORT_SERIAL_PROP_TERMINATION, termination, PTZ_PORT_SERIAL_PROP_BIAS, bias, nullptr);

  port->dbus_server = ptz_port_dbus_server_new(G_OBJECT(port), kIntrospection, dotted_name);
  PTZ_PORT(port)->param_group = g_strdup_printf("Serial.Ser%d", serial_port_index);
  port->initialized = TRUE;
  return port;
}

extern "C" void ptz_port_serial_reconfigure(PTZPortSerial *port, const guint8 *data, guint8 length)
{
  gyrant::ArrayPtr array(g_array_sized_new(FALSE, FALSE, sizeof(guint8), length));
  if (data != nullptr)
    g_array_append_vals(array.get(), data, length);
  gyrant::ConfigPtr config(ptz_port_config_deserialize(array.get()));

  // A decoded record of another type is freed too.
  if (config == nullptr || config->type != PTZ_PORT_CONFIG_TYPE_SERIAL) {
    gyrant_log(LOG_ERR, "%s: Incorrect port config received", "ptz_port_serial_reconfigure");
    return;
  }

  const PTZPortConfigSerial &settings = config->serial;
  g_object_set(port, PTZ_PORT_SERIAL_PROP_PORT_MODE, settings.port_mode, PTZ_PORT_SERIAL_PROP_BAUD_RATE,
               settings.baud_rate, PTZ_PORT_SERIAL_PROP_DATA_BITS, settings.data_bits, PTZ_PORT_SERIAL_PROP_STOP_BITS,
               settings.stop_bits, PTZ_PORT_SERIAL_PROP_PARITY, settings.parity,
               PTZ_PORT_SERIAL_PROP_FLOW_CONTROL_RTSCTS, settings.flow_control_rtscts,
               PTZ_PORT_SERIAL_PROP_FLOW_CONTROL_XONXOFF, settings.flow_control_xonxoff, PTZ_PORT_SERIAL_PROP_BIAS,
               settings.bias, PTZ_PORT_SERIAL_PROP_TERMINATION, settings.termination, nullptr);
}
