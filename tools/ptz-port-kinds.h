// The port kinds of ptz-port, one entry each in one table: the option that
// names the port on the command line, what the option takes, and how the
// port is made. The parser, the usage and help texts and the tool's first
// step all come from this table.
//
// Adding a kind: a value in PortKind (ptz-port-args.h), then one entry with
// its value reader and its factory in ptz_port_kinds.cc.
#pragma once

#include <gyrant-ports/ptz-port-serial.h>
#include <gyrant-ports/ptz-port.h>

#include <span>
#include <string>

#include "ptz-port-args.h"

namespace ptz_port_tool {

struct PortOption {
  PortKind kind;
  const char *name;        // "--serial"
  const char *value_label; // "N"; null: the option takes no value
  const char *help;        // for --help; each "\n" starts an indented line
  // Reads the option's value into options; false with error in one line.
  bool (*read_value)(const PortOption &option, const std::string &value, Options *options, std::string *error);
  // A new port for options (one reference) and the line that names it, or
  // null with what went wrong.
  PTZPort *(*make_port)(const Options &options, std::string *description, std::string *error);
  // Said after a failed open, where a peer may be missing; null: nothing.
  std::string (*open_hint)(const Options &options);
};

std::span<const PortOption> port_options();

// The entry of kind, or null for PortKind::None.
const PortOption *port_option(PortKind kind);

// "--serial N, --client N or --dummy" and "--serial N | --client N | --dummy".
std::string port_option_list();
std::string port_option_choice();

// "device /dev/ttyS0, RS232 9600 8N1": a serial port as the steps show it.
std::string describe_serial_port(PTZPortSerial *port);

} // namespace ptz_port_tool
