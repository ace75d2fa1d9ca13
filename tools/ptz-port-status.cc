// ptz-port status: what a serial line runs now, asked of the tty itself;
// what is stored for it; and, from the port manager's monitor, who holds
// its lock. It only looks: the tty is opened without taking its lock and
// nothing is set on it.

#include "ptz-port-monitor.h"

#include <gyrant-ports/ptz-common.h>
#include <gyrant-sysroot.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "gyrant-owned.h"
#include "gyrant-termios-speed.h"
#include "pmd-config.h"
#include "pmd-kinds.h"

namespace ptz_port_tool {

namespace {

constexpr const char *kSettingsGroup = "Serial.Ser";

void line(const char *label, const std::string &text)
{
  std::printf("%-10s %s\n", (std::string(label) + ":").c_str(), text.c_str());
}

std::string yes_no(bool value)
{
  return value ? "yes" : "no";
}

// The device node of serial port index in the serial configuration file.
std::optional<std::string> serial_device(gint index, std::string *why)
{
  g_autofree gchar *path = gyrant_sysroot_path(GYRANT_PATH_SERIAL_CONF);
  g_autoptr(GKeyFile) file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, &error)) {
    *why = std::string(path) + ": " + error->message;
    return std::nullopt;
  }
  g_autofree gchar *group = g_strdup_printf("SerialPort%d", index);
  g_autofree gchar *device = g_key_file_get_string(file, group, "Device", &error);
  if (device == nullptr) {
    *why = std::string(path) + ": " + error->message;
    return std::nullopt;
  }
  return std::string(device);
}

