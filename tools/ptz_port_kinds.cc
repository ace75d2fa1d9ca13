#include "ptz-port-kinds.h"

#include <gyrant-ports/ptz-port-client.h>
#include <gyrant-ports/ptz-port-coax.h>
#include <gyrant-ports/ptz-port-config.h>
#include <gyrant-ports/ptz-port-i2c.h>
#include <gyrant-ports/ptz-port-remote-zerin.h>
#include <gyrant-ports/ptz-port-serial.h>
#include <gyrant-sysroot.h>

#include <gio/gio.h>

#include "gyrant-i2c-port.h"
#include "pelco-d.h"

namespace ptz_port_tool {

namespace {

// ------------------------------------------------------------------------
// Option values

bool read_no_value(const PortOption &, const std::string &, Options *options, std::string *)
{
  // The port has no number of its own. The unused parameters are there because every reader in the
  // table shares one signature.
  options->index = 0;
  return true;
}

// Zero is a valid index, so the upper bound is the only limit to check. On failure options->index
// stays as it was.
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

// Checks only the form of the path, not whether the device exists; "i2c-1" is refused and
// "/dev/i2c-1" accepted. The port is known by its path, so the index is simply 0.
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
  // A null port means that the index has no entry in the serial configuration. The message names
  // that file by its path from the sysroot lookup, so that the user sees which one was read.
  if (serial == nullptr) {
    g_autofree gchar *conf = gyrant_sysroot_path(GYRANT_PATH_SERIAL_CONF);
    *error = "serial port " + std::to_string(options.index) + " is not one of the ports of " + conf;
    return nullptr;
  }
  *description = "serial port " + std::to_string(options.index) + ", " + describe_serial_port(serial);
  return PTZ_PORT(serial);
}

PTZPort *make_client(const Options &options, std::string *description, std::string *)
{
  // The port's index is appended directly to this base path, so the description for port 2 ends
  // with the socket name and a 2.
  g_autofree gchar *socket = gyrant_sysroot_path(GYRANT_PATH_PORTMANAGER_SOCKET);
  *description =
      "port manager port " + std::to_string(options.index) + ", socket " + socket + std::to_string(options.index);
  return PTZ_PORT(ptz_port_client_new(options.index));
}

// The open hints are worded as questions because they name a likely reason and test nothing. This
// one needs the index to say which port should be served.
std::string client_open_hint(const Options &options)
{
  return "is ptz-portmanagerd running and serving port " + std::to_string(options.index) + "?";
}

PTZPort *make_dummy(const Options &, std::string *description, std::string *)
{
  *description = "dummy port (accepts everything, reads back zeros)";
  return ptz_port_dummy_new();
}

PTZPort *make_coax(const Options &options, std::string *description, std::string *)
{
  // The description takes the socket from the port that was just made instead of working it out
  // again.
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
  // A failed construction is reported through *error, and *description is left alone.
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
  // The largest write size comes before the read size. Both are plain integers, so the compiler
  // would not notice if they were swapped.
  PTZPortI2c *port =
      gyrant_i2c_port_new(i2c.device.c_str(), i2c.address, i2c.irq_pin.c_str(), i2c.max_write_size, i2c.read_size);
  // Two digits at least, so address 5 is shown as 0x05.
  g_autofree gchar *address = g_strdup_printf("0x%02x", i2c.address);
  *description = std::string("I2C controller ") + address + " on " + i2c.device + ", interrupt line " + i2c.irq_pin +
                 ", write frames up to " + std::to_string(i2c.max_write_size) + " bytes, responses of " +
                 std::to_string(i2c.read_size) + " + 1";
  return PTZ_PORT(port);
}

// Names the two things the user chose that must exist, the device node and the interrupt line.
std::string i2c_open_hint(const Options &options)
{
  return "is " + options.i2c.device + " there (ptz-sim i2c -- ptz-port ...) and the line " + options.i2c.irq_pin +
         " served?";
}

// ------------------------------------------------------------------------
// The table

constexpr PortOption kPortOptions[] = {
    {PortKind::Serial, "--serial", "N", "local serial port N of serial_port.conf (under GYRANT_SYSROOT)",
     read_port_index, make_serial, nullptr},
    {PortKind::Client, "--client", "N",
     "port N of the port manager daemon (ptz-portmanagerd), over its\n"
     "socket; config also enables the daemon's PTZ server over D-Bus",
     read_port_index, make_client, client_open_hint},
    {PortKind::Dummy, "--dummy", nullptr, "a port that accepts everything and reads back zeros", read_no_value,
     make_dummy, nullptr},
    {PortKind::Coax, "--coax", "N", "coax channel N, through the encoder daemon's socket", read_port_index, make_coax,
     coax_open_hint},
    {PortKind::Remote, "--remote", "N",
     "channel N of a remote camera, opened through the remote camera-control\n"
     "service on the system bus",
     read_port_index, make_remote, remote_open_hint},
    {PortKind::I2c, "--i2c", "DEVICE", "the I2C PTZ controller on i2c-dev node DEVICE (see I2C settings)",
     read_i2c_device, make_i2c, i2c_open_hint},
};

// Gives "--serial N" for an option with a value and just "--dummy" for one without.
std::string option_with_value(const PortOption &option)
{
  return option.value_label != nullptr ? std::string(option.name) + " " + option.value_label : option.name;
}

} // namespace

