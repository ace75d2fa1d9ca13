#include "ptz-port-args.h"

#include "ptz-port-kinds.h"

#include <algorithm>
#include <set>

namespace ptz_port_tool {

namespace {

// The options besides the port options (ptz-port-kinds.h).
enum class OptionId {
  Baud,
  Mode,
  DataBits,
  StopBits,
  Parity,
  RtsCts,
  XonXoff,
  Bias,
  Termination,
  Lock,
  Read,
  Timeout,
  Address,
  Verbose,
  Raw,
  Capture,
  Help,
};

struct OptionSpec {
  const char *name;
  OptionId id;
  const char *value_label; // null: the option takes no value
};

constexpr OptionSpec kOptions[] = {
    {"--baud", OptionId::Baud, "RATE"},
    {"--mode", OptionId::Mode, "MODE"},
    {"--data-bits", OptionId::DataBits, "7|8"},
    {"--stop-bits", OptionId::StopBits, "1|2"},
    {"--parity", OptionId::Parity, "PARITY"},
    {"--rtscts", OptionId::RtsCts, "yes|no"},
    {"--xonxoff", OptionId::XonXoff, "yes|no"},
    {"--bias", OptionId::Bias, "yes|no"},
    {"--termination", OptionId::Termination, "yes|no"},
    {"--lock", OptionId::Lock, "TYPE"},
    {"--read", OptionId::Read, "N"},
    {"--timeout", OptionId::Timeout, "MS"},
    {"--address", OptionId::Address, "N"},
    {"--verbose", OptionId::Verbose, nullptr},
    {"--raw", OptionId::Raw, nullptr},
    {"--capture", OptionId::Capture, "FILE"},
    {"--help", OptionId::Help, nullptr},
};

constexpr const char *kPortModes[] = {"RS232", "RS422", "RS485", "RS485_4"};
// The rates a serial line takes (the serial port's own table); any other
// would be stored as the port's rate while the line keeps its old speed.
constexpr gint kBaudRates[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
constexpr const char *kParities[] = {"None", "Even", "Odd", "Mark", "Space"};

struct ActionName {
  const char *name;
  Action action;
};

constexpr ActionName kActions[] = {
    {"send", Action::Send},   {"pelco", Action::Pelco},     {"config", Action::Config},
    {"serve", Action::Serve}, {"monitor", Action::Monitor}, {"status", Action::Status},
};

// Where the explanations of the port options and of the Pelco-D commands
// start in the --help text.
constexpr size_t kHelpColumn = 20;
constexpr size_t kPelcoHelpColumn = 22;

// The lock type that gives a lock back; a host never takes it.
constexpr guint kReleaseLockType = 3;

template <typename Table> bool is_one_of(const std::string &text, const Table &names)
{
  return std::any_of(std::begin(names), std::end(names), [&](const char *name) { return text == name; });
}

bool parse_yes_no(const std::string &text, bool *value)
{
  if (text == "yes" || text == "no") {
    *value = text == "yes";
    return true;
  }
  return false;
}

bool parse_ranged(const std::string &text, guint64 min, guint64 max, guint64 *value)
{
  return pelco_d::parse_unsigned(text.c_str(), max, value) && *value >= min;
}

// The setting of a port option named name, or null.
const KindSetting *find_setting(const std::string &name)
{
  for (const PortOption &option : port_options())
    for (const KindSetting &setting : option.settings)
      if (name == setting.name)
        return &setting;
  return nullptr;
}

class Parser {
public:
  Parser(Options *options, std::string *error) : options_(options), error_(error) {}

  bool run(const std::vector<std::string> &arguments);

private:
  bool fail(const std::string &message)
  {
    *error_ = message;
    return false;
  }
  bool apply(const OptionSpec &spec, const std::string &value);
  bool number(const OptionSpec &spec, const std::string &value, guint64 min, guint64 max, guint64 *parsed);
  bool set_port(const PortOption &option, const std::string &value);
  bool apply_setting(const KindSetting &setting, const std::string &value);
  bool check_settings_fit();
  bool finish_send(const std::vector<std::string> &words);
  bool finish_pelco(const std::vector<std::string> &words);
  bool check_option_fits(const std::string &option, std::initializer_list<Action> actions);

  Options *options_;
  std::string *error_;
  std::set<OptionId> seen_;
  std::set<const KindSetting *> settings_seen_;
  std::string port_option_;
};

bool Parser::number(const OptionSpec &spec, const std::string &value, guint64 min, guint64 max, guint64 *parsed)
{
  if (parse_ranged(value, min, max, parsed))
    return true;
  *error_ = std::string(spec.name) + ": \"" + value + "\" is not a number from " + std::to_string(min) + " to " +
            std::to_string(max);
  return false;
}

bool Parser::set_port(const PortOption &option, const std::string &value)
{
  if (!port_option_.empty())
    return fail(std::string(option.name) + ": one port only (" + port_option_ + " was given)");
  if (!option.read_value(option, value, options_, error_))
    return false;
  options_->port = option.kind;
  port_option_ = option.name;
  return true;
}

bool Parser::apply_setting(const KindSetting &setting, const std::string &value)
{
  if (!settings_seen_.insert(&setting).second)
    return fail(std::string(setting.name) + " given twice");
  return setting.read_value(setting, value, options_, error_);
}

// The settings of a port option given with another port: the first in the
// order of the option's table.
bool Parser::check_settings_fit()
{
  const PortOption *given = port_option(options_->port);
  for (const PortOption &option : port_options()) {
    if (&option == given)
      continue;
    for (const KindSetting &setting : option.settings)
      if (settings_seen_.count(&setting))
        return fail(std::string(setting.name) + " goes with " + option.name + " only");
  }
  return true;
}

bool Parser::apply(const OptionSpec &spec, const std::string &value)
{
  if (!seen_.insert(spec.id).second)
    return fail(std::string(spec.name) + " given twice");

  LineSettings &line = options_->line;
  guint64 parsed = 0;
  bool flag = false;
  switch (spec.id) {
  case OptionId::Baud:
    if (!number(spec, value, 1, G_MAXINT32, &parsed))
      return false;
    if (std::find(std::begin(kBaudRates), std::end(kBaudRates), static_cast<gint>(parsed)) == std::end(kBaudRates)) {
      std::string rates;
      for (gint rate : kBaudRates)
        rates += (rates.empty() ? "" : ", ") + std::to_string(rate);
      return fail("--baud: a serial line does not take " + value + " bit/s; it takes " + rates);
    }
    line.baud_rate = static_cast<gint>(parsed);
    return true;
  case OptionId::Mode:
    if (!is_one_of(value, kPortModes))
      return fail("--mode: \"" + value + "\" is none of RS232, RS422, RS485, RS485_4");
    line.port_mode = value;
    return true;
  case OptionId::DataBits:
    if (!number(spec, value, 7, 8, &parsed))
      return false;
    line.data_bits = static_cast<gint>(parsed);
    return true;
  case OptionId::StopBits:
    if (!number(spec, value, 1, 2, &parsed))
      return false;
    line.stop_bits = static_cast<gint>(parsed);
    return true;
  case OptionId::Parity:
    if (!is_one_of(value, kParities))
      return fail("--parity: \"" + value + "\" is none of None, Even, Odd, Mark, Space");
    line.parity = value;
    return true;
  case OptionId::RtsCts:
  case OptionId::XonXoff:
  case OptionId::Bias:
  case OptionId::Termination: {
    if (!parse_yes_no(value, &flag))
      return fail(std::string(spec.name) + ": \"" + value + "\" is neither yes nor no");
    std::optional<bool> *target = spec.id == OptionId::RtsCts    ? &line.rtscts
                                  : spec.id == OptionId::XonXoff ? &line.xonxoff
                                  : spec.id == OptionId::Bias    ? &line.bias
                                                                 : &line.termination;
    *target = flag;
    return true;
  }
  case OptionId::Lock:
    if (!number(spec, value, 1, 255, &parsed))
      return false;
    if (parsed == kReleaseLockType)
      return fail("--lock: type 3 gives a lock back and cannot be taken");
    options_->lock_type = static_cast<guint>(parsed);
    return true;
  case OptionId::Read:
    if (!number(spec, value, 0, kMaxReadLength, &parsed))
      return false;
    options_->read_length = static_cast<guint>(parsed);
    return true;
  case OptionId::Timeout:
    if (!number(spec, value, 0, kMaxTimeoutMs, &parsed))
      return false;
    options_->timeout_ms = static_cast<gint>(parsed);
    return true;
  case OptionId::Address:
    if (!number(spec, value, 1, 255, &parsed))
      return false;
    options_->address = static_cast<guint8>(parsed);
    return true;
  case OptionId::Verbose:
    options_->verbose = true;
    return true;
  case OptionId::Raw:
    options_->raw = true;
    return true;
  case OptionId::Capture:
    if (value.empty())
      return fail("--capture needs a file name (- for standard output)");
    options_->capture_path = value;
    return true;
  case OptionId::Help:
    options_->action = Action::Help;
    return true;
  }
  return fail("unhandled option");
}

bool Parser::check_option_fits(const std::string &option, std::initializer_list<Action> actions)
{
  if (std::find(actions.begin(), actions.end(), options_->action) != actions.end())
    return true;
  return fail(option + " does not go with this command");
}

bool Parser::finish_send(const std::vector<std::string> &words)
{
  if (words.size() < 2)
    return fail("send needs at least one HEX byte");
  for (size_t i = 1; i < words.size(); i++)
    if (!parse_hex_word(words[i], &options_->bytes))
      return fail("send: \"" + words[i] + "\" is not hexadecimal bytes (pairs of digits such as FF or 0x0102)");
  return true;
}

bool Parser::finish_pelco(const std::vector<std::string> &words)
{
  if (words.size() < 2)
    return fail("pelco needs a command (see --help)");
  if (words.size() > 3)
    return fail("pelco: too many words after " + words[1]);
  const char *argument = words.size() == 3 ? words[2].c_str() : nullptr;
  std::string reason;
  auto message = pelco_d::build_named(options_->address, words[1], argument, &reason);
  if (!message)
    return fail("pelco: " + reason);
  options_->message = *message;
  return true;
}

bool Parser::run(const std::vector<std::string> &arguments)
{
  std::vector<std::string> words;
  for (size_t i = 0; i < arguments.size(); i++) {
    const std::string &argument = arguments[i];
    if (argument == "-h")
      return apply(kOptions[std::size(kOptions) - 1], "");
    if (argument.rfind("--", 0) != 0) {
      words.push_back(argument);
      continue;
    }
    std::string name = argument;
    std::optional<std::string> value;
    if (size_t equals = argument.find('='); equals != std::string::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
    }
    auto spec = std::find_if(std::begin(kOptions), std::end(kOptions),
                             [&](const OptionSpec &option) { return name == option.name; });
    auto ports = port_options();
    auto port = std::find_if(ports.begin(), ports.end(), [&](const PortOption &option) { return name == option.name; });
    const KindSetting *setting = find_setting(name);
    if (spec == std::end(kOptions) && port == ports.end() && setting == nullptr)
      return fail("unknown option " + name);
    const char *value_label = spec != std::end(kOptions) ? spec->value_label
                              : port != ports.end()      ? port->value_label
                                                         : setting->value_label;
    if (value_label == nullptr && value)
      return fail(name + " takes no value");
    if (value_label != nullptr && !value) {
      if (i + 1 >= arguments.size())
        return fail(name + " needs " + value_label);
      value = arguments[++i];
    }
    bool applied = spec != std::end(kOptions) ? apply(*spec, value.value_or(""))
                   : port != ports.end()      ? set_port(*port, value.value_or(""))
                                              : apply_setting(*setting, value.value_or(""));
    if (!applied)
      return false;
  }
  if (options_->action == Action::Help)
    return true;

  if (words.empty())
    return fail("no command given (send, pelco, config, serve, monitor or status)");
  auto action = std::find_if(std::begin(kActions), std::end(kActions),
                             [&](const ActionName &entry) { return words[0] == entry.name; });
  if (action == std::end(kActions))
    return fail("unknown command \"" + words[0] + "\"");
  options_->action = action->action;

  const PortOption *port = port_option(options_->port);
  if (port == nullptr)
    return fail("no port given (" + port_option_list() + ")");
  if (seen_.count(OptionId::Read) && !check_option_fits("--read", {Action::Send}))
    return false;
  if (seen_.count(OptionId::Timeout) && !check_option_fits("--timeout", {Action::Send, Action::Pelco}))
    return false;
  if (seen_.count(OptionId::Address) && !check_option_fits("--address", {Action::Pelco}))
    return false;
  if (seen_.count(OptionId::Lock) && !check_option_fits("--lock", {Action::Send, Action::Pelco}))
    return false;
  if (!check_settings_fit())
    return false;
  if (seen_.count(OptionId::Raw) && !check_option_fits("--raw", {Action::Monitor}))
    return false;
  if (seen_.count(OptionId::Capture) && !check_option_fits("--capture", {Action::Monitor}))
    return false;

  switch (options_->action) {
  case Action::Send:
    return finish_send(words);
  case Action::Pelco:
    return finish_pelco(words);
  case Action::Config:
    if (words.size() > 1)
      return fail("config takes no words, got \"" + words[1] + "\"");
    if (!options_->line.any())
      return fail("config needs at least one line setting (--baud, --mode, ...)");
    return true;
  case Action::Serve:
    if (words.size() > 1)
      return fail("serve takes no words, got \"" + words[1] + "\"");
    if (port->own_line == nullptr)
      return fail("serve works on a local serial port only (--serial N)");
    return true;
  case Action::Monitor:
  case Action::Status:
    if (words.size() > 1)
      return fail(words[0] + " takes no words, got \"" + words[1] + "\"");
    if (options_->line.any())
      return fail(words[0] + " only looks; it takes no line settings");
    if (options_->action == Action::Monitor && !port->manager_port)
      return fail("monitor watches a port of the port manager (--client N)");
    if (options_->action == Action::Status && !port->manager_port && port->own_line == nullptr)
      return fail("status looks at a serial port (--serial N) or a port of the port manager (--client N)");
    return true;
  case Action::None:
  case Action::Help:
    break;
  }
  return true;
}

} // namespace

bool LineSettings::any() const
{
  return port_mode || baud_rate || data_bits || stop_bits || parity || rtscts || xonxoff || bias || termination;
}

bool parse_arguments(const std::vector<std::string> &arguments, Options *options, std::string *error)
{
  *options = Options();
  Parser parser(options, error);
  return parser.run(arguments);
}

bool parse_hex_word(const std::string &word, std::vector<guint8> *bytes)
{
  std::string digits = word;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
    digits.erase(0, 2);
  if (digits.empty() || digits.size() % 2 != 0)
    return false;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return g_ascii_isxdigit(c); }))
    return false;
  for (size_t i = 0; i < digits.size(); i += 2)
    bytes->push_back(static_cast<guint8>(g_ascii_xdigit_value(digits[i]) * 16 + g_ascii_xdigit_value(digits[i + 1])));
  return true;
}