std::string describe_tty(const std::string &device)
{
  gyrant::OwnedFd fd(open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  // Each errno is read before its text is built, whose allocations may
  // touch it.
  if (!fd) {
    const int open_errno = errno;
    return "cannot open " + device + ": " + g_strerror(open_errno);
  }
  struct termios attributes {};
  if (tcgetattr(fd.get(), &attributes) != 0) {
    const int tty_errno = errno;
    return device + " is not a tty: " + g_strerror(tty_errno);
  }
  guint32 rate = 0;
  std::string speed = gyrant_termios_rate_from_speed(cfgetospeed(&attributes), &rate) ? std::to_string(rate) + " bit/s"
                                                                                      : "an unnamed speed";
  const GyrantTermiosFraming character = gyrant_termios_framing(&attributes);
  std::string flow;
  if (attributes.c_cflag & CRTSCTS)
    flow = "RTS/CTS";
  if (attributes.c_iflag & (IXON | IXOFF))
    flow += std::string(flow.empty() ? "" : " and ") + "XON/XOFF";
  if (flow.empty())
    flow = "none";

  std::string rs485;
  struct serial_rs485 settings {};
  if (ioctl(fd.get(), TIOCGRS485, &settings) == 0)
    rs485 = (settings.flags & SER_RS485_ENABLED) ? "RS-485 on" : "RS-485 off";
  else if (const int rs485_errno = errno; rs485_errno == ENOTTY)
    rs485 = "no RS-485 on this tty";
  else
    rs485 = std::string("RS-485 unknown: ") + g_strerror(rs485_errno);
  fd.reset();

  char framing[16];
  std::snprintf(framing, sizeof(framing), "%d%c%d", character.data_bits, character.parity, character.stop_bits);
  return speed + ", " + framing + ", flow control " + flow + ", " + rs485 + " (" + device + ")";
}

std::string stored_int(gint index, const char *key)
{
  gint value = 0;
  return ptz_settings_get_int(kSettingsGroup, index, key, &value) ? std::to_string(value) : "-";
}

std::string stored_bool(gint index, const char *key)
{
  gboolean value = FALSE;
  return ptz_settings_get_boolean(kSettingsGroup, index, key, &value) ? yes_no(value) : "-";
}

std::string stored_shell(gint index, const char *format)
{
  gboolean value = FALSE;
  return ptz_settings_shell_get_boolean(&value, format, index) ? yes_no(value) : "-";
}

std::string describe_stored(gint index)
{
  // What config stored last, else the mode the camera's shell settings give.
  g_autofree gchar *mode = ptz_settings_get_string(kSettingsGroup, index, "PortMode");
  if (mode == nullptr)
    mode = ptz_settings_shell_get_string("SERIAL%d_MODE", index);
  g_autofree gchar *parity = ptz_settings_get_string(kSettingsGroup, index, "Parity");
  return std::string("mode ") + (mode != nullptr ? mode : "-") + ", " + stored_int(index, "BaudRate") +
         " bit/s, data bits " + stored_int(index, "DataBits") + ", parity " + (parity != nullptr ? parity : "-") +
         ", stop bits " + stored_int(index, "StopBits") + ", RTS/CTS " + stored_bool(index, "FlowControlRTSCTS") +
         ", XON/XOFF " + stored_bool(index, "FlowControlXONXOFF") + ", bias " + stored_shell(index, "SERIAL%d_BIAS") +
         ", termination " + stored_shell(index, "SERIAL%d_TERMINATION") + " (- : nothing stored)";
}

// The port-manager index whose configuration owns serial port index, read
// with the daemon's own reader; nothing, with why, when none does or the
// file cannot be read (the reader has said why on standard error).
std::optional<gint> manager_index_of_serial(gint index, std::string *why)
{
  g_autofree gchar *path = gyrant_sysroot_path(GYRANT_PATH_PORTMANAGERD_CONF);
  if (!g_file_test(path, G_FILE_TEST_EXISTS)) {
    *why = std::string("no port manager port serves it (") + path + " is not there)";
    return std::nullopt;
  }
  PmdConfig config;
  if (!pmd_config_load(path, &config)) {
    *why = std::string("unknown: ") + path + " cannot be read (the lines on standard error say why)";
    return std::nullopt;
  }
  // The port whose hello names the serial index, as the client view finds it.
  for (const PmdPortSettings &port : config.ports) {
    PmdHello fields;
    pmd_port_hello_fields(port, &fields);
    if (fields.serial_index == static_cast<guint32>(index))
      return port.index;
  }
  *why = std::string("no port manager port serves it (") + path + ")";
  return std::nullopt;
}

void show_serial(gint serial_index)
{
  std::string why;
  auto device = serial_device(serial_index, &why);
  if (!device) {
    line("line", "unknown: " + why);
  } else {
    line("line", describe_tty(*device));
  }
  line("stored", describe_stored(serial_index));
}

} // namespace

int run_status(const Options &options)
{
  std::string why;
  if (!port_option(options.port)->manager_port) {
    std::printf("serial port %d\n", options.index);
    show_serial(options.index);
    auto manager_index = manager_index_of_serial(options.index, &why);
    if (!manager_index) {
      line("lock", why);
      return 0;
    }
    auto hello = ask_monitor(*manager_index, &why);
    line("lock", hello ? "port manager port " + std::to_string(*manager_index) + ", " + describe_lock(hello->record)
                       : "port manager port " + std::to_string(*manager_index) + ": " + why);
    return 0;
  }

  auto hello = ask_monitor(options.index, &why);
  if (!hello) {
    std::fprintf(stderr, "ptz-port: status failed: %s\n", why.c_str());
    return 1;
  }
  const PmdHello &fields = hello->fields;
  std::printf("port manager port %d: %s\n", options.index, describe_port(fields).c_str());
  line("device", describe_device(fields));
  struct stat node {};
  if (fields.serial_index)
    show_serial(static_cast<gint>(*fields.serial_index));
  else if (!fields.device.empty() && stat(fields.device.c_str(), &node) == 0 && S_ISCHR(node.st_mode))
    line("line", describe_tty(fields.device));
  else
    line("line", "no tty behind this port");
  line("lock", describe_lock(hello->record));
  if (fields.full)
    line("monitors", std::to_string(*fields.full) + " connected, the most it serves: monitor would be refused");
  return 0;
}

} // namespace ptz_port_tool
