#include "pmd-check.h"

#include <gyrant-log.h>
#include <gyrant-sysroot.h>

#include <grp.h>
#include <unistd.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pmd-config.h"

namespace {

// The serial configuration file as the serial port reads it: the count in
// [General], then per port [SerialPort<N>] with Device and these flags.
constexpr const char *kGeneralGroup = "General";
constexpr const char *kSerialPortsKey = "SerialPorts";
constexpr gint kMaxSerialPorts = 256;
constexpr std::array<const char *, 9> kSerialFlagKeys = {
    "RS232",     "RS485_2W",         "RS485_4W",
    "RS422",     "RTS_CTS",          "XONXOFF",
    "RS485Bias", "RS485Termination", "RS485RTS_Active_High",
};

// getgrnam_r also returns 0 when no group has this name and then leaves found null, so both
// results are tested.
bool group_exists(const char *name)
{
  long size = sysconf(_SC_GETGR_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size, and 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<gsize>(size) : 16384);
  struct group entry {};
  struct group *found = nullptr;
  return getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
}

// One line per group that is missing, at its first port: a [Daemon] group
// that all 256 ports inherit is one mistake.
bool check_socket_groups(const PmdConfig &config, const char *path)
{
  std::map<std::string, std::vector<gint>> missing; // group name, port indexes
  std::vector<std::string> order;
  for (const PmdPortSettings &settings : config.ports) {
    if (settings.socket_group.empty())
      continue;
    auto found = missing.find(settings.socket_group);
    if (found != missing.end()) {
      found->second.push_back(settings.index);
      continue;
    }
    if (group_exists(settings.socket_group.c_str()))
      continue;
    missing[settings.socket_group].push_back(settings.index);
    order.push_back(settings.socket_group);
  }
  for (const std::string &group : order) {
    const std::vector<gint> &ports = missing[group];
    if (ports.size() == 1)
      gyrant_log(LOG_ERR, "%s: %s: [Port %d] SocketGroup: no group \"%s\" on this system", "pmd_check", path, ports[0],
                 group.c_str());
    else
      gyrant_log(LOG_ERR,
                 "%s: %s: [Port %d] SocketGroup: no group \"%s\" on this system (nor for the %zu more ports "
                 "that use it)",
                 "pmd_check", path, ports[0], group.c_str(), ports.size() - 1);
  }
  return order.empty();
}

// A missing group ends the check at once, since each key in it would fail too. After that a bad
// key only clears ok, and the remaining keys are still read.
bool check_serial_port(GKeyFile *file, const char *serial_path, gint serial_index)
{
  g_autofree gchar *group = g_strdup_printf("SerialPort%d", serial_index);
  if (!g_key_file_has_group(file, group)) {
    gyrant_log(LOG_ERR, "%s: %s: [%s] missing", "pmd_check", serial_path, group);
    return false;
  }
  bool ok = true;
  g_autoptr(GError) error = nullptr;
  g_autofree gchar *device = g_key_file_get_string(file, group, "Device", &error);
  // A missing key gives null with error set, while "Device=" gives an empty string without an
  // error. The message needs a text for both.
  if (device == nullptr || *device == '\0') {
    gyrant_log(LOG_ERR, "%s: %s: [%s] Device: %s", "pmd_check", serial_path, group,
               error != nullptr ? error->message : "empty");
    ok = false;
  }
  for (const char *key : kSerialFlagKeys) {
    // GLib wants an empty error on entry. One left from Device or an earlier flag would also be
    // taken for a failure of this key.
    g_clear_error(&error);
    // The value is dropped; only its parsing counts. An absent key is an error as well, so all
    // nine flags must be present.
    g_key_file_get_boolean(file, group, key, &error);
    if (error != nullptr) {
      gyrant_log(LOG_ERR, "%s: %s: [%s] %s: %s", "pmd_check", serial_path, group, key, error->message);
      ok = false;
    }
  }
  return ok;
}

// Only when a port of kind serial is configured: a camera without one
// needs no serial configuration file.
bool check_serial_file(const PmdConfig &config, const char *path)
{
  std::set<std::pair<gint, gint>> serial_ports; // serial index, port index
  for (const PmdPortSettings &settings : config.ports)
    if (settings.kind == PmdPortKind::Serial)
      serial_ports.insert({settings.serial_index, settings.index});
  if (serial_ports.empty())
    return true;

  g_autofree gchar *serial_path = gyrant_sysroot_path(GYRANT_PATH_SERIAL_CONF);
  g_autoptr(GKeyFile) file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_load_from_file(file, serial_path, G_KEY_FILE_NONE, &error)) {
    gyrant_log(LOG_ERR, "%s: %s: the serial ports need %s: %s", "pmd_check", path, serial_path, error->message);
    return false;
  }
  // The call returns 0 on failure, which is also a valid count, so error decides and not the
  // value.
  gint count = g_key_file_get_integer(file, kGeneralGroup, kSerialPortsKey, &error);
  if (error != nullptr) {
    gyrant_log(LOG_ERR, "%s: %s: [%s] %s: %s", "pmd_check", serial_path, kGeneralGroup, kSerialPortsKey,
               error->message);
    return false;
  }
  if (count < 0 || count > kMaxSerialPorts) {
    gyrant_log(LOG_ERR, "%s: %s: [%s] %s: %d is not from 0 to %d", "pmd_check", serial_path, kGeneralGroup,
               kSerialPortsKey, count, kMaxSerialPorts);
    return false;
  }

  bool ok = true;
  std::set<gint> checked;
  for (const auto &[serial_index, port_index] : serial_ports) {
    // Serial indices start at 0: with a count of 2, indices 0 and 1 pass and 2 is reported.
    if (serial_index >= count) {
      gyrant_log(LOG_ERR, "%s: %s: [Port %d] SerialIndex: serial port %d is not one of %s, which has %d", "pmd_check",
                 path, port_index, serial_index, serial_path, count);
      ok = false;
      continue;
    }
    if (checked.insert(serial_index).second && !check_serial_port(file, serial_path, serial_index))
      ok = false;
  }
  return ok;
}

} // namespace

gboolean pmd_check(const char *path, gsize *ports)
{
  *ports = 0;
  PmdConfig config;
  if (!pmd_config_load(path, &config))
    return FALSE;
  // Both checks run before their results are combined; joined directly with &&, a bad group would
  // hide the serial errors.
  bool groups_ok = check_socket_groups(config, path);
  bool serial_ok = check_serial_file(config, path);
  *ports = config.ports.size();
  return groups_ok && serial_ok;
}