// Reads the settings back from the port object, so the text shows what the port holds and not what
// the command line asked for.
std::string describe_serial_port(PTZPortSerial *port)
{
  // g_object_get() hands out copies of string properties, and these pointers free them on return.
  // They start as null, so a property that is not set can be told below.
  g_autofree gchar *device = nullptr;
  g_autofree gchar *mode = nullptr;
  g_autofree gchar *parity = nullptr;
  gint baud_rate = 0;
  gint data_bits = 0;
  gint stop_bits = 0;
  // The compiler does not check these name and address pairs. Each variable must have the
  // property's exact type, and the closing nullptr ends the list.
  g_object_get(port, PTZ_PORT_SERIAL_PROP_DEVICE, &device, PTZ_PORT_SERIAL_PROP_PORT_MODE, &mode,
               PTZ_PORT_SERIAL_PROP_BAUD_RATE, &baud_rate, PTZ_PORT_SERIAL_PROP_DATA_BITS, &data_bits,
               PTZ_PORT_SERIAL_PROP_STOP_BITS, &stop_bits, PTZ_PORT_SERIAL_PROP_PARITY, &parity, nullptr);
  // Only the first letter is shown, as in the usual short form: 8 data bits, "None" and 1 stop bit
  // give "8N1". A missing or empty parity becomes a question mark.
  char parity_letter = parity != nullptr && parity[0] != '\0' ? parity[0] : '?';
  return std::string("device ") + (device != nullptr ? device : "(none)") + ", " +
         (mode != nullptr ? mode : "(no mode)") + " " + std::to_string(baud_rate) + " " + std::to_string(data_bits) +
         parity_letter + std::to_string(stop_bits);
}

// The span refers to the constant table itself, so it stays valid for the whole run and copies
// nothing.
std::span<const PortOption> port_options()
{
  return kPortOptions;
}

// Returns null for a kind without a row, such as PortKind::None, so the caller has to know that a
// port was chosen.
const PortOption *port_option(PortKind kind)
{
  for (const PortOption &option : kPortOptions)
    if (option.kind == kind)
      return &option;
  return nullptr;
}

// Lists the options for an error message, with commas between them and "or" before the last.
std::string port_option_list()
{
  std::string list;
  const size_t count = std::size(kPortOptions);
  for (size_t i = 0; i < count; i++) {
    // With six rows, i = 1 to 4 put a comma in front and i = 5 puts "or", which ends the list as
    // "--remote N or --i2c DEVICE".
    if (i > 0)
      list += i + 1 == count ? " or " : ", ";
    list += option_with_value(kPortOptions[i]);
  }
  return list;
}

// The same options in the form for the usage line, which puts the parentheses around them.
std::string port_option_choice()
{
  std::string choice;
  for (const PortOption &option : kPortOptions)
    choice += (choice.empty() ? "" : " | ") + option_with_value(option);
  return choice;
}

} // namespace ptz_port_tool
