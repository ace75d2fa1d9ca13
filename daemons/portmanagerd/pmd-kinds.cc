#include "pmd-kinds.h"

#include <gyrant-log.h>
#include <gyrant-ports/ptz-port-coax.h>
#include <gyrant-ports/ptz-port-config.h>
#include <gyrant-ports/ptz-port-i2c.h>
#include <gyrant-ports/ptz-port-remote-zerin.h>
#include <gyrant-ports/ptz-port-serial.h>
#include <gyrant-sysroot.h>

#include <stdlib.h>

#include <array>
#include <cstring>
#include <set>
#include <utility>

#include "gyrant-i2c-port.h"
#include "pmd-monitor-wire.h"
#include "pmd-port-echo.h"
#include "pmd-port-pty.h"
#include "pmd-port-worker.h"
#include "ptz-port-serial-private.h"

namespace {

// ------------------------------------------------------------------------
// Keys and their readers

// The I2C port keeps at most this many characters of a line name, and
// reads a pin whose first characters make a number as a GPIO number.
constexpr gsize kIrqPinMaxLength = 20;
constexpr gsize kIrqPinMaxDigits = 4;

constexpr PmdKeySpec kPtyDevice = {
    "Device",
    PmdValue::Path,
    "PATH",
    0,
    0,
    nullptr,
    "The tty the port owns, opened raw and locked; a link to it counts as the tty itself.",
    nullptr};

constexpr PmdKeySpec kSerialIndex = {"SerialIndex",
                                     PmdValue::Number,
                                     "N",
                                     0,
                                     255,
                                     nullptr,
                                     "The port of " GYRANT_PATH_SERIAL_CONF
                                     ", whose [SerialPortN] names its device and what it can do.",
                                     nullptr};

constexpr PmdKeySpec kCoaxChannel = {
    "CoaxChannel", PmdValue::Number, "N", 0, G_MAXINT32, nullptr, "The encoder daemon's coax channel.", nullptr};

constexpr PmdKeySpec kCoaxDevice = {
    "Device",
    PmdValue::Path,
    "PATH",
    0,
    0,
    GYRANT_PATH_COAX_SOCKET,
    "The encoder daemon's control socket; the default one lies under GYRANT_SYSROOT when that is set.",
    nullptr};

constexpr PmdKeySpec kI2cDevice = {
    "I2cDevice",
    PmdValue::Path,
    "PATH",
    0,
    0,
    nullptr,
    "The i2c-dev node of the controller's bus, as written: a test bed (ptz-sim i2c) emulates it at its /dev path.",
    nullptr};

constexpr PmdKeySpec kI2cAddress = {
    "I2cAddress", PmdValue::Number, "ADDRESS", 0, 0x7f, nullptr, "The controller's 7-bit slave address, such as 0x20.",
    nullptr};

constexpr PmdKeySpec kIrqPin = {
    "IrqPin",
    PmdValue::Text,
    "LINE",
    0,
    kIrqPinMaxLength,
    nullptr,
    "The controller's interrupt line, by its GPIO line name (case does not matter) or GPIO number.",
    "a line name of at most 20 characters, or a GPIO number of at most 4 digits"};

constexpr PmdKeySpec kMaxWriteSize = {
    "MaxWriteSize",
    PmdValue::Number,
    "N",
    PTZ_PORT_I2C_MIN_WRITE_SIZE,
    PTZ_PORT_I2C_MAX_WRITE_SIZE,
    nullptr,
    "The largest write frame the controller takes, in bytes; 4 of them are the frame's own.",
    nullptr};

constexpr PmdKeySpec kReadSize = {"ReadSize",
                                  PmdValue::Number,
                                  "N",
                                  PTZ_PORT_I2C_MIN_READ_SIZE,
                                  PTZ_PORT_I2C_MAX_READ_SIZE,
                                  nullptr,
                                  "The payload bytes of one response frame of the controller.",
                                  nullptr};

constexpr PmdKeySpec kRemoteChannel = {
    "RemoteChannel", PmdValue::Number, "N", 0, G_MAXINT32, nullptr, "The channel of the remote camera.", nullptr};

void read_no_keys(PmdKeyReader &, PmdPortSettings *) {}

void read_pty_keys(PmdKeyReader &reader, PmdPortSettings *settings)
{
  reader.read(kPtyDevice, &settings->device);
}

void read_serial_keys(PmdKeyReader &reader, PmdPortSettings *settings)
{
  reader.read(kSerialIndex, &settings->serial_index);
}

void read_coax_keys(PmdKeyReader &reader, PmdPortSettings *settings)
{
  reader.read(kCoaxChannel, &settings->coax_channel);
  reader.read(kCoaxDevice, &settings->device);
}

// A pin that begins like a number is read by the port as a GPIO number from
// its first four characters: anything more would be dropped unseen.
bool valid_irq_pin(const std::string &pin)
{
  if (pin.empty() || !(g_ascii_isdigit(pin[0]) || pin[0] == '-' || pin[0] == '+' || pin[0] == '.'))
    return true;
  if (pin.size() > kIrqPinMaxDigits)
    return false;
  for (char c : pin)
    if (!g_ascii_isdigit(c))
      return false;
  return true;
}

void read_i2c_keys(PmdKeyReader &reader, PmdPortSettings *settings)
{
  reader.read(kI2cDevice, &settings->i2c_device);
  reader.read(kI2cAddress, &settings->i2c_address);
  std::string pin;
  reader.read(kIrqPin, &pin);
  if (!valid_irq_pin(pin))
    reader.fail(kIrqPin.name, "\"%s\" is not %s", pin.c_str(), pmd_key_rule(kIrqPin).c_str());
  else if (!pin.empty())
    settings->irq_pin = pin;
  reader.read(kMaxWriteSize, &settings->max_write_size);
  reader.read(kReadSize, &settings->read_size);
}

void read_remote_keys(PmdKeyReader &reader, PmdPortSettings *settings)
{
  reader.read(kRemoteChannel, &settings->remote_channel);
}

// ------------------------------------------------------------------------
// Factories and device nodes

PTZPort *make_dummy(const PmdPortSettings &)
{
  return ptz_port_dummy_new();
}

PTZPort *make_echo(const PmdPortSettings &)
{
  return pmd_port_echo_new();
}

PTZPort *make_pty(const PmdPortSettings &settings)
{
  return pmd_port_pty_new(settings.device.c_str());
}

const char *pty_device(PTZPort *port)
{
  return pmd_port_pty_get_device(PMD_PORT_PTY(port));
}

// The serial configuration file is outside input: a port it does not
// describe is refused here, naming the file, before the port would assert.
PTZPort *make_serial(const PmdPortSettings &settings)
{
  g_autofree gchar *file = gyrant_sysroot_path(GYRANT_PATH_SERIAL_CONF);
  if (ptz_port_serial_conf_count() < 0)
    ptz_port_serial_load_conf();
  const gint count = ptz_port_serial_conf_count();
  const PTZPortSerialConf *conf = ptz_port_serial_conf_get(settings.serial_index);
  if (count < 0) {
    gyrant_log(LOG_ERR, "%s: P%d: serial port %d: %s cannot be used (missing, or without [General] SerialPorts)",
               "pmd_port_new", settings.index, settings.serial_index, file);
    return nullptr;
  }
  if (settings.serial_index >= count) {
    gyrant_log(LOG_ERR, "%s: P%d: serial port %d is not one of the %d ports of %s", "pmd_port_new", settings.index,
               settings.serial_index, count, file);
    return nullptr;
  }
  if (conf == nullptr || conf->device == nullptr || conf->device[0] == '\0') {
    gyrant_log(LOG_ERR, "%s: P%d: serial port %d has no Device in %s ([SerialPort%d])", "pmd_port_new", settings.index,
               settings.serial_index, file, settings.serial_index);
    return nullptr;
  }
  PTZPortSerial *serial = ptz_port_serial_new(settings.serial_index);
  if (serial == nullptr) {
    gyrant_log(LOG_ERR, "%s: P%d: serial port %d of %s could not be made", "pmd_port_new", settings.index,
               settings.serial_index, file);
    return nullptr;
  }
  return PTZ_PORT(serial);
}

const char *serial_device(PTZPort *port)
{
  return PTZ_PORT_SERIAL(port)->device;
}

PTZPort *make_coax(const PmdPortSettings &settings)
{
  PTZPortCoax *coax = ptz_port_coax_new(settings.coax_channel);
  if (!settings.device.empty())
    g_object_set(coax, PTZ_PORT_COAX_PROP_DEVICE, settings.device.c_str(), nullptr);
  return PTZ_PORT(coax);
}

// The encoder daemon's socket: while it is not there the peer is down, and
// the port is not opened until it is back.
const char *coax_device(PTZPort *port)
{
  return PTZ_PORT_COAX(port)->device;
}

PTZPort *make_remote(const PmdPortSettings &settings)
{
  // The constructor logs its own failure.
  return PTZ_PORT(ptz_port_remote_zerin_new(settings.remote_channel));
}

PTZPort *make_i2c(const PmdPortSettings &settings)
{
  return PTZ_PORT(gyrant_i2c_port_new(settings.i2c_device.c_str(), settings.i2c_address, settings.irq_pin.c_str(),
                                      settings.max_write_size, settings.read_size));
}

const char *i2c_device(PTZPort *port)
{
  return PTZ_PORT_I2C(port)->device;
}

// The interrupt line says when a response waits. An i2c-dev descriptor
// polls as always readable, and a sysfs value raises POLLERR along with
// every POLLPRI, so only a hang-up of the line ends it.
PmdPortWatch i2c_watch(PTZPort *port)
{
  PmdPortWatch watch;
  watch.fd = PTZ_PORT_I2C(port)->irq_poll.fd;
  watch.input = G_IO_PRI;
  watch.hang_up = G_IO_HUP;
  return watch;
}

// ------------------------------------------------------------------------
// What a port owns alone, and what the monitor's hello tells of it

// The file the path names once links and "." and ".." are resolved; a path
// that does not resolve (the node is not there yet) is compared as written,
// made canonical.
std::string resolved_path(const std::string &path)
{
  g_autofree gchar *canonical = g_canonicalize_filename(path.c_str(), "/");
  char *real = realpath(canonical, nullptr);
  if (real == nullptr)
    return canonical;
  std::string resolved(real);
  free(real);
  return resolved;
}

PmdOwned pty_owned(const PmdPortSettings &port)
{
  std::string resolved = resolved_path(port.device);
  g_autofree gchar *canonical = g_canonicalize_filename(port.device.c_str(), "/");
  std::string shown = port.device;
  if (resolved != canonical)
    shown += " (" + resolved + ")";
  return {resolved, "Device", shown, "the device"};
}

PmdOwned serial_owned(const PmdPortSettings &port)
{
  return {std::to_string(port.serial_index), "SerialIndex", std::to_string(port.serial_index), "the serial index"};
}

PmdOwned coax_owned(const PmdPortSettings &port)
{
  g_autofree gchar *fallback = gyrant_sysroot_path(GYRANT_PATH_COAX_SOCKET);
  std::string socket = resolved_path(port.device.empty() ? fallback : port.device);
  std::string channel = std::to_string(port.coax_channel);
  return {channel + " " + socket, "CoaxChannel", channel + " on " + socket, "the coax channel"};
}

PmdOwned i2c_owned(const PmdPortSettings &port)
{
  std::string device = resolved_path(port.i2c_device);
  g_autofree gchar *address = g_strdup_printf("0x%02x", port.i2c_address);
  return {std::string(address) + " " + device, "I2cAddress", std::string(address) + " on " + device, "the I2C address"};
}

PmdOwned remote_owned(const PmdPortSettings &port)
{
  std::string channel = std::to_string(port.remote_channel);
  return {channel, "RemoteChannel", channel, "the remote channel"};
}

void device_hello(const PmdPortSettings &settings, PmdHello *fields)
{
  fields->device = settings.device;
}

void serial_hello(const PmdPortSettings &settings, PmdHello *fields)
{
  if (settings.serial_index >= 0)
    fields->serial_index = static_cast<guint32>(settings.serial_index);
}

void coax_hello(const PmdPortSettings &settings, PmdHello *fields)
{
  if (settings.coax_channel >= 0)
    fields->channel = static_cast<guint32>(settings.coax_channel);
  fields->device = settings.device;
}

void i2c_hello(const PmdPortSettings &settings, PmdHello *fields)
{
  fields->device = settings.i2c_device;
}

void remote_hello(const PmdPortSettings &settings, PmdHello *fields)
{
  if (settings.remote_channel >= 0)
    fields->channel = static_cast<guint32>(settings.remote_channel);
}

// ------------------------------------------------------------------------
// --check: the serial configuration file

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
  if (device == nullptr || *device == '\0') {
    gyrant_log(LOG_ERR, "%s: %s: [%s] Device: %s", "pmd_check", serial_path, group,
               error != nullptr ? error->message : "empty");
    ok = false;
  }
  for (const char *key : kSerialFlagKeys) {
    g_clear_error(&error);
    g_key_file_get_boolean(file, group, key, &error);
    if (error != nullptr) {
      gyrant_log(LOG_ERR, "%s: %s: [%s] %s: %s", "pmd_check", serial_path, group, key, error->message);
      ok = false;
    }
  }
  return ok;
}

