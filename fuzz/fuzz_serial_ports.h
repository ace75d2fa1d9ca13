// Serial ports for the targets that drive a port's settings: built once per
// process from a serial configuration file in the temporary system root.
//
//   port 0  no device node; every port mode, no flow control, bias or
//           termination to switch
//   port 1  a pseudo-terminal, so the line settings reach a real tty; every
//           capability
//   port 2  no entry in the file at all
#pragma once

#include <gyrant-ports/ptz-port-config.h>
#include <gyrant-ports/ptz-port-serial.h>

#include "fuzz_support.h"
#include "gyrant-sysroot.h"

#include <array>
#include <cstdlib>
#include <string>

#include <fcntl.h>

namespace gyrant_fuzz {

constexpr gint serial_port_count = 3;
using SerialPorts = std::array<PTZPortSerial *, serial_port_count>;

inline std::string open_pseudo_terminal()
{
  // Held open for the life of the process, so the far end stays a tty.
  const int controller = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  GYRANT_FUZZ_CHECK(controller >= 0 && grantpt(controller) == 0 && unlockpt(controller) == 0);
  const char *name = ptsname(controller);
  GYRANT_FUZZ_CHECK(name != nullptr);
  return name;
}

inline SerialPorts make_serial_ports()
{
  TempRoot &root = TempRoot::instance();
  // Nothing here may reach a real bus; the bridges' name requests then fail
  // quietly.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root.path("/run/no-bus")).c_str(), 1);
  root.make_dir("/usr/share/serial");
  root.make_dir("/etc/ptz");
  root.make_dir("/var/lib/ptz");
  const std::string conf = "[General]\nSerialPorts=3\n"
                           "[SerialPort0]\nRS232=true\nRS485_2W=true\nRS485_4W=true\nRS422=true\n"
                           "[SerialPort1]\nDevice=" +
                           open_pseudo_terminal() +
                           "\nRS232=true\nRS485_2W=true\nRS485_4W=true\nRS422=true\nRTS_CTS=true\n"
                           "XONXOFF=true\nRS485Bias=true\nRS485Termination=true\n";
  root.write_file(GYRANT_PATH_SERIAL_CONF, reinterpret_cast<const guint8 *>(conf.data()), conf.size());

  SerialPorts ports{};
  for (gint index = 0; index < serial_port_count; index++) {
    ports[index] = ptz_port_serial_new(index);
    GYRANT_FUZZ_CHECK(ports[index] != nullptr);
  }
  return ports;
}

// The settings every input starts from, so that a finding replays alone.
inline PTZPortConfig *baseline_serial_record()
{
  auto *config = g_new0(PTZPortConfig, 1);
  config->serial.type = PTZ_PORT_CONFIG_TYPE_SERIAL;
  config->serial.port_mode = g_strdup("RS485");
  config->serial.baud_rate = 9600;
  config->serial.data_bits = 8;
  config->serial.stop_bits = 1;
  config->serial.parity = g_strdup("None");
  return config;
}

} // namespace gyrant_fuzz
