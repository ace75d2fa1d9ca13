#include "ptz-port-kinds.h"

#include <gyrant-ports/ptz-port-client.h>
#include <gyrant-ports/ptz-port-coax.h>
#include <gyrant-ports/ptz-port-config.h>
#include <gyrant-ports/ptz-port-i2c.h>
#include <gyrant-ports/ptz-port-protocol.h>
#include <gyrant-ports/ptz-port-remote-zerin.h>
#include <gyrant-ports/ptz-port-serial.h>
#include <gyrant-sysroot.h>

#include <gyrant-owned.h>
#include <gyrant-unix-socket.h>

#include <gio/gio.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gyrant-i2c-port.h"
#include "pelco-d.h"

namespace ptz_port_tool {

namespace {

// ------------------------------------------------------------------------
// Option values

bool read_no_value(const PortOption &, const std::string &, Options *options, std::string *)
{
  options->index = 0;
  return true;
}

bool read_port_index(const PortOption &option, const std::string &value, Options *options, std::string *error)
{
  guint64 index = 0;
  if (!pelco_d::parse_unsigned(value.c_str(), kMaxPortIndex, &index)) {
    *error =
        std::string(option.name) + ": \"" + value + "\" is not a port index from 0 to " + std::to_string(kMaxPortIndex);
    return false;
  }
  options->index = static_cast<gint>(index);
  return true;
}

bool read_i2c_device(const PortOption &option, const std::string &value, Options *options, std::string *error)
{
  if (!g_path_is_absolute(value.c_str())) {
    *error = std::string(option.name) + ": \"" + value + "\" is not an absolute path (/dev/i2c-N)";
    return false;
  }
  options->index = 0;
  options->i2c.device = value;
  return true;
}

// ------------------------------------------------------------------------
// Factories

PTZPort *make_serial(const Options &options, std::string *description, std::string *error)
{
  PTZPortSerial *serial = ptz_port_serial_new(options.index);
  if (serial == nullptr) {
    g_autofree gchar *conf = gyrant_sysroot_path(GYRANT_PATH_SERIAL_CONF);
    *error = "serial port " + std::to_string(options.index) + " is not one of the ports of " + conf;
    return nullptr;
  }
  *description = "serial port " + std::to_string(options.index) + ", " + describe_serial_port(serial);
  return PTZ_PORT(serial);
}

void read_serial_line(PTZPort *port, PTZPortConfigSerial *record, std::string *mode, std::string *parity)
{
  g_autofree gchar *port_mode = nullptr;
  g_autofree gchar *port_parity = nullptr;
  g_object_get(port, PTZ_PORT_SERIAL_PROP_PORT_MODE, &port_mode, PTZ_PORT_SERIAL_PROP_PARITY, &port_parity, nullptr);
  if (port_mode != nullptr)
    *mode = port_mode;
  if (port_parity != nullptr)
    *parity = port_parity;
  auto *current = PTZ_PORT_SERIAL(port);
  record->baud_rate = current->baud_rate;
  record->data_bits = current->data_bits;
  record->stop_bits = current->stop_bits;
  record->flow_control_rtscts = current->flow_control_rtscts;
  record->flow_control_xonxoff = current->flow_control_xonxoff;
  record->bias = current->bias;
  record->termination = current->termination;
}

// The port is not open yet, so the mark reaches no line.
void mark_serial_line(PTZPort *port)
{
  PTZ_PORT_SERIAL(port)->data_bits = 0;
}

// A refused port mode leaves every field as it was; an applied config takes
// the numbers as given.
bool serial_line_took(PTZPort *port, const PTZPortConfigSerial &requested, std::string *now)
{
  auto *serial = PTZ_PORT_SERIAL(port);
  *now = describe_serial_port(serial);
  return serial->baud_rate == requested.baud_rate && serial->data_bits == requested.data_bits &&
         serial->stop_bits == requested.stop_bits;
}

constexpr OwnLine kSerialLine = {read_serial_line, mark_serial_line, serial_line_took};

PTZPort *make_client(const Options &options, std::string *description, std::string *)
{
  g_autofree gchar *socket = gyrant_sysroot_path(GYRANT_PATH_PORTMANAGER_SOCKET);
  *description =
      "port manager port " + std::to_string(options.index) + ", socket " + socket + std::to_string(options.index);
  return PTZ_PORT(ptz_port_client_new(options.index));
}

// Why a port client's open failed, found by asking the daemon once more on
// a connection of our own: not running, full, PTZ server disabled (and
// whether the bus could have enabled it).
std::string client_open_hint(const Options &options)
{
  const int index = options.index;
  g_autofree gchar *base = gyrant_sysroot_path(GYRANT_PATH_PORTMANAGER_SOCKET);
  const std::string path = std::string(base) + std::to_string(index);
  GyrantUnixConnectResult connected = {};
  gyrant::OwnedFd fd(gyrant_unix_connect(path.c_str(), GYRANT_UNIX_CONNECT_BLOCKING, &connected));
  if (!fd) {
    if (connected.step == GYRANT_UNIX_CONNECT_PATH_TOO_LONG)
      return "the socket path " + path + " is too long";
    if (connected.step == GYRANT_UNIX_CONNECT_SOCKET)
      return std::string("no socket: ") + g_strerror(connected.error);
    return port_manager_absent(index, path, connected.error);
  }
  // The answer's header, or none when the daemon closes without one (it is
  // full) or does not answer in time.
  PTZPortMessageHeader header = {};
  gsize got = 0;
  if (send_connect_req(fd.get()) == 0 && send_config_req(fd.get(), nullptr) == 0) {
    struct pollfd entry = {fd.get(), POLLIN, 0};
    while (got < sizeof header && poll(&entry, 1, 3000) > 0) {
      ssize_t count = recv(fd.get(), reinterpret_cast<char *>(&header) + got, sizeof header - got, 0);
      if (count <= 0)
        break;
      got += static_cast<gsize>(count);
    }
  }
  fd.reset();
  const bool answered = got == sizeof header && get_message_type(&header) == MESSAGE_TYPE_CONNECT_RESP;
  if (answered && get_message_status(&header) == MESSAGE_STATUS_OK)
    return "ptz-portmanagerd serves port " + std::to_string(index) + " now; the refusal was passing";
  if (!answered)
    return "ptz-portmanagerd runs but closed the connection without an answer: it is full (MaxClients) or "
           "refused the connection (see its log)";
  ServerState server = ptz_server_state(index);
  switch (server.kind) {
  case ServerState::Kind::NoBus:
    return "the PTZ server of port " + std::to_string(index) +
           " is disabled, and the system bus to enable it is unreachable (" + server.detail + ")";
  case ServerState::Kind::NotOnBus:
    return "the PTZ server of port " + std::to_string(index) +
           " is disabled, and the daemon could not be reached on the system bus to enable it (" + server.detail + ")";
  default:
    if (get_message_status(&header) != MESSAGE_STATUS_FAILED)
      return "ptz-portmanagerd refused the connection with status " + std::to_string(get_message_status(&header));
    return "the PTZ server of port " + std::to_string(index) + " is disabled (PtzServerEnabled=false)";
  }
}

PTZPort *make_dummy(const Options &, std::string *description, std::string *)
{
  *description = "dummy port (accepts everything, reads back zeros)";
  return ptz_port_dummy_new();
}

PTZPort *make_coax(const Options &options, std::string *description, std::string *)
{
  PTZPortCoax *coax = ptz_port_coax_new(options.index);
  *description = "coax channel " + std::to_string(options.index) + ", encoder socket " + coax->device;
  return PTZ_PORT(coax);
}

std::string coax_open_hint(const Options &)
{
  g_autofree gchar *socket = gyrant_sysroot_path(GYRANT_PATH_COAX_SOCKET);
  return std::string("is the encoder daemon (or ptz-sim encoder) serving ") + socket + "?";
}

PTZPort *make_remote(const Options &options, std::string *description, std::string *error)
{
  PTZPortRemoteZerin *remote = ptz_port_remote_zerin_new(options.index);
  if (remote == nullptr) {
    *error = "the remote port could not be made";
    return nullptr;
  }
  *description = "remote camera channel " + std::to_string(options.index) + ", opened over D-Bus";
  return PTZ_PORT(remote);
}

// The service is reached over the system bus: a missing bus or a service
// that is not on it is said as such, before the channel is blamed.
std::string remote_open_hint(const Options &options)
{
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr)
    return std::string("there is no system bus to reach the remote camera-control service on (") + error->message +
           "; is DBUS_SYSTEM_BUS_ADDRESS right?)";
  g_autoptr(GVariant) owner =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetNameOwner", g_variant_new("(s)", PTZ_PORT_REMOTE_ZERIN_BUS_NAME),
                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (owner == nullptr)
    return std::string("nobody owns ") + PTZ_PORT_REMOTE_ZERIN_BUS_NAME +
           " on the system bus: is the remote camera-control service (or ptz-sim remote) running?";
  return "does the remote camera-control service on the system bus serve channel " + std::to_string(options.index) +
         "?";
}

PTZPort *make_i2c(const Options &options, std::string *description, std::string *)
{
  const I2cSettings &i2c = options.i2c;
  PTZPortI2c *port =
      gyrant_i2c_port_new(i2c.device.c_str(), i2c.address, i2c.irq_pin.c_str(), i2c.max_write_size, i2c.read_size);
  g_autofree gchar *address = g_strdup_printf("0x%02x", i2c.address);
  *description = std::string("I2C controller ") + address + " on " + i2c.device + ", interrupt line " + i2c.irq_pin +
                 ", write frames up to " + std::to_string(i2c.max_write_size) + " bytes, responses of " +
                 std::to_string(i2c.read_size) + " + 1";
  return PTZ_PORT(port);
}

std::string i2c_open_hint(const Options &options)
{
  return "is " + options.i2c.device + " there (ptz-sim i2c -- ptz-port ...) and the line " + options.i2c.irq_pin +
         " served?";
}

// ------------------------------------------------------------------------
// The settings of an I2C port

bool read_ranged(const KindSetting &setting, const std::string &value, guint64 min, guint64 max, guint64 *parsed,
                 std::string *error)
{
  if (pelco_d::parse_unsigned(value.c_str(), max, parsed) && *parsed >= min)
    return true;
  *error = std::string(setting.name) + ": \"" + value + "\" is not a number from " + std::to_string(min) + " to " +
           std::to_string(max);
  return false;
}

bool read_i2c_address(const KindSetting &setting, const std::string &value, Options *options, std::string *error)
{
  guint64 parsed = 0;
  if (!read_ranged(setting, value, 0, 0x7F, &parsed, error))
    return false;
  options->i2c.address = static_cast<guint8>(parsed);
  return true;
}

bool read_irq_pin(const KindSetting &, const std::string &value, Options *options, std::string *error)
{
  if (value.empty()) {
    *error = "--irq needs a GPIO number or a line name";
    return false;
  }
  options->i2c.irq_pin = value;
  return true;
}

// The frame limits are the port's own (ptz-port-i2c.h).
bool read_read_size(const KindSetting &setting, const std::string &value, Options *options, std::string *error)
{
  guint64 parsed = 0;
  if (!read_ranged(setting, value, PTZ_PORT_I2C_MIN_READ_SIZE, PTZ_PORT_I2C_MAX_READ_SIZE, &parsed, error))
    return false;
  options->i2c.read_size = static_cast<guint>(parsed);
  return true;
}

bool read_write_size(const KindSetting &setting, const std::string &value, Options *options, std::string *error)
{
  guint64 parsed = 0;
  if (!read_ranged(setting, value, PTZ_PORT_I2C_MIN_WRITE_SIZE, PTZ_PORT_I2C_MAX_WRITE_SIZE, &parsed, error))
    return false;
  options->i2c.max_write_size = static_cast<guint>(parsed);
  return true;
}

constexpr KindSetting kI2cSettings[] = {
    {"--i2c-address", "A", "7-bit slave address of the controller (default 0x20;\n--address is the Pelco-D camera's)",
     read_i2c_address},
    {"--irq", "PIN", "interrupt line: GPIO number or line name (default ptz_irq)", read_irq_pin},
    {"--read-size", "N",
     "payload bytes of a response frame, " G_STRINGIFY(PTZ_PORT_I2C_MIN_READ_SIZE) " to " G_STRINGIFY(
         PTZ_PORT_I2C_MAX_READ_SIZE) " (default 7)",
     read_read_size},
    {"--write-size", "N",
     "largest write frame, " G_STRINGIFY(PTZ_PORT_I2C_MIN_WRITE_SIZE) " to " G_STRINGIFY(
         PTZ_PORT_I2C_MAX_WRITE_SIZE) " bytes (default 36)",
     read_write_size},
};

// ------------------------------------------------------------------------
// The table

constexpr PortOption kPortOptions[] = {
    {.kind = PortKind::Serial,
     .name = "--serial",
     .value_label = "N",
     .help = "local serial port N of serial_port.conf (under GYRANT_SYSROOT)",
     .read_value = read_port_index,
     .make_port = make_serial,
     .own_line = &kSerialLine},
    {.kind = PortKind::Client,
     .name = "--client",
     .value_label = "N",
     .help = "port N of the port manager daemon (ptz-portmanagerd), over its\n"
             "socket; config also enables the daemon's PTZ server over D-Bus",
     .read_value = read_port_index,
     .make_port = make_client,
     .open_hint = client_open_hint,
     .manager_port = true},
    {.kind = PortKind::Dummy,
     .name = "--dummy",
     .help = "a port that accepts everything and reads back zeros",
     .read_value = read_no_value,
     .make_port = make_dummy,
     .opened = "handle"},
    {.kind = PortKind::Coax,
     .name = "--coax",
     .value_label = "N",
     .help = "coax channel N, through the encoder daemon's socket",
     .read_value = read_port_index,
     .make_port = make_coax,
     .open_hint = coax_open_hint},
    {.kind = PortKind::Remote,
     .name = "--remote",
     .value_label = "N",
     .help = "channel N of a remote camera, opened through the remote camera-control\n"
             "service on the system bus",
     .read_value = read_port_index,
     .make_port = make_remote,
     .open_hint = remote_open_hint,
     .open_gives_zero = true},
    {.kind = PortKind::I2c,
     .name = "--i2c",
     .value_label = "DEVICE",
     .help = "the I2C PTZ controller on i2c-dev node DEVICE (see I2C settings)",
     .read_value = read_i2c_device,
     .make_port = make_i2c,
     .open_hint = i2c_open_hint,
     .settings_heading = "I2C settings",
     .settings = kI2cSettings},
};

std::string option_with_value(const PortOption &option)
{
  return option.value_label != nullptr ? std::string(option.name) + " " + option.value_label : option.name;
}

} // namespace

