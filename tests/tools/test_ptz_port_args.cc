// The command line of ptz-port: what it accepts and what it refuses, with
// the reason it gives.

#include <gtest/gtest.h>

#include <ptz-port-args.h>
#include <ptz-port-kinds.h>

#include <gyrant-ports/ptz-port-client.h>
#include <gyrant-ports/ptz-port-i2c.h>
#include <log_capture.h>
#include <ptz-port-serial-private.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using gyrant_test::LogCapture;
using ptz_port_tool::Action;
using ptz_port_tool::Options;
using ptz_port_tool::PortKind;

// Parses a command line that must be accepted. The check is an EXPECT, since an ASSERT cannot be
// used in a function that returns a value. After a refusal the caller therefore goes on with
// whatever the parser left in the options, and its later failures follow from the first one, which
// prints the parser's reason.
Options parsed(const std::vector<std::string> &arguments)
{
  Options options;
  std::string error;
  EXPECT_TRUE(ptz_port_tool::parse_arguments(arguments, &options, &error)) << error;
  return options;
}

// Checks parse_hex_word on single words: digit pairs in either case, with one optional 0x or 0X in
// front. An odd number of digits, a prefix with nothing after it, a second prefix, a blank or a
// sign is refused.
TEST(PtzPortHex, WordsOfDigitPairs)
{
  struct Case {
    const char *word;
    // Because an empty list means refusal, a word accepted with no bytes cannot be written in this
    // table; "" and "0x" count as errors.
    std::vector<guint8> bytes; // empty: refused
  };
  const Case cases[] = {
      {"FF", {0xFF}},
      {"ff", {0xFF}},
      {"0xFF", {0xFF}},
      {"0X0a", {0x0A}},
      {"FF0100022000", {0xFF, 0x01, 0x00, 0x02, 0x20, 0x00}},
      {"00", {0x00}},
      {"F", {}},
      {"FFF", {}},
      {"", {}},
      {"0x", {}},
      {"0x0x01", {}},
      {"GG", {}},
      {"F F", {}},
      {"FF,", {}},
      {"-1", {}},
      {"x1", {}},
  };
  for (const auto &c : cases) {
    // The list starts with one byte so that appending can be told from overwriting. "FF" must give
    // 55 FF, and "GG" must leave just 55.
    std::vector<guint8> bytes = {0x55};
    bool ok = ptz_port_tool::parse_hex_word(c.word, &bytes);
    EXPECT_EQ(ok, !c.bytes.empty()) << '"' << c.word << '"';
    std::vector<guint8> expected = {0x55};
    // For a refused word this inserts nothing, so the same comparison also proves that the output
    // was left untouched.
    expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(bytes, expected) << '"' << c.word << "\" appends its bytes only when it is valid";
  }
}

TEST(PtzPortArgs, SendOnASerialPortWithLineSettings)
{
  // Mixes the forms the parser must take: a value as the next word or after "=", and options
  // behind the command. The words FF, 0x01 and 0002 may differ in length and prefix; their bytes
  // are joined in order to FF 01 00 02.
  Options options = parsed({"--serial", "0", "--mode", "RS232", "--baud=19200", "--parity", "Even", "--stop-bits", "2",
                            "--rtscts", "no", "send", "FF", "0x01", "0002", "--read", "7", "--timeout", "250"});
  EXPECT_EQ(options.action, Action::Send);
  EXPECT_EQ(options.port, PortKind::Serial);
  EXPECT_EQ(options.index, 0);
  EXPECT_EQ(options.line.port_mode, "RS232");
  EXPECT_EQ(options.line.baud_rate, 19200);
  EXPECT_EQ(options.line.parity, "Even");
  EXPECT_EQ(options.line.stop_bits, 2);
  EXPECT_EQ(options.line.rtscts, false);
  // A setting that was not named stays without a value instead of getting a default, so "not
  // given" remains different from "given as no".
  EXPECT_FALSE(options.line.data_bits.has_value());
  EXPECT_FALSE(options.line.xonxoff.has_value());
  EXPECT_EQ(options.bytes, (std::vector<guint8>{0xFF, 0x01, 0x00, 0x02}));
  EXPECT_EQ(options.read_length, 7u);
  EXPECT_EQ(options.timeout_ms, 250);
  // No --lock was given, so the default type must be filled in.
  EXPECT_EQ(options.lock_type, ptz_port_tool::kDefaultLockType);
}

