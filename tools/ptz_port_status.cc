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
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "gyrant-termios-speed.h"

namespace ptz_port_tool {

namespace {

constexpr const char *kSettingsGroup = "Serial.Ser";
// One budget for the whole hello, connect excluded: ask_monitor turns it into a deadline that all
// its reads share.
constexpr int kHelloTimeoutMs = 2000;

// The colon is joined to the label before padding, so the label and its colon fill ten columns
// together and the texts line up: "lock:" gets five spaces of padding and then the separating one.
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
  // O_NONBLOCK keeps open from waiting for a carrier on a line whose modem control is active, and
  // O_NOCTTY keeps the tty from becoming the tool's controlling terminal.
  int fd = open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return "cannot open " + device + ": " + g_strerror(errno);
  struct termios attributes {};
  if (tcgetattr(fd, &attributes) != 0) {
    // The text is built before the close, because close may change errno.
    std::string text = device + " is not a tty: " + g_strerror(errno);
    close(fd);
    return text;
  }
  guint32 rate = 0;
  // Only the output speed is reported. A speed code that the helper cannot turn into a rate
  // becomes words, so the rest of the line's state is still shown.
  std::string speed = gyrant_termios_rate_from_speed(cfgetospeed(&attributes), &rate) ? std::to_string(rate) + " bit/s"
                                                                                      : "an unnamed speed";
  int data_bits = 8;
  // CSIZE is a field of several bits, so it is masked and compared as a whole. CS8 has no case of
  // its own: it takes the default and keeps the 8 set above.
  switch (attributes.c_cflag & CSIZE) {
  case CS5:
    data_bits = 5;
    break;
  case CS6:
    data_bits = 6;
    break;
  case CS7:
    data_bits = 7;
    break;
  default:
    break;
  }
  char parity = 'N';
  // PARODD and CMSPAR count only while PARENB is set. CMSPAR makes the parity bit constant, and
  // PARODD then picks mark (M) over space (S) instead of odd over even.
  if (attributes.c_cflag & PARENB) {
    bool odd = attributes.c_cflag & PARODD;
    if (attributes.c_cflag & CMSPAR)
      parity = odd ? 'M' : 'S';
    else
      parity = odd ? 'O' : 'E';
  }
  int stop_bits = (attributes.c_cflag & CSTOPB) ? 2 : 1;
  std::string flow;
  if (attributes.c_cflag & CRTSCTS)
    flow = "RTS/CTS";
  // Software flow control in either direction is enough to be named. With CRTSCTS set as well the
  // text becomes "RTS/CTS and XON/XOFF".
  if (attributes.c_iflag & (IXON | IXOFF))
    flow += std::string(flow.empty() ? "" : " and ") + "XON/XOFF";
  if (flow.empty())
    flow = "none";

  std::string rs485;
  struct serial_rs485 settings {};
  // A failure here does not spoil the answer: ENOTTY means that the tty's driver does not offer
  // this request, and other errors are quoted. errno is read before the descriptor is closed.
  if (ioctl(fd, TIOCGRS485, &settings) == 0)
    rs485 = (settings.flags & SER_RS485_ENABLED) ? "RS-485 on" : "RS-485 off";
  else if (errno == ENOTTY)
    rs485 = "no RS-485 on this tty";
  else
    rs485 = std::string("RS-485 unknown: ") + g_strerror(errno);
  close(fd);

  char framing[16];
  // Gives the usual short form: CS8 without PARENB or CSTOPB is "8N1", and CS7 with PARENB, PARODD
  // and CSTOPB is "7O2".
  std::snprintf(framing, sizeof(framing), "%d%c%d", data_bits, parity, stop_bits);
  return speed + ", " + framing + ", flow control " + flow + ", " + rs485 + " (" + device + ")";
}

// The getter's return value, not the number, decides on "-", so a stored 0 is printed as "0" and
// stays distinct from nothing stored.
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

// Takes a printf format for the shell variable's name, unlike stored_bool, which takes a plain
// key: "SERIAL%d_BIAS" with index 0 asks for SERIAL0_BIAS.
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

// The port-manager index whose configuration owns serial port index.
std::optional<gint> manager_index_of_serial(gint index)
{
  g_autofree gchar *path = gyrant_sysroot_path(GYRANT_PATH_PORTMANAGERD_CONF);
  g_autoptr(GKeyFile) file = g_key_file_new();
  if (!g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, nullptr))
    return std::nullopt;
  g_auto(GStrv) groups = g_key_file_get_groups(file, nullptr);
  for (gchar **group = groups; *group != nullptr; group++) {
    gint manager_index = -1;
    if (std::sscanf(*group, "Port %d", &manager_index) != 1)
      continue;
    g_autofree gchar *kind = g_key_file_get_string(file, *group, "Kind", nullptr);
    g_autoptr(GError) error = nullptr;
    gint serial_index = g_key_file_get_integer(file, *group, "SerialIndex", &error);
    // The error has to be checked as well as the number: g_key_file_get_integer returns 0 when the
    // key is missing or malformed, and such a group would otherwise pass for the owner of serial
    // port 0.
    if (g_strcmp0(kind, "serial") == 0 && error == nullptr && serial_index == index)
      return manager_index;
  }
  return std::nullopt;
}