std::string port_manager_absent(gint index, const std::string &path, int error)
{
  return "ptz-portmanagerd is not running or does not serve port " + std::to_string(index) + " (" + path + ": " +
         g_strerror(error) + ")";
}

ServerState ptz_server_state(int index)
{
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr)
    return {ServerState::Kind::NoBus, error->message};
  g_autofree gchar *name = g_strdup_printf(PTZ_PORT_CLIENT_MANAGER_BUS_NAME_FORMAT, index);
  g_autofree gchar *path = g_strdup_printf(PTZ_PORT_CLIENT_MANAGER_OBJECT_PATH_FORMAT, index);
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, name, path, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", PTZ_PORT_CLIENT_MANAGER_INTERFACE, PTZ_PORT_CLIENT_MANAGER_PROP_PTZ_SERVER_ENABLED),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
  if (reply == nullptr)
    return {ServerState::Kind::NotOnBus, error->message};
  g_autoptr(GVariant) value = nullptr;
  g_variant_get(reply, "(v)", &value);
  bool enabled = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  return {enabled ? ServerState::Kind::Enabled : ServerState::Kind::Disabled, ""};
}

std::string describe_serial_port(PTZPortSerial *port)
{
  g_autofree gchar *device = nullptr;
  g_autofree gchar *mode = nullptr;
  g_autofree gchar *parity = nullptr;
  gint baud_rate = 0;
  gint data_bits = 0;
  gint stop_bits = 0;
  g_object_get(port, PTZ_PORT_SERIAL_PROP_DEVICE, &device, PTZ_PORT_SERIAL_PROP_PORT_MODE, &mode,
               PTZ_PORT_SERIAL_PROP_BAUD_RATE, &baud_rate, PTZ_PORT_SERIAL_PROP_DATA_BITS, &data_bits,
               PTZ_PORT_SERIAL_PROP_STOP_BITS, &stop_bits, PTZ_PORT_SERIAL_PROP_PARITY, &parity, nullptr);
  char parity_letter = parity != nullptr && parity[0] != '\0' ? parity[0] : '?';
  return std::string("device ") + (device != nullptr ? device : "(none)") + ", " +
         (mode != nullptr ? mode : "(no mode)") + " " + std::to_string(baud_rate) + " " + std::to_string(data_bits) +
         parity_letter + std::to_string(stop_bits);
}

std::span<const PortOption> port_options()
{
  return kPortOptions;
}

const PortOption *port_option(PortKind kind)
{
  for (const PortOption &option : kPortOptions)
    if (option.kind == kind)
      return &option;
  return nullptr;
}

std::string port_option_list()
{
  std::string list;
  const size_t count = std::size(kPortOptions);
  for (size_t i = 0; i < count; i++) {
    if (i > 0)
      list += i + 1 == count ? " or " : ", ";
    list += option_with_value(kPortOptions[i]);
  }
  return list;
}

std::string port_option_choice()
{
  std::string choice;
  for (const PortOption &option : kPortOptions)
    choice += (choice.empty() ? "" : " | ") + option_with_value(option);
  return choice;
}

} // namespace ptz_port_tool
