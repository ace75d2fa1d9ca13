#include "pmd-kinds.h"

#include <gyrant-log.h>
#include <gyrant-ports/ptz-port-coax.h>
#include <gyrant-ports/ptz-port-config.h>
#include <gyrant-ports/ptz-port-i2c.h>
#include <gyrant-ports/ptz-port-remote-zerin.h>
#include <gyrant-ports/ptz-port-serial.h>
#include <gyrant-sysroot.h>

#include <cstring>

#include "gyrant-i2c-port.h"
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
// The table

constexpr PmdKind kKinds[] = {
    {PmdPortKind::Dummy, "dummy", {}, read_no_keys, make_dummy, nullptr, nullptr, false, false},
    {PmdPortKind::Echo, "echo", {}, read_no_keys, make_echo, nullptr, nullptr, false, false},
    {PmdPortKind::Pty, "pty", {&kPtyDevice}, read_pty_keys, make_pty, pty_device, nullptr, false, false},
    {PmdPortKind::Serial,
     "serial",
     {&kSerialIndex},
     read_serial_keys,
     make_serial,
     serial_device,
     nullptr,
     false,
     false},
    {PmdPortKind::Coax,
     "coax",
     {&kCoaxChannel, &kCoaxDevice},
     read_coax_keys,
     make_coax,
     coax_device,
     nullptr,
     false,
     false,
     true},
    // The open waits up to two seconds for a simulated line's level; every
    // write sleeps 0.5 ms per frame (10 ms before a retry) and every read is
    // a bus transfer.
    {PmdPortKind::I2c,
     "i2c",
     {&kI2cDevice, &kI2cAddress, &kIrqPin, &kMaxWriteSize, &kReadSize},
     read_i2c_keys,
     make_i2c,
     i2c_device,
     i2c_watch,
     true,
     true},
    // Its open asks a service over D-Bus for the channel and waits up to
    // seconds for the answer.
    {PmdPortKind::Remote, "remote", {&kRemoteChannel}, read_remote_keys, make_remote, nullptr, nullptr, true, false},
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