TEST(PtzPortArgs, PelcoThroughTheClient)
{
  Options options = parsed({"--client", "3", "--lock", "7", "pelco", "--address", "2", "goto-preset", "3"});
  EXPECT_EQ(options.action, Action::Pelco);
  EXPECT_EQ(options.port, PortKind::Client);
  EXPECT_EQ(options.index, 3);
  EXPECT_EQ(options.lock_type, 7u);
  EXPECT_FALSE(options.line.any());
  // The message starts with the camera address from --address, and the preset number ends up in
  // its last byte. The 3 after --client is the port index and the 7 after --lock the lock type, so
  // neither may leak into the message.
  EXPECT_EQ(options.message, (pelco_d::Message{2, 0x00, pelco_d::kGotoPreset, 0x00, 0x03}));
}

TEST(PtzPortArgs, AddressGivenAfterTheCommandStillCounts)
{
  // Here query-pan is read before the address is known, so the address has to reach the message
  // after the command word was handled. Fixing the message at the command word would lose the 9.
  Options options = parsed({"--dummy", "pelco", "query-pan", "--address", "9"});
  EXPECT_EQ(options.message.address, 9);
}

TEST(PtzPortArgs, ConfigServeAndHelp)
{
  // Line settings are taken for a port manager port as well as for a local serial one.
  Options config = parsed({"--client", "0", "--baud", "2400", "config"});
  EXPECT_EQ(config.action, Action::Config);
  EXPECT_EQ(config.line.baud_rate, 2400);
  Options serve = parsed({"--serial", "1", "serve"});
  EXPECT_EQ(serve.action, Action::Serve);
  // Help has to be accepted with neither a port nor a command, although both are required
  // otherwise.
  EXPECT_EQ(parsed({"--help"}).action, Action::Help);
  EXPECT_EQ(parsed({"-h"}).action, Action::Help);
}

// One refused command line. The fragment may stand anywhere in the message, so wording around it
// can change without touching the table.
struct ErrorCase {
  std::vector<std::string> arguments;
  const char *error; // a fragment of the message
};

// Empty because each case needs nothing but its parameter; the class gives the suite its name and
// type.
class PtzPortArgsRefused : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(PtzPortArgsRefused, SaysWhy)
{
  const ErrorCase &c = GetParam();
  Options options;
  std::string error;
  // Both halves matter: the parser must return false, and the message must hold the expected
  // reason and not that of some other check.
  EXPECT_FALSE(ptz_port_tool::parse_arguments(c.arguments, &options, &error));
  EXPECT_NE(error.find(c.error), std::string::npos) << "error: " << error;
}

