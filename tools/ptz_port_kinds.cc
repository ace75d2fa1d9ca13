#include "ptz-port-kinds.h"

#include <gyrant-ports/ptz-port-client.h>
#include <gyrant-ports/ptz-port-serial.h>
#include <gyrant-sysroot.h>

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

PTZPort *make_client(const Options &options, std::string *description, std::string *)
{
  g_autofree gchar *socket = gyrant_sysroot_path(GYRANT_PATH_PORTMANAGER_SOCKET);
  *description =
      "port manager port " + std::to_string(options.index) + ", socket " + socket + std::to_string(options.index);
  return PTZ_PORT(ptz_port_client_new(options.index));
}

std::string client_open_hint(const Options &options)
{
  return "is ptz-portmanagerd running and serving port " + std::to_string(options.index) + "?";
}

PTZPort *make_dummy(const Options &, std::string *description, std::string *)
{
  *description = "dummy port (accepts everything, reads back zeros)";
  return ptz_port_dummy_new();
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
};

std::string option_with_value(const PortOption &option)
{
  return option.value_label != nullptr ? std::string(option.name) + " " + option.value_label : option.name;
}

} // namespace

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
