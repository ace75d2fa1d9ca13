// Port modes: the mode-bits program, the RS-485 setup and the settings line.

#include "serial_test_support.h"

#include <ptz-port-serial-private.h>

#include <gyrant-sysroot.h>
#include <emulation.h>
#include <fake_os_seam.h>
#include <log_capture.h>
#include <pty_pair.h>
#include <temp_sysroot.h>

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

using gyrant_test::FakeOsSeam;
using gyrant_test::LogCapture;
using gyrant_test::PtyPair;
using gyrant_test::TempSysroot;
using serial_test::expected_arguments;
using serial_test::setup_arguments;
using serial_test::setup_runs_total;

namespace {

// Fixed start of the messages for a failed run. What follows is the reason: the exit status text
// when the program ran, or the spawn error when it could not be started.
constexpr const char *kSpawnFailure = "ptz_port_serial_set_mode_bits: g_spawn_sync command failed: ";

// ------------------------------------------------------------------------
// Mode bits

class ModeBits : public ::testing::Test {
protected:
  TempSysroot sysroot_;
  LogCapture log_;
};

// Here bias and termination may be null, meaning not given, which the yes/no flags of a port
// object cannot express.
struct ArgumentCase {
  const char *name;
  int port_index;
  const char *mode;
  const char *bias;
  const char *termination;
  // A null and an empty text are both listed as '' so that the list keeps five entries. For
  // "BiasOnly" that is set, 0, RS485, no, '': a missing value holds its place instead of shifting
  // the ones after it.
  std::vector<std::string> expected;
};

void PrintTo(const ArgumentCase &value, std::ostream *out)
{
  *out << value.name;
}

class ModeBitsArguments : public ModeBits, public ::testing::WithParamInterface<ArgumentCase> {};

// The installed program records its arguments under the temporary root, where they are read back
// per port index. The total count makes sure that it ran once and not also for another port.
TEST_P(ModeBitsArguments, ProgramGetsExactlyTheArgumentList)
{
  const ArgumentCase &c = GetParam();
  serial_test::install_serial_setup(sysroot_);
  EXPECT_TRUE(ptz_port_serial_set_mode_bits(c.port_index, c.mode, c.bias, c.termination));
  EXPECT_EQ(setup_arguments(sysroot_, c.port_index), expected_arguments(sysroot_, c.expected));
  EXPECT_EQ(setup_runs_total(sysroot_), 1);
  EXPECT_TRUE(log_.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModeBitsArguments,
    ::testing::Values(
        ArgumentCase{"BiasOnly", 0, "RS485", "no", nullptr, {"set", "0", "RS485", "no", "''"}},
        ArgumentCase{"Both", 1, "RS485_4", "yes", "no", {"set", "1", "RS485_4", "yes", "no"}},
        ArgumentCase{"Neither", 2, "RS232", nullptr, nullptr, {"set", "2", "RS232", "''", "''"}},
        ArgumentCase{"EmptyTexts", 3, "RS422", "", "", {"set", "3", "RS422", "''", "''"}},
        ArgumentCase{"LargeIndex", G_MAXINT32, "RS485", "yes", "yes", {"set", "2147483647", "RS485", "yes", "yes"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Termination follows bias in the argument order and is accepted only together with it. The
// precondition fails with a GLib critical that quotes the expression, and the function returns
// before anything is started.
TEST_F(ModeBits, TerminationWithoutBiasIsRefused)
{
  serial_test::install_serial_setup(sysroot_);
  EXPECT_FALSE(ptz_port_serial_set_mode_bits(0, "RS485", nullptr, "yes"));
  EXPECT_EQ(log_.criticals_containing("termination == NULL"), 1u);
  EXPECT_EQ(setup_runs_total(sysroot_), 0);
}

// The program runs without a shell, with its standard streams on the null
// device and the caller's environment.
TEST_F(ModeBits, RunsDirectlyWithNullStreams)
{
  // The links are read through /proc/$$, the script's own process. With /proc/self, readlink would
  // see its own standard output, which is the pipe of the command substitution.
  serial_test::install_serial_setup_script(
      sysroot_, "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)\n"
                "printf '%s\\n' \"$in\" \"$out\" \"$err\" > \"$GYRANT_SYSROOT/streams\"\n"
                "printf '%s\\n' \"$@\" > \"$GYRANT_SYSROOT/argv\"\necho noise; echo noise >&2");
  // A shell would run the substitution and expand the star. Both must arrive in argv letter by
  // letter, which shows that the arguments go straight to the program.
  EXPECT_TRUE(ptz_port_serial_set_mode_bits(1, "RS485", "$(touch x)", "*"));
  // Writing to $GYRANT_SYSROOT works only if the script inherited that variable, so finding the
  // file also checks the environment. The two echo lines in the script must not reach the log or
  // the test output.
  EXPECT_EQ(sysroot_.read_file("/streams"), "/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_EQ(sysroot_.read_file("/argv"), "set\n1\nRS485\n$(touch x)\n*\n");
  EXPECT_TRUE(log_.lines().empty());
}

// Starting the program is not enough for success: its wait status is checked too, and exit code 1
// turns into FALSE with one error line that carries GLib's description of the status.
TEST_F(ModeBits, FailingProgramGivesTheWaitStatusText)
{
  serial_test::install_serial_setup_script(sysroot_, "exit 1");
  EXPECT_FALSE(ptz_port_serial_set_mode_bits(0, "RS485", "no", "no"));
  auto texts = log_.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], std::string(kSpawnFailure) + "Child process exited with code 1");
  EXPECT_EQ(log_.count(LOG_ERR, texts[0]), 1u);
}

// A process ended by SIGTERM has no exit code, so the status text differs; the test relies on the
// fixed start of the message alone.
TEST_F(ModeBits, ProgramEndedBySignalFails)
{
  serial_test::install_serial_setup_script(sysroot_, "kill -TERM $$");
  EXPECT_FALSE(ptz_port_serial_set_mode_bits(0, "RS485", "no", "no"));
  EXPECT_EQ(log_.count_containing(kSpawnFailure), 1u);
}

// The mode text is handed on without a check by the library. It is the installed program that
// rejects RS485_2W with exit code 2, and the library reports that like another failed run.
TEST_F(ModeBits, UsageRefusalOfTheProgramFails)
{
  serial_test::install_serial_setup(sysroot_);
  EXPECT_FALSE(ptz_port_serial_set_mode_bits(0, "RS485_2W", "no", "no"));
  EXPECT_EQ(log_.texts(), std::vector<std::string>{std::string(kSpawnFailure) + "Child process exited with code 2"});
}

// Nothing is installed under the temporary root here, so the spawn itself fails. The message has
// to name the full path inside that root, which tells a maintainer where the program was expected.
TEST_F(ModeBits, MissingProgramGivesTheSpawnError)
{
  EXPECT_FALSE(ptz_port_serial_set_mode_bits(0, "RS485", "no", "no"));
  auto texts = log_.texts();
  ASSERT_EQ(texts.size(), 1u);
  // Searching backwards from position 0 can match at the very start only, so this is a test for
  // the prefix.
  EXPECT_EQ(texts[0].rfind(kSpawnFailure, 0), 0u) << texts[0];
  EXPECT_NE(texts[0].find(sysroot_.path(GYRANT_PATH_SERIAL_SETUP)), std::string::npos) << texts[0];
}

// The program is never looked up on the search path.
TEST_F(ModeBits, ProgramOnThePathIsNotUsed)
{
  // This decoy would leave the file /ran behind if it were started. No program is installed at the
  // proper place, so falling back to the search path would be noticed.
  sysroot_.write_file("/bin-on-path/serial-setup", "#!/bin/sh\ntouch \"$GYRANT_SYSROOT/ran\"\n", 0755);
  // The value is copied into a string because the pointer from g_getenv may become invalid once
  // the variable is changed.
  std::string previous = g_getenv("PATH") != nullptr ? g_getenv("PATH") : "";
  g_setenv("PATH", (sysroot_.path("/bin-on-path") + ":" + previous).c_str(), TRUE);
  EXPECT_FALSE(ptz_port_serial_set_mode_bits(0, "RS485", "no", "no"));
  // PATH belongs to the whole process and is put back before the last check. The check above is an
  // EXPECT, so a failure there does not skip this line.
  g_setenv("PATH", previous.c_str(), TRUE);
  EXPECT_FALSE(sysroot_.exists("/ran"));
}

struct FromSelfCase {
  const char *name;
  gint port_mode;
  gboolean bias;
  gboolean termination;
  std::vector<std::string> expected; // empty: nothing runs
};

void PrintTo(const FromSelfCase &value, std::ostream *out)
{
  *out << value.name;
}

class ModeBitsFromSelf : public ModeBits, public ::testing::WithParamInterface<FromSelfCase> {};

// The fields of the port are turned into the texts that ptz_port_serial_set_mode_bits takes. For
// "FourWireBias", mode 2 becomes RS485_4, bias TRUE becomes yes and termination FALSE becomes no;
// the index 2 given to bare_port is the second argument.
TEST_P(ModeBitsFromSelf, UsesThePortsModeBiasAndTermination)
{
  const FromSelfCase &c = GetParam();
  serial_test::install_serial_setup(sysroot_);
  g_autoptr(PTZPortSerial) port = serial_test::bare_port(2, "/dev/null");
  port->port_mode = c.port_mode;
  port->bias = c.bias;
  port->termination = c.termination;

  // An unknown mode has no text to pass on, so the function logs one error with the number and
  // returns FALSE without starting the program.
  if (c.expected.empty()) {
    EXPECT_FALSE(ptz_port_serial_set_mode_bits_from_self(port));
    std::string expected = "ptz_port_serial_set_mode_bits_from_self: Unknown port mode value '" +
                           std::to_string(c.port_mode) + "' received.";
    EXPECT_EQ(log_.texts(), std::vector<std::string>{expected});
    EXPECT_EQ(log_.count(LOG_ERR, expected), 1u);
    EXPECT_EQ(setup_runs_total(sysroot_), 0);
  } else {
    EXPECT_TRUE(ptz_port_serial_set_mode_bits_from_self(port));
    EXPECT_EQ(setup_arguments(sysroot_, 2), expected_arguments(sysroot_, c.expected));
  }
}

// Modes 2, 3 and 4 have names for the program. Mode 0 is refused just like 5 and -1, although the
// settings line accepts it as "OFF".
INSTANTIATE_TEST_SUITE_P(
    Cases, ModeBitsFromSelf,
    ::testing::Values(FromSelfCase{"FourWireBias", 2, TRUE, FALSE, {"set", "2", "RS485_4", "yes", "no"}},
                      FromSelfCase{"Rs232Termination", 4, FALSE, TRUE, {"set", "2", "RS232", "no", "yes"}},
                      FromSelfCase{"Rs422", 3, FALSE, FALSE, {"set", "2", "RS422", "no", "no"}},
                      FromSelfCase{"NoMode", 0, TRUE, TRUE, {}}, FromSelfCase{"ModeFive", 5, FALSE, FALSE, {}},
                      FromSelfCase{"NegativeMode", -1, FALSE, FALSE, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------------------
// RS-485 setup

class Rs485Setup : public ::testing::Test {
protected:
  // The hardware description has to be written before it is loaded, and the log is cleared
  // afterwards so that tests see only their own messages. The scripted result 0 lets the RS-485
  // request succeed without a real port.
  void SetUp() override
  {
    // Port 0 drives RTS while sending; port 1 after; port 2 has no entry;
    // port 4 drives RTS while sending but lies outside the polarity range.
    serial_test::write_hardware(sysroot_, {{.device = "/dev/ttyS0", .rts_active_high = true},
                                           {.device = "/dev/ttyS1"},
                                           {.device = "-"},
                                           {.device = "/dev/ttyS3"},
                                           {.device = "/dev/ttyS4", .rts_active_high = true}});
    ptz_port_serial_load_conf();
    log_.clear();
    seam_.script_rs485(0);
  }

  TempSysroot sysroot_;
  FakeOsSeam seam_;
  LogCapture log_;
};

// The flags are the complete expected value, so an extra bit fails the row as much as a missing
// one.
struct Rs485Case {
  const char *name;
  gint port_mode;
  gint port_index;
  guint32 flags;
  bool range_message;
};

void PrintTo(const Rs485Case &value, std::ostream *out)
{
  *out << value.name;
}

class Rs485Flags : public Rs485Setup, public ::testing::WithParamInterface<Rs485Case> {};

// Descriptor 7 is just a non-negative number, as the seam answers the request in place of a
// device. The port index selects the RTS polarity, while the device path is there for messages.
TEST_P(Rs485Flags, RecordHoldsTheModesFlagsAndZeroDelays)
{
  const Rs485Case &c = GetParam();
  ptz_port_serial_set_port_mode_generic(7, c.port_mode, "/dev/ttyS0", c.port_index);
  // This must be fatal, because the next line dereferences the record, which exists only after a
  // request was made.
  ASSERT_EQ(seam_.rs485_calls(), 1);
  struct serial_rs485 record = *seam_.last_rs485();
  EXPECT_EQ(record.flags, c.flags);
  EXPECT_EQ(record.delay_rts_before_send, 0u);
  EXPECT_EQ(record.delay_rts_after_send, 0u);
  // The reserved words have to be zero as well, so the record must be cleared before its fields
  // are filled in.
  for (auto word : record.padding)
    EXPECT_EQ(word, 0u);
  // An index outside 0 to 3 is reported but does not stop the setup: RTS falls back to being
  // active after sending. Entry 4 is configured as active high, yet "IndexFourAfterSend" expects
  // RTS_AFTER_SEND and one error line.
  if (c.range_message) {
    std::string expected = "ptz_port_serial_RS485_RTS_active_high: Serial port index(" + std::to_string(c.port_index) +
                           ") out of range ([0..3]).";
    EXPECT_EQ(log_.texts(), std::vector<std::string>{expected});
    EXPECT_EQ(log_.count(LOG_ERR, expected), 1u);
  } else {
    EXPECT_TRUE(log_.texts().empty());
  }
}

constexpr guint32 kEnabled = SER_RS485_ENABLED;
// Four-wire RS-485 and RS-422 have separate pairs for both directions, so the receiver stays on
// while sending. On two wires, kEnabled leaves that flag out.
constexpr guint32 kDuplex = SER_RS485_ENABLED | SER_RS485_RX_DURING_TX;

// RS-232 and unknown modes still issue the request, with flags 0, which switches RS-485 off in the
// driver. Since no polarity is needed then, "Rs232NeedsNoPolarity" passes index 9 without a range
// message. "NoEntryAfterSend" shows that a port without an entry gets the same polarity as one
// that is not active high.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rs485Flags,
    ::testing::Values(Rs485Case{"TwoWireActiveHigh", 1, 0, kEnabled | SER_RS485_RTS_ON_SEND, false},
                      Rs485Case{"TwoWireAfterSend", 1, 1, kEnabled | SER_RS485_RTS_AFTER_SEND, false},
                      Rs485Case{"FourWireActiveHigh", 2, 0, kDuplex | SER_RS485_RTS_ON_SEND, false},
                      Rs485Case{"Rs422AfterSend", 3, 1, kDuplex | SER_RS485_RTS_AFTER_SEND, false},
                      Rs485Case{"Rs232Off", 4, 0, 0, false}, Rs485Case{"UnknownModeOff", 9, 0, 0, false},
                      Rs485Case{"NegativeModeOff", -2, 0, 0, false},
                      Rs485Case{"NoEntryAfterSend", 1, 2, kEnabled | SER_RS485_RTS_AFTER_SEND, false},
                      Rs485Case{"IndexFourAfterSend", 1, 4, kEnabled | SER_RS485_RTS_AFTER_SEND, true},
                      Rs485Case{"NegativeIndexAfterSend", 3, -1, kDuplex | SER_RS485_RTS_AFTER_SEND, true},
                      Rs485Case{"Rs232NeedsNoPolarity", 4, 9, 0, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Mode 0 leaves the driver as it is, unlike unknown modes such as 9, which issue a request that
// turns RS-485 off. A negative descriptor is skipped silently too.
TEST_F(Rs485Setup, NoModeOrNoDescriptorIssuesNothing)
{
  ptz_port_serial_set_port_mode_generic(7, 0, "/dev/ttyS0", 0);
  ptz_port_serial_set_port_mode_generic(-1, 1, "/dev/ttyS0", 0);
  EXPECT_EQ(seam_.rs485_calls(), 0);
  EXPECT_TRUE(log_.lines().empty());
}

// The scripted EIO replaces the success from SetUp. The function has no result to check, so the
// single error line, ending in the plain errno number, is what shows the failure.
TEST_F(Rs485Setup, FailureOtherThanNotSupportedIsAnError)
{
  seam_.script_rs485(EIO);
  ptz_port_serial_set_port_mode_generic(7, 1, "/dev/ttyS0", 0);
  std::string expected = "ptz_port_serial_set_port_mode_generic: Setting TIOCSRS485 ioctl failed for \"/dev/ttyS0\": " +
                         std::to_string(EIO);
  EXPECT_EQ(log_.texts(), std::vector<std::string>{expected});
  EXPECT_EQ(log_.count(LOG_ERR, expected), 1u);
}

// A plain UART (here a pty) answers ENOTTY: one informational line.
TEST(Rs485SetupOnAPty, PlainUartGivesOnlyTheInformationalLine)
{
  if (const std::string lacking = gyrant_test::lacking_rs485_enotty(); !lacking.empty())
    GTEST_SKIP() << lacking;
  TempSysroot sysroot;
  PtyPair pty;
  LogCapture log;
  int fd = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ptz_port_serial_set_port_mode_generic(fd, 2, pty.slave_path().c_str(), 0);
  ::close(fd);
  std::string expected = "ptz_port_serial_set_port_mode_generic: TIOCSRS485 ioctl not supported for \"" +
                         pty.slave_path() + "\": " + std::to_string(ENOTTY);
  EXPECT_EQ(log.texts(), std::vector<std::string>{expected});
  EXPECT_EQ(log.count(LOG_INFO, expected), 1u);
}

// ------------------------------------------------------------------------
// Settings line

struct SettingsLineCase {
  const char *name;
  gint port_mode;
  gint parity;
  // Listed in the order in which they are logged, with parity before port mode when both are
  // unknown.
  std::vector<std::string> warnings;
  const char *line;
};

void PrintTo(const SettingsLineCase &value, std::ostream *out)
{
  *out << value.name;
}

class SettingsLine : public ::testing::TestWithParam<SettingsLineCase> {
protected:
  LogCapture log_;
};

// Device, speed, data bits and stop bits are fixed, so the rows differ in mode and parity alone.
// Parity 1 gives the letter E between 7 and 2, hence 7E2.
TEST_P(SettingsLine, SumsUpThePortInOneLine)
{
  const SettingsLineCase &c = GetParam();
  ptz_port_serial_log_settings(c.port_mode, "/dev/ttyS1", 19200, 7, 2, c.parity, "Port config");
  // Warnings must come before the summary, since the full list is compared in order. An unknown
  // value does not suppress the summary line.
  std::vector<std::string> expected = c.warnings;
  expected.push_back(c.line);
  EXPECT_EQ(log_.texts(), expected);
  EXPECT_EQ(log_.count(LOG_INFO, c.line), 1u);
  for (const auto &warning : c.warnings)
    EXPECT_EQ(log_.count(LOG_WARNING, warning), 1u);
}

// Parities 0 to 4 map to N, E, O, M and S, and anything else, negative numbers included, becomes a
// question mark with a warning. Mode 0 is a known value here and prints "OFF" without one.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsLine,
    ::testing::Values(
        SettingsLineCase{"FourWireEven", 2, 1, {}, "Port config \"/dev/ttyS1\", 19200 baud, 7E2 in \"RS485_4\" mode."},
        SettingsLineCase{"NoModeSpace", 0, 4, {}, "Port config \"/dev/ttyS1\", 19200 baud, 7S2 in \"OFF\" mode."},
        SettingsLineCase{"Rs232Mark", 4, 3, {}, "Port config \"/dev/ttyS1\", 19200 baud, 7M2 in \"RS232\" mode."},
        SettingsLineCase{"Rs422Odd", 3, 2, {}, "Port config \"/dev/ttyS1\", 19200 baud, 7O2 in \"RS422\" mode."},
        SettingsLineCase{"UnknownParity",
                         1,
                         5,
                         {"ptz_port_serial_log_settings: No matching \"parity\" found for \"(enum)5\""},
                         "Port config \"/dev/ttyS1\", 19200 baud, 7?2 in \"RS485\" mode."},
        SettingsLineCase{"NegativeParity",
                         1,
                         -1,
                         {"ptz_port_serial_log_settings: No matching \"parity\" found for \"(enum)-1\""},
                         "Port config \"/dev/ttyS1\", 19200 baud, 7?2 in \"RS485\" mode."},
        SettingsLineCase{"UnknownModeAndParity",
                         5,
                         9,
                         {"ptz_port_serial_log_settings: No matching \"parity\" found for \"(enum)9\"",
                          "ptz_port_serial_log_settings: No matching \"port mode\" found for \"(enum)5\""},
                         "Port config \"/dev/ttyS1\", 19200 baud, 7?2 in \"?\" mode."},
        SettingsLineCase{"NegativeMode",
                         -1,
                         0,
                         {"ptz_port_serial_log_settings: No matching \"port mode\" found for \"(enum)-1\""},
                         "Port config \"/dev/ttyS1\", 19200 baud, 7N2 in \"?\" mode."}),
    [](const auto &info) { return std::string(info.param.name); });

// Checks a second set of numbers and another leading word, which shows that speed, framing and the
// opening text come from the arguments.
TEST(SettingsLineExample, OpenLineOfTheDefaultPort)
{
  LogCapture log;
  ptz_port_serial_log_settings(1, "/dev/ttyS1", 9600, 8, 1, 0, "Open");
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Open \"/dev/ttyS1\", 9600 baud, 8N1 in \"RS485\" mode."});
}

} // namespace