std::string usage_line()
{
  return "usage: ptz-port (" + port_option_choice() +
         ") [LINE SETTINGS] [--lock TYPE] [--verbose]\n"
         "                send HEX... [--read N] [--timeout MS] | pelco [--address N] COMMAND [ARG] [--timeout MS]\n"
         "                | config | serve | monitor [--raw] [--capture FILE] | status        (ptz-port --help tells "
         "more)";
}

namespace {

// "  --serial N        local serial port ...": an option of --help, each
// "\n" of help starting an indented line.
std::string help_line(const char *name, const char *value_label, const char *help)
{
  std::string left = std::string("  ") + name;
  if (value_label != nullptr)
    left += std::string(" ") + value_label;
  left.resize(std::max<size_t>(left.size() + 1, kHelpColumn), ' ');
  std::string text = help;
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
    text.insert(at + 1, kHelpColumn, ' ');
  return left + text + "\n";
}

} // namespace

std::string help_text()
{
  std::string text = usage_line();
  text += R"(

Drives one PTZ control port through the library, step by step: config, open,
lock, write, read, unlock, close. Every step is printed; the first one that
fails ends the tool with status 1. A command line that cannot be understood
ends it with status 2.

Port (exactly one):
)";
  for (const PortOption &option : port_options())
    text += help_line(option.name, option.value_label, option.help);
  text += R"(