// A camera without a serial port configured needs no serial configuration
// file: the check runs only for the ports of kind serial.
bool check_serial_file(std::span<const PmdPortSettings *const> ports, const char *path)
{
  std::set<std::pair<gint, gint>> serial_ports; // serial index, port index
  for (const PmdPortSettings *settings : ports)
    serial_ports.insert({settings->serial_index, settings->index});

  g_autofree gchar *serial_path = gyrant_sysroot_path(GYRANT_PATH_SERIAL_CONF);
  g_autoptr(GKeyFile) file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_load_from_file(file, serial_path, G_KEY_FILE_NONE, &error)) {
    gyrant_log(LOG_ERR, "%s: %s: the serial ports need %s: %s", "pmd_check", path, serial_path, error->message);
    return false;
  }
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

// ------------------------------------------------------------------------
// The table

constexpr PmdKind kKinds[] = {
    {.kind = PmdPortKind::Dummy,
     .name = "dummy",
     .keys = {},
     .read_keys = read_no_keys,
     .make_port = make_dummy,
     .device = nullptr,
     .watch = nullptr,
     .open_may_block = false,
     .io_may_block = false,
     .summary = "dummy takes every byte and answers nothing"},
    {.kind = PmdPortKind::Echo,
     .name = "echo",
     .keys = {},
     .read_keys = read_no_keys,
     .make_port = make_echo,
     .device = nullptr,
     .watch = nullptr,
     .open_may_block = false,
     .io_may_block = false,
     .summary = "echo sends back what it gets"},
    {.kind = PmdPortKind::Pty,
     .name = "pty",
     .keys = {&kPtyDevice},
     .read_keys = read_pty_keys,
     .make_port = make_pty,
     .device = pty_device,
     .watch = nullptr,
     .open_may_block = false,
     .io_may_block = false,
     .summary = "pty is a tty of any kind opened raw",
     .owned = pty_owned,
     .hello = device_hello},
    {.kind = PmdPortKind::Serial,
     .name = "serial",
     .keys = {&kSerialIndex},
     .read_keys = read_serial_keys,
     .make_port = make_serial,
     .device = serial_device,
     .watch = nullptr,
     .open_may_block = false,
     .io_may_block = false,
     .summary = "serial a serial port of the camera",
     .owned = serial_owned,
     .hello = serial_hello,
     .check = check_serial_file},
    {.kind = PmdPortKind::Coax,
     .name = "coax",
     .keys = {&kCoaxChannel, &kCoaxDevice},
     .read_keys = read_coax_keys,
     .make_port = make_coax,
     .device = coax_device,
     .watch = nullptr,
     .open_may_block = false,
     .io_may_block = false,
     .device_is_socket = true,
     .summary = "coax the encoder daemon's coax channel",
     .owned = coax_owned,
     .hello = coax_hello},
    // The open waits up to two seconds for a simulated line's level; every
    // write sleeps 0.5 ms per frame (10 ms before a retry) and every read is
    // a bus transfer.
    {.kind = PmdPortKind::I2c,
     .name = "i2c",
     .keys = {&kI2cDevice, &kI2cAddress, &kIrqPin, &kMaxWriteSize, &kReadSize},
     .read_keys = read_i2c_keys,
     .make_port = make_i2c,
     .device = i2c_device,
     .watch = i2c_watch,
     .open_may_block = true,
     .io_may_block = true,
     .summary = "i2c an I2C controller with its interrupt line",
     .owned = i2c_owned,
     .hello = i2c_hello},
    // Its open asks a service over D-Bus for the channel and waits up to
    // seconds for the answer.
    {.kind = PmdPortKind::Remote,
     .name = "remote",
     .keys = {&kRemoteChannel},
     .read_keys = read_remote_keys,
     .make_port = make_remote,
     .device = nullptr,
     .watch = nullptr,
     .open_may_block = true,
     .io_may_block = false,
     .summary = "remote a remote camera's channel",
     .owned = remote_owned,
     .hello = remote_hello},
};