// Most cases break a single rule and are otherwise complete, so that the rule meant is the one
// reported. "--baud 12345" is a well-formed number that is refused because it is not a listed
// rate, while 0 and 96OO (with letters O) already fail as numbers. Names of modes and parities are
// case-sensitive: rs232 and none are refused where RS232 and Even are taken. The generated test
// names are positions, so a case inserted in the middle renumbers those behind it.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, PtzPortArgsRefused,
    ::testing::Values(
        ErrorCase{{}, "no command given"}, ErrorCase{{"send", "FF"}, "no port given"},
        ErrorCase{{"--serial", "0", "--client", "1", "send", "FF"}, "one port only"},
        ErrorCase{{"--serial", "0", "--dummy", "send", "FF"}, "one port only"},
        ErrorCase{{"--serial", "x", "send", "FF"}, "not a port index"},
        ErrorCase{{"--serial", "256", "send", "FF"}, "not a port index"},
        ErrorCase{{"--serial", "-1", "send", "FF"}, "not a port index"}, ErrorCase{{"--serial"}, "--serial needs N"},
        ErrorCase{{"--dummy=1", "send", "FF"}, "takes no value"},
        ErrorCase{{"--dummy", "--speed", "1", "send", "FF"}, "unknown option --speed"},
        ErrorCase{{"--dummy", "jump"}, "unknown command \"jump\""},
        ErrorCase{{"--dummy", "send"}, "at least one HEX byte"},
        ErrorCase{{"--dummy", "send", "FF", "1"}, "\"1\" is not hexadecimal"},
        ErrorCase{{"--dummy", "send", "FF", "0xZZ"}, "\"0xZZ\" is not hexadecimal"},
        ErrorCase{{"--dummy", "--baud", "0", "config"}, "--baud: \"0\" is not a number"},
        ErrorCase{{"--dummy", "--baud", "96OO", "config"}, "--baud: \"96OO\""},
        ErrorCase{{"--dummy", "--baud", "9600", "--baud", "2400", "config"}, "--baud given twice"},
        ErrorCase{{"--serial", "0", "--baud", "12345", "config"},
                  "--baud: a serial line does not take 12345 bit/s; it takes 300, 600, 1200, 2400, 4800, 9600, 19200, "
                  "38400, 57600, 115200, 230400, 460800, 921600"},
        ErrorCase{{"--client", "0", "--baud", "2147483647", "config"},
                  "--baud: a serial line does not take 2147483647 bit/s"},
        ErrorCase{{"--dummy", "--mode", "rs232", "config"}, "--mode: \"rs232\" is none of"},
        ErrorCase{{"--dummy", "--parity", "none", "config"}, "--parity: \"none\" is none of"},
        ErrorCase{{"--dummy", "--data-bits", "9", "config"}, "--data-bits"},
        ErrorCase{{"--dummy", "--stop-bits", "0", "config"}, "--stop-bits"},
        ErrorCase{{"--dummy", "--rtscts", "true", "config"}, "neither yes nor no"},
        ErrorCase{{"--dummy", "--lock", "3", "send", "FF"}, "type 3 gives a lock back"},
        ErrorCase{{"--dummy", "--lock", "0", "send", "FF"}, "--lock"},
        ErrorCase{{"--dummy", "--lock", "256", "send", "FF"}, "--lock"},
        ErrorCase{{"--dummy", "--timeout", "600001", "send", "FF"}, "--timeout"},
        ErrorCase{{"--dummy", "--read", "65537", "send", "FF"}, "--read"},
        ErrorCase{{"--dummy", "--read", "7", "pelco", "query-pan"}, "--read does not go with this command"},
        ErrorCase{{"--dummy", "--address", "1", "send", "FF"}, "--address does not go with this command"},
        ErrorCase{{"--dummy", "--lock", "2", "--baud", "9600", "config"}, "--lock does not go with this command"},
        ErrorCase{{"--dummy", "pelco", "--address", "0", "stop"}, "--address"},
        ErrorCase{{"--dummy", "pelco"}, "pelco needs a command"},
        ErrorCase{{"--dummy", "pelco", "pan-right"}, "needs SPEED"},
        ErrorCase{{"--dummy", "pelco", "pan-right", "0x40"}, "pan speed"},
        ErrorCase{{"--dummy", "pelco", "stop", "now", "please"}, "too many words"},
        ErrorCase{{"--dummy", "config"}, "at least one line setting"},
        ErrorCase{{"--dummy", "--baud", "9600", "config", "now"}, "config takes no words"},
        ErrorCase{{"--client", "0", "serve"}, "serve works on a local serial port only"}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

// Every rate the tool takes is one the serial port finds in its table, and
// its neighbours are refused.
TEST(PtzPortArgs, TheRatesTakenAreTheSerialPortsOwn)
{
  // Set up before the first lookup so that it covers the whole loop; the check at the end requires
  // that no lookup logged anything.
  LogCapture log;
  // These are the rates that the refusal of 12345 lists. A rate added to the tool has to be added
  // in both places.
  for (gint rate : {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600}) {
    Options options = parsed({"--serial", "0", "--baud", std::to_string(rate), "config"});
    EXPECT_EQ(options.line.baud_rate, rate);
    // Starts as FALSE so that a lookup that never sets the flag fails the test.
    gboolean found = FALSE;
    ptz_port_serial_get_baudrate(rate, &found);
    EXPECT_TRUE(found) << rate;
    // For 9600 these are 9599 and 9601. Their refusal shows that rates are matched exactly and not
    // rounded to the nearest one.
    for (gint neighbour : {rate - 1, rate + 1}) {
      Options refused;
      std::string error;
      EXPECT_FALSE(ptz_port_tool::parse_arguments({"--serial", "0", "--baud", std::to_string(neighbour), "config"},
                                                  &refused, &error))
          << neighbour;
    }
  }
  EXPECT_TRUE(log.texts().empty()) << "the serial port found every one";
}

TEST(PtzPortArgs, UsageAndHelpNameEveryCommand)
{
  // rfind with position 0 can match at the very start only, so this is a "starts with" check.
  EXPECT_EQ(ptz_port_tool::usage_line().rfind("usage: ptz-port ", 0), 0u);
  std::string help = ptz_port_tool::help_text();
  for (const char *word : {"send HEX", "pelco", "config", "serve", "--serial N", "--client N", "--dummy", "--lock TYPE",
                           "--read N", "--timeout MS", "--baud RATE", "--mode MODE"})
    EXPECT_NE(help.find(word), std::string::npos) << word;
  // The commands come from pelco_d's own table, so a new one that the help leaves out fails here.
  // The two blanks in front tie the match to the indented list and keep a name from matching
  // inside a longer word.
  for (const auto &command : pelco_d::named_commands())
    EXPECT_NE(help.find(std::string("  ") + command.name), std::string::npos) << command.name;
}

// A kind added to the table is parsed, listed and made without any other
// change to the parser or the texts.
TEST(PtzPortArgs, EveryPortOptionOfTheTableIsParsedListedAndMade)
{
  std::string refusal;
  Options none;
  // A command line without a port is refused with a text that must itself name every port option.
  // It is fetched once here and searched for each option in the loop.
  EXPECT_FALSE(ptz_port_tool::parse_arguments({"send", "FF"}, &none, &refusal));
  const std::string usage = ptz_port_tool::usage_line();
  const std::string help = ptz_port_tool::help_text();
  for (const auto &option : ptz_port_tool::port_options()) {
    // Both the command line and the text to search for are built from the table entry. An option
    // with the label N gives the words "--serial 7" for the parser and "--serial N" for the texts;
    // one without a label stands alone in both.
    std::vector<std::string> arguments = {option.name};
    std::string named = option.name;
    // A device option takes a node; the others a number.
    const bool takes_device = option.value_label != nullptr && std::string(option.value_label) == "DEVICE";
    if (option.value_label != nullptr) {
      arguments.push_back(takes_device ? "/dev/i2c-7" : "7");
      named += std::string(" ") + option.value_label;
    }
    arguments.insert(arguments.end(), {"send", "FF"});
    Options options = parsed(arguments);
    EXPECT_EQ(options.port, option.kind) << named;
    // Compares addresses, not contents: the lookup by kind must return the entry of the table
    // itself. A copy would fail, and so would a second entry with the same kind.
    EXPECT_EQ(ptz_port_tool::port_option(option.kind), &option);
    EXPECT_NE(usage.find(named), std::string::npos) << named;
    // The indent in front and the blank behind make sure that the whole entry is matched and not
    // the beginning of a longer one.
    EXPECT_NE(help.find("  " + named + " "), std::string::npos) << named;
    EXPECT_NE(refusal.find(named), std::string::npos) << named << " in: " << refusal;
    if (option.value_label != nullptr) {
      if (!takes_device) {
        EXPECT_EQ(options.index, 7) << named;
      }
      std::string error;
      // "x" is neither a number nor an absolute path, so one bad value serves both sorts of
      // option.
      EXPECT_FALSE(ptz_port_tool::parse_arguments({option.name, "x", "send", "FF"}, &options, &error));
      // Cuts the label off again, so "--serial N" becomes "--serial" and the message has to begin
      // with --serial: "x". The blank is there to be found because this branch runs only for
      // options with a label.
      EXPECT_EQ(error.rfind(named.substr(0, named.find(' ')) + ": \"x\"", 0), 0u) << error;
    }
  }
}

TEST(PtzPortArgs, TheTableMakesThePortsThatNeedNoPeer)
{
  // These two can be made with no daemon and no device present. The options are filled by hand,
  // which tests make_port apart from the parser.
  for (PortKind kind : {PortKind::Client, PortKind::Dummy}) {
    Options options;
    options.port = kind;
    options.index = 4;
    std::string description;
    std::string error;
    PTZPort *port = ptz_port_tool::port_option(kind)->make_port(options, &description, &error);
    // An ASSERT, because the type check that follows reads through the pointer.
    ASSERT_NE(port, nullptr) << error;
    EXPECT_EQ(G_OBJECT_TYPE(port), kind == PortKind::Client ? PTZ_TYPE_PORT_CLIENT : PTZ_TYPE_PORT_DUMMY)
        << description;
    EXPECT_FALSE(description.empty());
    // The caller owns the port that make_port returns and has to release it.
    g_object_unref(port);
  }
}

// --address stays the Pelco-D camera's; the I2C slave address has its own
// option, and each I2C setting reaches the port the table makes.
TEST(PtzPortArgs, TheI2cSettingsReachThePort)
{
  // With nothing but the device given, the slave address and the interrupt line must have their
  // defaults.
  Options defaults = parsed({"--i2c", "/dev/i2c-3", "pelco", "query-pan"});
  EXPECT_EQ(defaults.port, PortKind::I2c);
  EXPECT_EQ(defaults.i2c.device, "/dev/i2c-3");
  EXPECT_EQ(defaults.i2c.address, 0x20);
  EXPECT_EQ(defaults.i2c.irq_pin, "ptz_irq");

  // Both addresses are given with different values, 0x51 for the slave and 9 for the camera, so a
  // mix-up shows. 254 and 5 are the largest read size and the smallest write size accepted, as the
  // refusals in the next test show.
  Options options = parsed({"--i2c", "/dev/i2c-3", "--i2c-address", "0x51", "--irq", "17", "--read-size", "254",
                            "--write-size", "5", "pelco", "--address", "9", "query-pan"});
  EXPECT_EQ(options.address, 9) << "the camera's address";
  std::string description;
  std::string error;
  PTZPort *port = ptz_port_tool::port_option(PortKind::I2c)->make_port(options, &description, &error);
  ASSERT_NE(port, nullptr) << error;
  PTZPortI2c *i2c = PTZ_PORT_I2C(port);
  EXPECT_STREQ(i2c->device, "/dev/i2c-3");
  EXPECT_EQ(i2c->address, 0x51u);
  // The pin stays text even when it is a number, since --irq takes either a GPIO number or a line
  // name.
  EXPECT_STREQ(i2c->irq_pin, "17");
  EXPECT_EQ(i2c->read_size, 254u);
  EXPECT_EQ(i2c->max_write_size, 5u);
  EXPECT_NE(description.find("0x51 on /dev/i2c-3"), std::string::npos) << description;
  g_object_unref(port);
}

TEST(PtzPortArgs, I2cSettingsOutsideWhatAFrameHoldsOrWithoutI2cAreRefused)
{
  // The texts here are beginnings of the message, a stricter match than the fragments of
  // PtzPortArgsRefused. Several values lie one step outside a range: 0x80 is the first that does
  // not fit a 7-bit I2C address, 0 and 255 surround the read sizes 1 to 254, and 4 is just below
  // the smallest write size of 5.
  const struct {
    std::vector<std::string> arguments;
    const char *error;
  } cases[] = {
      {{"--serial", "0", "--irq", "17", "send", "FF"}, "--irq goes with --i2c only"},
      {{"--coax", "0", "--i2c-address", "1", "send", "FF"}, "--i2c-address goes with --i2c only"},
      {{"--i2c", "/dev/i2c-1", "--i2c-address", "0x80", "send", "FF"}, "--i2c-address: \"0x80\" is not a number"},
      {{"--i2c", "/dev/i2c-1", "--read-size", "0", "send", "FF"}, "--read-size: \"0\" is not a number from 1 to 254"},
      {{"--i2c", "/dev/i2c-1", "--read-size", "255", "send", "FF"}, "--read-size: \"255\""},
      {{"--i2c", "/dev/i2c-1", "--write-size", "4", "send", "FF"}, "--write-size: \"4\" is not a number from 5 to 256"},
      {{"--i2c", "/dev/i2c-1", "--irq", "", "send", "FF"}, "--irq needs a GPIO number or a line name"},
      {{"--i2c", "i2c-1", "send", "FF"}, "--i2c: \"i2c-1\" is not an absolute path"},
  };
  for (const auto &test_case : cases) {
    Options options;
    std::string error;
    EXPECT_FALSE(ptz_port_tool::parse_arguments(test_case.arguments, &options, &error)) << test_case.error;
    EXPECT_EQ(error.rfind(test_case.error, 0), 0u) << error;
  }
}

// The arguments that name the port of option: its value, if it takes one.
std::vector<std::string> port_arguments(const ptz_port_tool::PortOption &option)
{
  std::vector<std::string> arguments = {option.name};
  if (option.value_label != nullptr)
    arguments.push_back(std::string(option.value_label) == "DEVICE" ? "/dev/i2c-7" : "7");
  return arguments;
}

std::string sample_value(const ptz_port_tool::KindSetting &setting)
{
  return std::string(setting.name) == "--irq" ? "17" : "8";
}

// A setting of a port option is taken with that option, once, and refused
// with every other port option, naming the option it goes with; --help
// lists it under its option's heading.
TEST(PtzPortArgs, EveryKindSettingGoesWithItsPortOptionAlone)
{
  const std::string help = ptz_port_tool::help_text();
  size_t settings_seen = 0;
  for (const auto &owner : ptz_port_tool::port_options()) {
    if (owner.settings.empty())
      continue;
    const std::string heading = std::string("\n") + owner.settings_heading + " (with " + owner.name + "):\n";
    const size_t section = help.find(heading);
    ASSERT_NE(section, std::string::npos) << heading;
    const size_t section_end = help.find("\n\n", section + 1);
    for (const auto &setting : owner.settings) {
      settings_seen++;
      const std::string named = std::string(setting.name) + " " + setting.value_label;
      const size_t listed = help.find("\n  " + named + " ", section);
      EXPECT_TRUE(listed != std::string::npos && listed < section_end) << named << " under " << heading;

      std::vector<std::string> arguments = port_arguments(owner);
      arguments.insert(arguments.end(), {setting.name, sample_value(setting), "send", "FF"});
      Options options = parsed(arguments);
      EXPECT_EQ(options.port, owner.kind);

      std::vector<std::string> twice = port_arguments(owner);
      twice.insert(twice.end(), {setting.name, sample_value(setting), setting.name, sample_value(setting), "send"});
      std::string error;
      EXPECT_FALSE(ptz_port_tool::parse_arguments(twice, &options, &error));
      EXPECT_EQ(error, std::string(setting.name) + " given twice");

      for (const auto &other : ptz_port_tool::port_options()) {
        if (&other == &owner)
          continue;
        std::vector<std::string> elsewhere = port_arguments(other);
        elsewhere.insert(elsewhere.end(), {setting.name, sample_value(setting), "send", "FF"});
        EXPECT_FALSE(ptz_port_tool::parse_arguments(elsewhere, &options, &error)) << setting.name << other.name;
        EXPECT_EQ(error, std::string(setting.name) + " goes with " + owner.name + " only");
      }
    }
  }
  EXPECT_EQ(settings_seen, 4u) << "the four settings of --i2c";
}

// The frame limits the tool takes are the ones the port's public header
// gives: the ends are taken, one beyond them is refused.
TEST(PtzPortArgs, TheI2cFrameLimitsAreThePortsOwn)
{
  const struct {
    const char *option;
    guint min;
    guint max;
  } limits[] = {
      {"--read-size", PTZ_PORT_I2C_MIN_READ_SIZE, PTZ_PORT_I2C_MAX_READ_SIZE},
      {"--write-size", PTZ_PORT_I2C_MIN_WRITE_SIZE, PTZ_PORT_I2C_MAX_WRITE_SIZE},
  };
  for (const auto &limit : limits) {
    for (guint value : {limit.min, limit.max})
      parsed({"--i2c", "/dev/i2c-1", limit.option, std::to_string(value), "send", "FF"});
    for (guint value : {limit.min - 1, limit.max + 1}) {
      Options options;
      std::string error;
      EXPECT_FALSE(ptz_port_tool::parse_arguments(
          {"--i2c", "/dev/i2c-1", limit.option, std::to_string(value), "send", "FF"}, &options, &error));
      EXPECT_EQ(error, std::string(limit.option) + ": \"" + std::to_string(value) + "\" is not a number from " +
                           std::to_string(limit.min) + " to " + std::to_string(limit.max));
    }
  }
}

// Which commands besides send, pelco and config each port option takes, as
// its entry says: serve and status need a line of the port's own or a port
// manager's index, monitor the latter. A kind added to the table states
// here what it takes.
TEST(PtzPortArgs, EachPortOptionTakesTheCommandsItsEntryAllows)
{
  const struct {
    const char *option;
    bool serve;
    bool monitor;
    bool status;
  } expected[] = {
      {"--serial", true, false, true}, {"--client", false, true, true},   {"--dummy", false, false, false},
      {"--coax", false, false, false}, {"--remote", false, false, false}, {"--i2c", false, false, false},
  };
  ASSERT_EQ(std::size(expected), ptz_port_tool::port_options().size());
  for (const auto &option : ptz_port_tool::port_options()) {
    auto entry = std::find_if(std::begin(expected), std::end(expected),
                              [&](const auto &candidate) { return std::string(candidate.option) == option.name; });
    ASSERT_NE(entry, std::end(expected)) << option.name;
    for (const auto &[command, allowed] :
         {std::pair{"serve", entry->serve}, std::pair{"monitor", entry->monitor}, std::pair{"status", entry->status}}) {
      std::vector<std::string> arguments = port_arguments(option);
      arguments.push_back(command);
      Options options;
      std::string error;
      EXPECT_EQ(ptz_port_tool::parse_arguments(arguments, &options, &error), allowed)
          << option.name << " " << command << ": " << error;
    }
  }
}

} // namespace
