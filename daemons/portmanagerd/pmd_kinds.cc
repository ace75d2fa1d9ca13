#include "pmd-kinds.h"

#include <gyrant-log.h>
#include <gyrant-ports/ptz-port-serial.h>
#include <gyrant-sysroot.h>

#include <cstring>

#include "pmd-port-echo.h"
#include "pmd-port-pty.h"
#include "ptz-port-serial-private.h"

namespace {

// ------------------------------------------------------------------------
// Key readers

void read_no_keys(PmdKeyReader &, PmdPortSettings *) {}

void read_pty_keys(PmdKeyReader &reader, PmdPortSettings *settings)
{
  reader.require_path("Device", &settings->device);
}

void read_serial_keys(PmdKeyReader &reader, PmdPortSettings *settings)
{
  reader.require_number("SerialIndex", G_MAXINT32, &settings->serial_index);
}

void read_coax_keys(PmdKeyReader &reader, PmdPortSettings *settings)
{
  reader.require_number("CoaxChannel", G_MAXINT32, &settings->coax_channel);
}

void read_i2c_keys(PmdKeyReader &reader, PmdPortSettings *settings)
{
  reader.require_path("I2cDevice", &settings->i2c_device);
  reader.require_number("I2cAddress", 0x7f, &settings->i2c_address);
  reader.require_string("IrqPin", &settings->irq_pin);
  reader.require_number("MaxWriteSize", G_MAXUINT16, &settings->max_write_size);
  reader.require_number("ReadSize", G_MAXUINT16, &settings->read_size);
  if (settings->max_write_size == 0)
    reader.fail("MaxWriteSize", "must be at least 1");
  if (settings->read_size == 0)
    reader.fail("ReadSize", "must be at least 1");
}

void read_remote_keys(PmdKeyReader &reader, PmdPortSettings *settings)
{
  reader.require_number("RemoteChannel", G_MAXINT32, &settings->remote_channel);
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

// ------------------------------------------------------------------------
// The table

constexpr PmdKind kKinds[] = {
    {PmdPortKind::Dummy, "dummy", {}, read_no_keys, make_dummy, nullptr, nullptr, false},
    {PmdPortKind::Echo, "echo", {}, read_no_keys, make_echo, nullptr, nullptr, false},
    {PmdPortKind::Pty, "pty", {"Device"}, read_pty_keys, make_pty, pty_device, nullptr, false},
    {PmdPortKind::Serial, "serial", {"SerialIndex"}, read_serial_keys, make_serial, serial_device, nullptr, false},
    {PmdPortKind::Coax, "coax", {"CoaxChannel"}, read_coax_keys, nullptr, nullptr, nullptr, false},
    {PmdPortKind::I2c,
     "i2c",
     {"I2cDevice", "I2cAddress", "IrqPin", "MaxWriteSize", "ReadSize"},
     read_i2c_keys,
     nullptr,
     nullptr,
     nullptr,
     false},
    // Its open asks a service over D-Bus for the channel and waits up to
    // seconds for the answer.
    {PmdPortKind::Remote, "remote", {"RemoteChannel"}, read_remote_keys, nullptr, nullptr, nullptr, true},
};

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
  return kind.make_port(settings);
}

PmdPortWatch pmd_port_watch(const PmdKind &kind, PTZPort *port)
{
  if (kind.watch != nullptr)
    return kind.watch(port);
  PmdPortWatch watch;
  watch.fd = port->fd;
  return watch;
}

const char *pmd_port_device(const PmdKind &kind, PTZPort *port)
{
  return kind.device != nullptr ? kind.device(port) : nullptr;
}