Line settings (sent with the port's config):
  --mode MODE       RS232, RS422, RS485 or RS485_4 (the port fits it to what it can do)
  --baud RATE       bit/s: 300 to 921600 as serial lines take them (2400, 9600, ...)
  --data-bits 7|8   --stop-bits 1|2
  --parity PARITY   None, Even, Odd, Mark or Space
  --rtscts yes|no   --xonxoff yes|no   --bias yes|no   --termination yes|no
  With --serial the settings not given keep the port's stored values; with
  --client they take RS232 9600 8N1 without flow control, bias or termination.
  The serial port stores what config applies as its parameters.
)";
  for (const PortOption &option : port_options()) {
    if (option.settings.empty())
      continue;
    text += std::string("\n") + option.settings_heading + " (with " + option.name + "):\n";
    for (const KindSetting &setting : option.settings)
      text += help_line(setting.name, setting.value_label, setting.help);
  }
  text += R"(
Other options:
  --lock TYPE       lock type to take (1 to 255 but 3; default 1)
  --timeout MS      time-out of each write and of the read (default 1000)
  --verbose         also print the library's informational lines

Commands:
  send HEX... [--read N]
                    write the bytes (FF 01 00 02 20 00 23, or FF0100022000 23,
                    0x prefix allowed) and read N bytes of answer (default 0)
  pelco [--address N] COMMAND [ARG]
                    build a Pelco-D frame for camera N (1 to 255, default 1), send
                    it, and for a query read and decode the camera's answer
  config            apply the line settings: config, open, close
  serve             keep the serial port and its D-Bus property bridge
                    (com.kestu.PTZ.Port.Serial.Ser<N>) up until SIGINT or SIGTERM,
                    printing every reconfiguration
  monitor [--raw] [--capture FILE]
                    with --client N: show live what the port manager sends to the
                    device and what comes back, with the client and a timestamp,
                    one line per Pelco-D frame with its checksum checked, and the
                    lock grants and releases; --raw shows the bytes only.
                    --capture also writes every record to FILE as pcapng for
                    Wireshark or tshark (- for standard output; the lines then go
                    to standard error). Ctrl-C ends it;
                    an index a reload restarts is followed
  status            what the line runs now, read from the tty (speed, framing,
                    flow control, RS-485), what is stored for it, and, through
                    the port manager, who holds the lock; with --client N the
                    port's kind, channel or serial index and its device

Pelco-D commands (numbers decimal or 0x-hexadecimal):
)";
  for (const auto &command : pelco_d::named_commands()) {
    std::string left = std::string("  ") + command.name;
    if (command.argument != pelco_d::ArgumentKind::None)
      left += std::string(" ") + pelco_d::argument_label(command.argument);
    left.resize(std::max<size_t>(left.size() + 1, kPelcoHelpColumn), ' ');
    text += left + command.help + "\n";
  }
  text += R"(
Examples:
  ptz-port --serial 0 --mode RS232 --baud 9600 pelco --address 1 pan-right 0x20
  ptz-port --client 0 pelco query-pan
  ptz-port --client 0 send FF 01 00 53 00 00 54 --read 7
  ptz-port --serial 0 --baud 19200 config
  ptz-port --coax 1 pelco query-pan
  ptz-port --remote 2 pelco query-tilt
  ptz-port --i2c /dev/i2c-1 --i2c-address 0x20 --irq ptz_irq pelco query-pan
  ptz-port --client 0 monitor
  ptz-port --serial 0 status
)";
  return text;
}

} // namespace ptz_port_tool
