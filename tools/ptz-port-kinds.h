// The port kinds of ptz-port, one entry each in one table: the option that
// names the port on the command line, what the option takes, the settings
// that go with it alone, how the port is made, what its open says and what
// a failed open may mean, and which commands besides send, pelco and config
// it serves. The parser, the usage and help texts, the tool's steps and
// status all come from this table; nothing else in the tool asks which kind
// a port is.
//
// Adding a kind: a value in PortKind (ptz-port-args.h), then one entry with
// its value reader and its factory in ptz-port-kinds.cc.
#pragma once

#include <gyrant-ports/ptz-port-config.h>
#include <gyrant-ports/ptz-port-serial.h>
#include <gyrant-ports/ptz-port.h>

#include <span>
#include <string>

#include "ptz-port-args.h"

namespace ptz_port_tool {

// An option that goes with one port option only ("--irq PIN" with --i2c).
struct KindSetting {
  const char *name;        // "--irq"
  const char *value_label; // "PIN"
  const char *help;        // for --help; each "\n" starts an indented line
  // Reads the value into options; false with error in one line.
  bool (*read_value)(const KindSetting &setting, const std::string &value, Options *options, std::string *error);
};

// A port whose line has settings of its own (a local serial port): config
// starts from them, and what the port took is read back.
struct OwnLine {
  // The port's line now into record, its mode and parity kept in the two
  // strings (the record points at them later).
  void (*read)(PTZPort *port, PTZPortConfigSerial *record, std::string *mode, std::string *parity);
  // Marks the port before a config with a value no record holds, so that a
  // refused config, which leaves every field as it was, shows as one.
  void (*mark)(PTZPort *port);
  // Whether the port took record; now: its line as it is then.
  bool (*took)(PTZPort *port, const PTZPortConfigSerial &record, std::string *now);
};

struct PortOption {
  PortKind kind = PortKind::None;
  const char *name = nullptr;        // "--serial"
  const char *value_label = nullptr; // "N"; null: the option takes no value
  const char *help = nullptr;        // for --help; each "\n" starts an indented line
  // Reads the option's value into options; false with error in one line.
  bool (*read_value)(const PortOption &option, const std::string &value, Options *options,
                     std::string *error) = nullptr;
  // A new port for options (one reference) and the line that names it, or
  // null with what went wrong.
  PTZPort *(*make_port)(const Options &options, std::string *description, std::string *error) = nullptr;
  // Said after a failed open: what may be missing; null: nothing.
  std::string (*open_hint)(const Options &options) = nullptr;
  // What the open step calls what a successful open gave.
  const char *opened = "descriptor";
  // The open gives 0 for success; the descriptor is then the port's fd.
  bool open_gives_zero = false;
  // The options that go with this one alone, under their --help heading
  // ("I2C settings").
  const char *settings_heading = nullptr;
  std::span<const KindSetting> settings = {};
  // options.index is a port of the port manager: monitor and status watch
  // it through the daemon's monitor socket, the open step shows the
  // daemon's port status, a refused lock is explained by the hello, and
  // config (even one without line settings) also asks the daemon's PTZ
  // server on.
  bool manager_port = false;
  // The port's line has settings of its own, of local serial port
  // options.index: serve bridges the port to D-Bus, and status reads the
  // line from its tty.
  const OwnLine *own_line = nullptr;
};

std::span<const PortOption> port_options();

// The entry of kind, or null for PortKind::None.
const PortOption *port_option(PortKind kind);

// "--serial N, --client N or --dummy" and "--serial N | --client N | --dummy".
std::string port_option_list();
std::string port_option_choice();

// "device /dev/ttyS0, RS232 9600 8N1": a serial port as the steps show it.
std::string describe_serial_port(PTZPortSerial *port);

// The one diagnosis of monitor, status and open when nothing answers at a
// port manager's socket path: "ptz-portmanagerd is not running or does not
// serve port N (PATH: ERROR)".
std::string port_manager_absent(gint index, const std::string &path, int error);

// What the system bus says of the port manager's PTZ server of an index.
struct ServerState {
  enum class Kind { Enabled, Disabled, NoBus, NotOnBus } kind;
  std::string detail; // the bus's error for NoBus and NotOnBus
};
ServerState ptz_server_state(int index);

} // namespace ptz_port_tool