// The hello record of index's monitor; nothing (why says why) when no port
// manager answers there.
std::optional<PmdMonitorRecord> ask_monitor(gint index, std::string *why)
{
  g_autofree gchar *base = gyrant_sysroot_path(GYRANT_PATH_PORTMANAGER_MONITOR);
  std::string path = std::string(base) + std::to_string(index);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // Equal length is refused too, since the terminating zero needs a byte. The zeroed address then
  // supplies that byte after the copy.
  if (path.size() >= sizeof(address.sun_path)) {
    *why = path + ": path too long";
    return std::nullopt;
  }
  path.copy(address.sun_path, sizeof(address.sun_path) - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0) {
    *why = "the port manager does not answer on " + path + ": " + g_strerror(errno);
    if (fd >= 0)
      close(fd);
    return std::nullopt;
  }
  std::vector<guint8> input;
  PmdMonitorRecord record;
  // The deadline is fixed before the first read, so a peer that sends its hello in small pieces
  // cannot stretch the wait.
  gint64 deadline = g_get_monotonic_time() + kHelloTimeoutMs * 1000;
  // A result of 0 from decode is taken as "more bytes needed". The first pass runs it on an empty
  // buffer, and each later pass on everything received so far, so a record split over several
  // reads is put together here.
  while (pmd_monitor_wire::decode(input.data(), input.size(), &record) == 0) {
    gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
    struct pollfd entry = {fd, POLLIN, 0};
    guint8 buffer[4096];
    ssize_t count = -1;
    if (left_ms > 0 && poll(&entry, 1, static_cast<int>(left_ms)) == 1)
      count = recv(fd, buffer, sizeof(buffer), 0);
    // The count stays -1 when the time is up or poll reports nothing, so a timeout, a receive
    // error and a peer that closes the connection (count 0) all end here.
    if (count <= 0) {
      *why = "no answer from " + path;
      close(fd);
      return std::nullopt;
    }
    input.insert(input.end(), buffer, buffer + count);
  }
  close(fd);
  if (record.kind != PmdMonitorKind::Hello) {
    *why = path + " does not start with a hello";
    return std::nullopt;
  }
  return record;
}

// Client number 0 stands for no holder. The number of waiting clients is added in both cases.
std::string describe_lock(const PmdMonitorRecord &hello)
{
  std::string text = hello.client == 0 ? "free"
                                       : "held by client " + std::to_string(hello.client) + " (lock type " +
                                             std::to_string(hello.lock_type) + ")";
  return text + ", " + std::to_string(hello.count) + " waiting";
}

// "serial_index=0" in "P0 kind=serial serial_index=0".
std::optional<std::string> description_value(const std::string &description, const std::string &key)
{
  // The leading space makes the key match only as a whole word: "index" does not match inside
  // "serial_index=0". In the sample above " serial_index=" is found at 14 and is 14 characters
  // long, so the value starts at 28 and runs to the end, giving "0". A value in the middle stops
  // at the next space.
  std::string needle = " " + key + "=";
  size_t at = description.find(needle);
  if (at == std::string::npos)
    return std::nullopt;
  size_t start = at + needle.size();
  size_t end = description.find(' ', start);
  return description.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Both lines are printed whatever happens: when the device is unknown, its reason takes the place
// of the live state, and the stored settings still follow.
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
  if (options.port == PortKind::Serial) {
    std::printf("serial port %d\n", options.index);
    show_serial(options.index);
    // The user gave a serial index, but monitors are numbered by port manager port, so the index
    // is translated first. Having no such port, or a monitor that stays silent, only changes the
    // lock line: the state of the tty is already printed and the status remains 0.
    auto manager_index = manager_index_of_serial(options.index);
    if (!manager_index) {
      g_autofree gchar *conf = gyrant_sysroot_path(GYRANT_PATH_PORTMANAGERD_CONF);
      line("lock", std::string("no port manager port serves it (") + conf + ")");
      return 0;
    }
    auto hello = ask_monitor(*manager_index, &why);
    line("lock", hello ? "port manager port " + std::to_string(*manager_index) + ", " + describe_lock(*hello)
                       : "port manager port " + std::to_string(*manager_index) + ": " + why);
    return 0;
  }

  // Here the index is already the port manager's. The hello is the only source for the
  // description, the device and the lock, so without it the command fails instead of printing part
  // of a status.
  auto hello = ask_monitor(options.index, &why);
  if (!hello) {
    std::fprintf(stderr, "ptz-port: status failed: %s\n", why.c_str());
    return 1;
  }
  std::string description(hello->payload.begin(), hello->payload.end());
  std::printf("port manager port %d: %s\n", options.index, description.c_str());
  if (auto serial_index = description_value(description, "serial_index")) {
    guint64 parsed = 0;
    // The upper bound of G_MAXINT32 is what lets the parsed value be cast to gint without changing
    // it.
    if (g_ascii_string_to_unsigned(serial_index->c_str(), 10, 0, G_MAXINT32, &parsed, nullptr))
      show_serial(static_cast<gint>(parsed));
  } else if (auto device = description_value(description, "device")) {
    line("line", describe_tty(*device));
  } else {
    line("line", "no tty behind this port");
  }
  line("lock", describe_lock(*hello));
  return 0;
}

} // namespace ptz_port_tool
