// The command line of ptz-port, parsed into what the tool does. Kept apart
// from the tool's main so that the rules can be checked without running it.
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <vector>

#include "pelco-d.h"

namespace ptz_port_tool {

enum class PortKind { None, Serial, Client, Dummy, Coax, Remote, I2c };
enum class Action { None, Help, Send, Pelco, Config, Serve, Monitor, Status };

constexpr guint kDefaultLockType = 1;
constexpr gint kDefaultTimeoutMs = 1000;
constexpr gint kMaxTimeoutMs = 600000;
constexpr guint kMaxReadLength = 65536;
constexpr guint kMaxPortIndex = 255;

// An I2C controller as `ptz-sim i2c` plays it unless told otherwise.
constexpr guint8 kDefaultI2cAddress = 0x20;
constexpr const char *kDefaultIrqPin = "ptz_irq";
constexpr guint kDefaultI2cReadSize = 7;
constexpr guint kDefaultI2cWriteSize = 36;

// The settings of an I2C port (--i2c DEVICE and the options beside it).
struct I2cSettings {
  std::string device;
  guint8 address = kDefaultI2cAddress; // --i2c-address: --address is the camera's
  std::string irq_pin = kDefaultIrqPin;
  guint read_size = kDefaultI2cReadSize;
  guint max_write_size = kDefaultI2cWriteSize;
};

// Line settings given on the command line; what is not given keeps the
// port's own value (serial) or the default below (client).
struct LineSettings {
  std::optional<std::string> port_mode;
  std::optional<gint> baud_rate;
  std::optional<gint> data_bits;
  std::optional<gint> stop_bits;
  std::optional<std::string> parity;
  std::optional<bool> rtscts;
  std::optional<bool> xonxoff;
  std::optional<bool> bias;
  std::optional<bool> termination;

  bool any() const;
};

// The record sent through a port client when some line settings are given:
// RS232 (which every port can fit), 9600 bit/s, 8N1, no flow control, no
// bias, no termination.
constexpr const char *kClientDefaultPortMode = "RS232";
constexpr gint kClientDefaultBaudRate = 9600;

struct Options {
  Action action = Action::None;
  PortKind port = PortKind::None;
  gint index = -1;
  LineSettings line;
  guint lock_type = kDefaultLockType;
  bool verbose = false;
  bool raw = false; // monitor: bytes only, no Pelco-D decoding
  // monitor: the records are also written to this pcapng file ("-":
  // standard output, and the lines go to standard error); empty: none.
  std::string capture_path;

  std::vector<guint8> bytes; // send
  guint read_length = 0;     // send: bytes to read after writing
  gint timeout_ms = kDefaultTimeoutMs;

  I2cSettings i2c; // --i2c

  guint8 address = 1;       // pelco
  pelco_d::Message message; // pelco, built from the command words
};

// FALSE on a usage error, with error saying what is wrong in one line.
bool parse_arguments(const std::vector<std::string> &arguments, Options *options, std::string *error);

// One HEX word of "send": hexadecimal digit pairs, several bytes run
// together allowed ("FF0102"), an optional 0x in front; nothing else.
bool parse_hex_word(const std::string &word, std::vector<guint8> *bytes);

// "usage: ptz-port ..." (one line) and the whole --help text.
std::string usage_line();
std::string help_text();

} // namespace ptz_port_tool