PmdPortWatch default_watch(PTZPort *port)
{
  PmdPortWatch watch;
  watch.fd = port->fd;
  return watch;
}

} // namespace

const PmdKind &pmd_kind(PmdPortKind kind)
{
  for (const PmdKind &entry : kKinds)
    if (entry.kind == kind)
      return entry;
  // Every value of PmdPortKind has its entry; a missing one is a fault of
  // this file, found by the first test that uses the kind.
  g_error("no entry for port kind %d", static_cast<int>(kind));
}

const PmdKind *pmd_kind_by_name(const char *name)
{
  for (const PmdKind &entry : kKinds)
    if (std::strcmp(entry.name, name) == 0)
      return &entry;
  return nullptr;
}

std::span<const PmdKind> pmd_kinds()
{
  return kKinds;
}

std::string pmd_kind_names()
{
  std::string names;
  for (const PmdKind &entry : kKinds) {
    if (!names.empty())
      names += ", ";
    names += entry.name;
  }
  return names;
}

PmdOwned pmd_port_owned(const PmdPortSettings &settings)
{
  const PmdKind &kind = pmd_kind(settings.kind);
  if (kind.owned == nullptr)
    return {};
  return kind.owned(settings);
}

void pmd_port_hello_fields(const PmdPortSettings &settings, PmdHello *fields)
{
  const PmdKind &kind = pmd_kind(settings.kind);
  if (kind.hello != nullptr)
    kind.hello(settings, fields);
}

