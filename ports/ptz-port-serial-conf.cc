// The serial hardware table: how many serial ports the camera has, the
// device node of each and what each can do electrically. Loaded once per
// process from the serial configuration file and never freed.

#include "ptz-port-serial-private.h"

#include <gyrant-log.h>
#include <gyrant-sysroot.h>

namespace {

// Number of ports in the table, -1 while the file is not loaded.
gint serial_ports = -1;
// serial_ports entries, each null when the port's group is missing.
PTZPortSerialConf **serial_port_conf = nullptr;

constexpr const char *kGeneralGroup = "General";
constexpr const char *kSerialPortsKey = "SerialPorts";
// Far more serial ports than any camera has. A larger count is a broken
// file: its table would take gigabytes and walking its groups minutes.
constexpr gint kMaxSerialPorts = 256;

struct BooleanKey {
  const char *key;
  gboolean PTZPortSerialConf::*field;
};

// In the order of the file's documentation; "Device" is read before them.
constexpr BooleanKey kBooleanKeys[] = {
    {"RS232", &PTZPortSerialConf::rs232},
    {"RS485_2W", &PTZPortSerialConf::rs485_2w},
    {"RS485_4W", &PTZPortSerialConf::rs485_4w},
    {"RS422", &PTZPortSerialConf::rs422},
    {"RTS_CTS", &PTZPortSerialConf::rts_cts},
    {"XONXOFF", &PTZPortSerialConf::xonxoff},
    {"RS485Bias", &PTZPortSerialConf::rs485_bias},
    {"RS485Termination", &PTZPortSerialConf::rs485_termination},
    {"RS485RTS_Active_High", &PTZPortSerialConf::rs485_rts_active_high},
};

void log_missing_key(const gchar *group, const gchar *key)
{
  gyrant_log(LOG_WARNING, "%s: Could not get %s:%s", "ptz_port_serial_read_conf", group, key);
}

PTZPortSerialConf *ptz_port_serial_read_conf(GKeyFile *key_file, gint port_index)
{
  g_autofree gchar *group = g_strdup_printf("SerialPort%d", port_index);
  if (!g_key_file_has_group(key_file, group)) {
    gyrant_log(LOG_WARNING, "%s: Could not find group %s", "ptz_port_serial_read_conf", group);
    return nullptr;
  }

  auto *conf = g_new0(PTZPortSerialConf, 1);
  g_autoptr(GError) error = nullptr;
  conf->device = g_key_file_get_string(key_file, group, "Device", &error);
  if (error != nullptr) {
    log_missing_key(group, "Device");
    g_clear_error(&error);
  }
  for (const auto &entry : kBooleanKeys) {
    conf->*entry.field = g_key_file_get_boolean(key_file, group, entry.key, &error);
    if (error != nullptr) {
      log_missing_key(group, entry.key);
      g_clear_error(&error);
    }
  }
  return conf;
}

} // namespace

extern "C" void ptz_port_serial_load_conf(void)
{
  g_autofree gchar *path = gyrant_sysroot_path(GYRANT_PATH_SERIAL_CONF);
  g_autoptr(GKeyFile) key_file = g_key_file_new();
  g_autoptr(GError) error = nullptr;

  if (!g_key_file_load_from_file(key_file, path, G_KEY_FILE_NONE, &error)) {
    gyrant_log(LOG_WARNING, "%s: Failed to load %s: %s", "ptz_port_serial_load_conf", path, error->message);
    return;
  }

  gint count = g_key_file_get_integer(key_file, kGeneralGroup, kSerialPortsKey, &error);
  // A negative count is as unusable as an unreadable one: the file counts
  // as not loaded, nothing is allocated, and the next construction retries.
  if (error != nullptr || count < 0) {
    serial_ports = -1;
    return;
  }
  if (count > kMaxSerialPorts) {
    gyrant_log(LOG_WARNING, "%s: %s:%s is %d, more than %d ports", "ptz_port_serial_load_conf", kGeneralGroup,
               kSerialPortsKey, count, kMaxSerialPorts);
    serial_ports = -1;
    return;
  }

  serial_ports = count;
  serial_port_conf = g_new0(PTZPortSerialConf *, count > 0 ? count : 1);
  for (gint i = 0; i < count; i++)
    serial_port_conf[i] = ptz_port_serial_read_conf(key_file, i);
}

extern "C" const PTZPortSerialConf *ptz_port_serial_conf_get(gint port_index)
{
  if (serial_port_conf == nullptr || port_index < 0 || port_index >= serial_ports)
    return nullptr;
  return serial_port_conf[port_index];
}

extern "C" gint ptz_port_serial_conf_count(void)
{
  return serial_ports;
}

extern "C" void ptz_port_serial_conf_ensure_loaded(void)
{
  if (serial_ports == -1 && serial_port_conf == nullptr)
    ptz_port_serial_load_conf();
}

extern "C" void ptz_port_serial_conf_forget(void)
{
  for (gint i = 0; serial_port_conf != nullptr && i < serial_ports; i++) {
    if (serial_port_conf[i] != nullptr)
      g_free(serial_port_conf[i]->device);
    g_free(serial_port_conf[i]);
  }
  g_clear_pointer(&serial_port_conf, g_free);
  serial_ports = -1;
}