const char *pmd_port_kind_name(PmdPortKind kind)
{
  return pmd_kind(kind).name;
}

PTZPort *pmd_port_new(const PmdKind &kind, const PmdPortSettings &settings)
{
  if (kind.make_port == nullptr) {
    gyrant_log(LOG_ERR, "%s: P%d: ports of kind %s are not available in this build", "pmd_port_new", settings.index,
               kind.name);
    return nullptr;
  }
  PTZPort *port = kind.make_port(settings);
  if (port == nullptr || !kind.io_may_block)
    return port;
  PTZPort *worker = pmd_port_worker_new(port, kind.watch != nullptr ? kind.watch : default_watch);
  const char *device = kind.device != nullptr ? kind.device(port) : nullptr;
  g_autofree gchar *label = g_strdup_printf("P%d: the %s device%s%s", settings.index, kind.name,
                                            device != nullptr ? " " : "", device != nullptr ? device : "");
  pmd_port_worker_set_label(PMD_PORT_WORKER(worker), label);
  return worker;
}

PmdPortWatch pmd_port_watch(const PmdKind &kind, PTZPort *port)
{
  // The worker waits on the kind's watch; the loop on the worker's socket.
  if (kind.watch != nullptr && !kind.io_may_block)
    return kind.watch(port);
  return default_watch(port);
}

const char *pmd_port_device(const PmdKind &kind, PTZPort *port)
{
  if (kind.device == nullptr)
    return nullptr;
  if (kind.io_may_block)
    port = pmd_port_worker_get_inner(PMD_PORT_WORKER(port));
  return kind.device(port);
}
