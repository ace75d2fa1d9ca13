// The property setter: what each property write applies, writes and reports.

#include "serial_test_support.h"

#include <ptz-port-serial-private.h>

#include <gyrant-ports/ptz-port-config.h>
#include <fake_os_seam.h>
#include <log_capture.h>
#include <pty_pair.h>
#include <temp_sysroot.h>

#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

using gyrant_test::FakeOsSeam;
using gyrant_test::LogCapture;
using gyrant_test::PtyPair;
using gyrant_test::TempSysroot;
using serial_test::parameter;

namespace {

// Snapshot of one "serial-port-reconfigured" emission. The names are copied into strings, so a
// test can compare them after the handler has returned, whatever becomes of the record.
struct Reported {
  std::string port_mode; // "<none>" for a null name
  gint baud_rate;
  gint data_bits;
  gint stop_bits;
  std::string parity;
  gboolean rtscts;
  gboolean xonxoff;
  gboolean bias;
  gboolean termination;
  bool device_open; // the port held a descriptor during the emission
};

// Keeps a null name apart from a real one and avoids building a std::string from a null pointer,
// which is undefined.
std::string or_none(const gchar *text)
{
  return text != nullptr ? text : "<none>";
}

// Fixture with a closed but initialised port 1 on a pseudo-terminal, set to RS485, 9600 baud, 8N1.
// A test writes a property with g_object_set, then checks four traces of it: the calls counted by
// the seam, the captured log, the stored parameters and the emissions collected in reported_.
class SerialSetter : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The pseudo-terminal takes the second entry so that it lines up with port number 1, the
    // number passed to bare_port below.
    serial_test::write_hardware(sysroot_, {{.device = "/dev/ttyS0"}, {.device = pty_.slave_path()}});
    ptz_port_serial_load_conf();
    port_ = serial_test::bare_port(1, pty_.slave_path().c_str());
    // The fields are assigned directly, not through g_object_set, so preparing the port does not
    // run the setter under test and leaves the parameters unset. Tests that expect "<unset>"
    // depend on that.
    port_->port_mode = PTZ_PORT_MODE_RS485;
    port_->baud_rate = 9600;
    port_->data_bits = 8;
    port_->stop_bits = 1;
    port_->parity = PTZ_PARITY_NONE;
    // This flag lets the setter open a closed device for the time of a write. Tests that must stay
    // off the device set it back to FALSE.
    port_->initialized = TRUE;
    g_signal_connect(port_, "serial-port-reconfigured", G_CALLBACK(on_reconfigured), this);
    serial_test::count_callbacks(port_, &opened_);
    // Several tests compare the whole log, so messages from the preparation must not remain in it.
    log_.clear();
  }
  void TearDown() override
  {
    // A test that called open_port leaves the descriptor open; a port that stayed closed has -1
    // here.
    if (PTZ_PORT(port_)->fd >= 0)
      close(PTZ_PORT(port_)->fd);
    g_object_unref(port_);
  }

  // Static because GObject calls it as a C function; the fixture arrives as the user data given to
  // g_signal_connect. The descriptor is sampled during the emission, the one moment at which a
  // temporary open can be seen. A wrong record type returns before the push, so the size checks on
  // reported_ fail as well.
  static void on_reconfigured(PTZPortSerial *port, PTZPortConfig *record, SerialSetter *self)
  {
    ASSERT_EQ(record->type, PTZ_PORT_CONFIG_TYPE_SERIAL);
    const PTZPortConfigSerial &s = record->serial;
    self->reported_.push_back({or_none(s.port_mode), s.baud_rate, s.data_bits, s.stop_bits, or_none(s.parity),
                               s.flow_control_rtscts, s.flow_control_xonxoff, s.bias, s.termination,
                               PTZ_PORT(port)->fd >= 0});
  }

  // Opens the device ahead of the write, then clears the log and the seam's counts so that later
  // checks see just what the setter did. Emissions are not cleared: a test that has already
  // written a property must empty reported_ itself.
  void open_port()
  {
    ASSERT_GE(ptz_port_serial_open_private(port_), 0);
    log_.clear();
    seam_.reset_records();
  }
  // Builds the full text of the success message, for example 9600 baud, 8E2 in "RS485" mode. The
  // framing is data bits, parity letter and stop bits, in that order.
  std::string changed_line(const char *framing, int baud_rate, const char *mode) const
  {
    return "Changed settings \"" + pty_.slave_path() + "\", " + std::to_string(baud_rate) + " baud, " + framing +
           " in \"" + mode + "\" mode.";
  }

  // Members are destroyed in reverse order of declaration, so the sysroot outlives the log
  // capture, the seam and the pseudo-terminal. TearDown has released the port before any of them
  // goes.
  TempSysroot sysroot_;
  PtyPair pty_;
  FakeOsSeam seam_;
  LogCapture log_;
  PTZPortSerial *port_ = nullptr;
  std::vector<Reported> reported_;
  serial_test::CallbackCount opened_;
};

// One line setting with a value that differs from the fixture's. The type decides whether number
// or text is passed on, and parameter is the last part of the name under both root.Serial.Ser1 and
// root.Sersrvd.COM2.
struct LineCase {
  const char *name;
  const char *property;
  GType type;
  gint number;      // for int and boolean properties
  const char *text; // for string properties
  const char *parameter;
  const char *value; // written to both parameters
};

// GoogleTest finds this overload by argument type and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const LineCase &value, std::ostream *out)
{
  *out << value.name;
}

class SerialSetterLine : public SerialSetter, public ::testing::WithParamInterface<LineCase> {
protected:
  void set_it()
  {
    const LineCase &c = GetParam();
    // g_object_set is variadic, so the compiler does not check the value against the property. A
    // string property must get a pointer and the others an int, which also fits gboolean.
    if (c.type == G_TYPE_STRING)
      g_object_set(port_, c.property, c.text, nullptr);
    else
      g_object_set(port_, c.property, c.number, nullptr);
  }
};

// On an open port a line setting is applied at once together with all the
// others, logged, and written to the port's and the COM entry's parameter
// (port 1 is COM2).
TEST_P(SerialSetterLine, OpenPortAppliesLogsAndWritesBothParameters)
{
  const LineCase &c = GetParam();
  open_port();
  set_it();
  // A single call carries the whole set of line settings. The counts start from zero because
  // open_port has reset them.
  EXPECT_EQ(seam_.tcsetattr_calls(), 1);
  EXPECT_EQ(seam_.rs485_calls(), 1);
  EXPECT_EQ(log_.count_containing("Changed settings \"" + pty_.slave_path() + "\""), 1u);
  EXPECT_EQ(parameter(std::string("root.Serial.Ser1.") + c.parameter), c.value);
  EXPECT_EQ(parameter(std::string("root.Sersrvd.COM2.") + c.parameter), c.value);
  ASSERT_EQ(reported_.size(), 1u);
  // A port that was open before the write stays open; only a temporary open is undone.
  EXPECT_TRUE(PTZ_PORT(port_)->fd >= 0);
}

// Writing the value a port already has changes and writes nothing, and is
// still reported.
TEST_P(SerialSetterLine, EqualValueWritesNothing)
{
  // The first write makes the case's value the current one while the port is still closed. It also
  // emits a report, which has to be dropped before the second write is counted.
  set_it();
  reported_.clear();
  open_port();
  set_it();
  EXPECT_EQ(seam_.tcsetattr_calls(), 0);
  EXPECT_TRUE(log_.texts().empty());
  EXPECT_EQ(reported_.size(), 1u);
}

// The values must differ from the starting ones, such as 19200 against 9600, 7 against 8 or "Even"
// against "None". An equal value would take the path that applies nothing, and the first test
// would fail.
INSTANTIATE_TEST_SUITE_P(Cases, SerialSetterLine,
                         ::testing::Values(LineCase{"BaudRate", "baud_rate", G_TYPE_INT, 19200, nullptr, "BaudRate",
                                                    "19200"},
                                           LineCase{"DataBits", "data_bits", G_TYPE_INT, 7, nullptr, "DataBits", "7"},
                                           LineCase{"StopBits", "stop_bits", G_TYPE_INT, 2, nullptr, "StopBits", "2"},
                                           LineCase{"Parity", "parity", G_TYPE_STRING, 0, "Even", "Parity", "Even"},
                                           LineCase{"RtsCts", "flow_control_rtscts", G_TYPE_BOOLEAN, TRUE, nullptr,
                                                    "FlowControlRTSCTS", "yes"},
                                           LineCase{"XonXoff", "flow_control_xonxoff", G_TYPE_BOOLEAN, TRUE, nullptr,
                                                    "FlowControlXONXOFF", "yes"}),
                         [](const auto &info) { return std::string(info.param.name); });

// Three properties go through a single g_object_set call. The setter runs once per property, hence
// three reports even though no value changes and no parameter is written.
TEST_F(SerialSetter, CurrentBaudRateWritesNoParameter)
{
  g_object_set(port_, "baud_rate", 9600, "flow_control_rtscts", FALSE, "parity", "None", nullptr);
  EXPECT_EQ(parameter("root.Serial.Ser1.BaudRate"), "<unset>");
  EXPECT_EQ(parameter("root.Sersrvd.COM2.BaudRate"), "<unset>");
  EXPECT_EQ(parameter("root.Serial.Ser1.FlowControlRTSCTS"), "<unset>");
  EXPECT_EQ(parameter("root.Serial.Ser1.Parity"), "<unset>");
  EXPECT_EQ(reported_.size(), 3u);
}

TEST_F(SerialSetter, ParityEvenOnAnOpenPortReappliesEverything)
{
  // Put into the field before the open, so that the later parity write has a second non-default
  // setting to carry along: 8N2 must become 8E2, not 8E1.
  port_->stop_bits = 2;
  open_port();
  g_object_set(port_, "parity", "Even", nullptr);
  auto written = seam_.last_tcsetattr();
  ASSERT_TRUE(written.has_value());
  // Even parity is PARENB alone; PARODD would make it odd and CMSPAR would make it mark or space
  // parity. The check uses the recorded call because a Linux pseudo-terminal does not keep PARENB,
  // whereas stop bits and speed can be read back from the slave.
  EXPECT_EQ(written->c_cflag & (PARENB | PARODD | CMSPAR), static_cast<tcflag_t>(PARENB));
  EXPECT_NE(pty_.slave_attributes().c_cflag & CSTOPB, 0u);
  EXPECT_EQ(pty_.slave_speed(), 9600u);
  EXPECT_EQ(log_.count(LOG_INFO, changed_line("8E2", 9600, "RS485")), 1u);
  EXPECT_EQ(parameter("root.Serial.Ser1.Parity"), "Even");
  EXPECT_EQ(parameter("root.Sersrvd.COM2.Parity"), "Even");
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_EQ(reported_[0].parity, "Even");
}

TEST_F(SerialSetter, BooleanParametersAreWrittenAsNoToo)
{
  // Starts from TRUE so that writing FALSE is a real change. The parameter must then hold "no"
  // instead of staying unset.
  port_->flow_control_rtscts = TRUE;
  g_object_set(port_, "flow_control_rtscts", FALSE, nullptr);
  EXPECT_EQ(parameter("root.Serial.Ser1.FlowControlRTSCTS"), "no");
  EXPECT_EQ(parameter("root.Sersrvd.COM2.FlowControlRTSCTS"), "no");
}

// With construction complete, a change on a closed port opens the device
// for the time of the write, without telling the host.
TEST_F(SerialSetter, ClosedInitialisedPortIsOpenedForTheWrite)
{
  g_object_set(port_, "stop_bits", 2, nullptr);
  EXPECT_NE(pty_.slave_attributes().c_cflag & CSTOPB, 0u);
  EXPECT_EQ(pty_.slave_speed(), 9600u);
  ASSERT_EQ(reported_.size(), 1u);
  // The report goes out while the temporary descriptor is still open; by the time g_object_set
  // returns, fd is back to -1.
  EXPECT_TRUE(reported_[0].device_open);
  EXPECT_EQ(reported_[0].stop_bits, 2);
  EXPECT_EQ(PTZ_PORT(port_)->fd, -1);
  EXPECT_FALSE(port_->is_open);
  // The temporary open and close bypass the host callbacks, and is_open stays FALSE, so the host
  // cannot mistake the write for a real open.
  EXPECT_EQ(opened_.opened, 0);
  EXPECT_EQ(opened_.closed, 0);
  // The order shows in the two messages: the device is opened with the old settings, 8N1, and only
  // then is the new stop bit count applied, giving 8N2.
  EXPECT_EQ(log_.count_containing("Open \"" + pty_.slave_path() + "\", 9600 baud, 8N1 in \"RS485\" mode."), 1u);
  EXPECT_EQ(log_.count_containing("Changed settings \"" + pty_.slave_path() + "\", 9600 baud, 8N2"), 1u);
  EXPECT_EQ(parameter("root.Serial.Ser1.StopBits"), "2");
}

// While the port is not initialised, a write still stores the value, writes both parameters and
// reports, but does not touch the device. The untouched tcgetattr count and the empty log show
// that no open was even tried.
TEST_F(SerialSetter, UninitialisedPortIsNeverOpened)
{
  port_->initialized = FALSE;
  g_object_set(port_, "baud_rate", 19200, nullptr);
  EXPECT_EQ(seam_.tcgetattr_calls(), 0);
  EXPECT_EQ(PTZ_PORT(port_)->fd, -1);
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_FALSE(reported_[0].device_open);
  EXPECT_TRUE(log_.texts().empty());
  EXPECT_EQ(parameter("root.Serial.Ser1.BaudRate"), "19200");
  EXPECT_EQ(parameter("root.Sersrvd.COM2.BaudRate"), "19200");
}

// A failing temporary open is logged where it happens; the setter goes on
// as with a closed port.
TEST_F(SerialSetter, FailedTemporaryOpenIsLikeAClosedPort)
{
  // The path is swapped in the field itself, because writing the "device" property would run the
  // setter and add a report of its own.
  g_free(port_->device);
  port_->device = g_strdup("/nonexistent/ttyS1");
  g_object_set(port_, "baud_rate", 19200, nullptr);
  // Comparing the whole log shows that the failed open is the sole message: the setter adds no
  // "failed setting" line and goes on to store, write and report 19200.
  EXPECT_EQ(log_.texts(),
            std::vector<std::string>{"ptz_port_serial_open_device: Open device \"/nonexistent/ttyS1\" failed."});
  EXPECT_EQ(port_->baud_rate, 19200);
  EXPECT_EQ(parameter("root.Serial.Ser1.BaudRate"), "19200");
  ASSERT_EQ(reported_.size(), 1u);
}

// The new value is stored before it is applied and is not rolled back. After a failed tcsetattr
// the field and the report say 2 stop bits, while the parameters stay unset and the RS-485 step
// and the success message are skipped.
TEST_F(SerialSetter, LineSettingFailureKeepsTheValueAndWritesNothing)
{
  open_port();
  // Armed after open_port, so the error meets the setter's call and not the open.
  seam_.fail_tcsetattr(EIO);
  g_object_set(port_, "stop_bits", 2, nullptr);
  EXPECT_EQ(port_->stop_bits, 2);
  EXPECT_EQ(log_.count(LOG_ERR, "ptz_port_serial_set_property failed setting stop bits property"), 1u);
  EXPECT_EQ(seam_.rs485_calls(), 0);
  EXPECT_EQ(log_.count_containing("Changed settings"), 0u);
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_EQ(reported_[0].stop_bits, 2);
  EXPECT_EQ(parameter("root.Serial.Ser1.StopBits"), "<unset>");
  EXPECT_EQ(parameter("root.Sersrvd.COM2.StopBits"), "<unset>");
}

// A property write that is made to fail, with the exact message expected. As in LineCase, the type
// selects number or text.
struct FailureCase {
  const char *property;
  GType type;
  gint number;
  const char *text;
  const char *message;
};

void PrintTo(const FailureCase &value, std::ostream *out)
{
  *out << value.property;
}

// Adds only the parameter to the fixture, so these cases start from the same 9600 baud, 8N1 port.
class SerialSetterLineFailure : public SerialSetter, public ::testing::WithParamInterface<FailureCase> {};

// Stop bits have their own test above; the remaining line settings are covered here. A value equal
// to the current one would not reach tcsetattr, so the cases must differ from the fixture's
// settings.
TEST_P(SerialSetterLineFailure, EachPropertyNamesItsFailure)
{
  const FailureCase &c = GetParam();
  open_port();
  seam_.fail_tcsetattr(EIO);
  if (c.type == G_TYPE_STRING)
    g_object_set(port_, c.property, c.text, nullptr);
  else
    g_object_set(port_, c.property, c.number, nullptr);
  EXPECT_EQ(log_.count(LOG_ERR, c.message), 1u);
}

// The property doubles as the test name, so it may appear only once in this list; GoogleTest
// requires unique names within a suite.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerialSetterLineFailure,
    ::testing::Values(FailureCase{"baud_rate", G_TYPE_INT, 2400, nullptr,
                                  "ptz_port_serial_set_property failed setting baud rate property"},
                      FailureCase{"data_bits", G_TYPE_INT, 7, nullptr,
                                  "ptz_port_serial_set_property failed setting data bits property"},
                      FailureCase{"parity", G_TYPE_STRING, 0, "Odd",
                                  "ptz_port_serial_set_property failed setting parity property"},
                      FailureCase{"flow_control_rtscts", G_TYPE_BOOLEAN, TRUE, nullptr,
                                  "ptz_port_serial_set_property failed setting flow control rtscts property"},
                      FailureCase{"flow_control_xonxoff", G_TYPE_BOOLEAN, TRUE, nullptr,
                                  "ptz_port_serial_set_property failed setting flow control xonxoff property"}),
    [](const auto &info) { return std::string(info.param.property); });

// is_bias selects which of the two bits a case is about: the argument position, the field and the
// message all follow from it.
struct ModeBitCase {
  const char *property;
  const char *parameter;
  bool is_bias;
};

void PrintTo(const ModeBitCase &value, std::ostream *out)
{
  *out << value.property;
}

class SerialSetterModeBit : public SerialSetter, public ::testing::WithParamInterface<ModeBitCase> {};

// Termination and bias go to the transceiver's mode bits only: no line
// settings, no RS-485 setup, nothing logged.
TEST_P(SerialSetterModeBit, RunsTheProgramAndWritesThePortAndRs485Parameters)
{
  const ModeBitCase &c = GetParam();
  // Installing the program is not enough: the port's has_serial_setup flag must also be set for
  // the setter to run it.
  serial_test::install_serial_setup(sysroot_);
  port_->has_serial_setup = TRUE;
  open_port();
  g_object_set(port_, c.property, TRUE, nullptr);
  // A run passes both bits, not just the changed one. With both off at first, a bias write gives
  // "set 1 RS485 yes no" and a termination write gives "set 1 RS485 no yes".
  EXPECT_EQ(serial_test::setup_arguments(sysroot_, 1),
            serial_test::expected_arguments(sysroot_,
                                            {"set", "1", "RS485", c.is_bias ? "yes" : "no", c.is_bias ? "no" : "yes"}));
  EXPECT_EQ(seam_.tcsetattr_calls(), 0);
  EXPECT_EQ(seam_.rs485_calls(), 0);
  EXPECT_TRUE(log_.texts().empty());
  // The value goes to the port's own entry and to the shared RS485 entry. The COM entry, which
  // line settings do write, is left alone.
  EXPECT_EQ(parameter(std::string("root.Serial.Ser1.") + c.parameter), "yes");
  EXPECT_EQ(parameter(std::string("root.Serial.RS485.") + c.parameter), "yes");
  EXPECT_EQ(parameter(std::string("root.Sersrvd.COM2.") + c.parameter), "<unset>");
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_EQ(c.is_bias ? reported_[0].bias : reported_[0].termination, TRUE);
}

// Without has_serial_setup there is nothing to run, and that does not count as a failure: the
// parameters are written all the same.
TEST_P(SerialSetterModeBit, WithoutTheProgramOnlyTheParametersAreWritten)
{
  const ModeBitCase &c = GetParam();
  g_object_set(port_, c.property, TRUE, nullptr);
  EXPECT_EQ(serial_test::setup_runs_total(sysroot_), 0);
  EXPECT_EQ(parameter(std::string("root.Serial.Ser1.") + c.parameter), "yes");
  EXPECT_EQ(parameter(std::string("root.Serial.RS485.") + c.parameter), "yes");
}

// Any non-zero exit would do; the script exits with 1. As with line settings, the field keeps the
// new value, the parameters stay unset and the change is still reported.
TEST_P(SerialSetterModeBit, ProgramFailureKeepsTheValueAndWritesNothing)
{
  const ModeBitCase &c = GetParam();
  serial_test::install_serial_setup_script(sysroot_, "exit 1");
  port_->has_serial_setup = TRUE;
  g_object_set(port_, c.property, TRUE, nullptr);
  // Built from is_bias and not from the property, because "bias_depr" and "termination_depr" log
  // the same text as the plain names.
  std::string message =
      std::string("ptz_port_serial_set_property failed setting ") + (c.is_bias ? "bias" : "termination") + " property";
  EXPECT_EQ(log_.count(LOG_ERR, message), 1u);
  EXPECT_EQ(c.is_bias ? port_->bias : port_->termination, TRUE);
  EXPECT_EQ(parameter(std::string("root.Serial.Ser1.") + c.parameter), "<unset>");
  EXPECT_EQ(parameter(std::string("root.Serial.RS485.") + c.parameter), "<unset>");
  EXPECT_EQ(reported_.size(), 1u);
}

// The _depr spellings must act on the same fields and parameters as the plain names, so they share
// their expectations.
INSTANTIATE_TEST_SUITE_P(Cases, SerialSetterModeBit,
                         ::testing::Values(ModeBitCase{"termination", "Termination", false},
                                           ModeBitCase{"termination_depr", "Termination", false},
                                           ModeBitCase{"bias", "Bias", true}, ModeBitCase{"bias_depr", "Bias", true}),
                         [](const auto &info) { return std::string(info.param.property); });

TEST_F(SerialSetter, PortModeChangeSetsModeBitsAndRs485)
{
  serial_test::install_serial_setup(sysroot_);
  port_->has_serial_setup = TRUE;
  port_->bias = TRUE;
  open_port();
  seam_.script_rs485(0);
  g_object_set(port_, "port_mode", "RS422", nullptr);
  EXPECT_EQ(port_->port_mode, PTZ_PORT_MODE_RS422);
  EXPECT_EQ(serial_test::setup_arguments(sysroot_, 1),
            serial_test::expected_arguments(sysroot_, {"set", "1", "RS422", "yes", "no"}));
  ASSERT_EQ(seam_.rs485_calls(), 1);
  EXPECT_EQ(seam_.last_rs485()->flags,
            static_cast<guint32>(SER_RS485_ENABLED | SER_RS485_RX_DURING_TX | SER_RS485_RTS_AFTER_SEND));
  // The line settings are applied again under the new mode's rules.
  EXPECT_EQ(seam_.tcsetattr_calls(), 1);
  EXPECT_EQ(log_.texts(), std::vector<std::string>{changed_line("8N1", 9600, "RS422")});
  // The mode is never written as a parameter by the setter.
  EXPECT_EQ(parameter("root.Serial.Ser1.PortMode"), "<unset>");
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_EQ(reported_[0].port_mode, "RS422");
}

// The program runs before the RS-485 setup, and its failure ends the change there. The new mode
// stays in the field and is reported, but no success message is logged.
TEST_F(SerialSetter, PortModeProgramFailureSkipsTheRs485Setup)
{
  serial_test::install_serial_setup_script(sysroot_, "exit 1");
  port_->has_serial_setup = TRUE;
  open_port();
  g_object_set(port_, "port_mode", "RS232", nullptr);
  EXPECT_EQ(port_->port_mode, PTZ_PORT_MODE_RS232);
  // This text has a colon and a capital F, unlike the messages for the other properties, so it
  // cannot be built by the same pattern.
  EXPECT_EQ(log_.count(LOG_ERR, "ptz_port_serial_set_property: Failed setting port mode property"), 1u);
  EXPECT_EQ(seam_.rs485_calls(), 0);
  EXPECT_EQ(log_.count_containing("Changed settings"), 0u);
  EXPECT_EQ(reported_.size(), 1u);
}

// A write that must leave the port as it was. A null warning means the log has to stay empty.
struct NoChangeCase {
  const char *name;
  const char *property;
  const char *value;
  const char *warning; // null: silent
};

void PrintTo(const NoChangeCase &value, std::ostream *out)
{
  *out << value.name;
}

class SerialSetterNoChange : public SerialSetter, public ::testing::WithParamInterface<NoChangeCase> {};

// Names that change nothing: "None" and the current mode, a null value, and
// names that are no member of their enumeration (which never fail).
TEST_P(SerialSetterNoChange, ChangesAndWritesNothingButReports)
{
  const NoChangeCase &c = GetParam();
  // The program is installed and enabled although it must not run; otherwise the zero run count
  // below would prove nothing.
  serial_test::install_serial_setup(sysroot_);
  port_->has_serial_setup = TRUE;
  open_port();
  g_object_set(port_, c.property, c.value, nullptr);
  // Mode and parity are both checked whichever property was written, so a write that lands in the
  // wrong field shows up too.
  EXPECT_EQ(port_->port_mode, PTZ_PORT_MODE_RS485);
  EXPECT_EQ(port_->parity, PTZ_PARITY_NONE);
  EXPECT_EQ(seam_.tcsetattr_calls(), 0);
  EXPECT_EQ(seam_.rs485_calls(), 0);
  EXPECT_EQ(serial_test::setup_runs_total(sysroot_), 0);
  if (c.warning != nullptr) {
    // The first check rules out further messages, the second adds the priority, which the plain
    // texts do not show.
    EXPECT_EQ(log_.texts(), std::vector<std::string>{c.warning});
    EXPECT_EQ(log_.count(LOG_WARNING, c.warning), 1u);
  } else {
    EXPECT_TRUE(log_.texts().empty());
  }
  EXPECT_EQ(parameter("root.Serial.Ser1.Parity"), "<unset>");
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_EQ(reported_[0].port_mode, "RS485");
  EXPECT_EQ(reported_[0].parity, "None");
}

// "None" is silent for both properties for different reasons: it is the current parity, but as a
// port mode it leaves RS485 in place. "rs232" warns because names are matched with their case.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerialSetterNoChange,
    ::testing::Values(NoChangeCase{"ModeNone", "port_mode", "None", nullptr},
                      NoChangeCase{"ModeCurrent", "port_mode", "RS485", nullptr},
                      NoChangeCase{"ModeNull", "port_mode", nullptr, nullptr},
                      NoChangeCase{"ModeUnknown", "port_mode", "RS485_2W",
                                   "ptz_port_serial_set_property: No matching \"port mode\" found for \"RS485_2W\""},
                      NoChangeCase{"ModeLowerCase", "port_mode", "rs232",
                                   "ptz_port_serial_set_property: No matching \"port mode\" found for \"rs232\""},
                      NoChangeCase{"ParityCurrent", "parity", "None", nullptr},
                      NoChangeCase{"ParityNull", "parity", nullptr, nullptr},
                      NoChangeCase{"ParityUnknown", "parity", "Sideways",
                                   "ptz_port_serial_set_property: No matching \"parity\" found for \"Sideways\""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SerialSetter, DeviceIsReplacedForTheNextOpen)
{
  // Keeps the setter from opening the device: a try at /dev/ttyS7 could log a failure and spoil
  // the check for an empty log.
  port_->initialized = FALSE;
  g_object_set(port_, "device", "/dev/ttyS7", nullptr);
  EXPECT_STREQ(port_->device, "/dev/ttyS7");
  // A null path is ignored and the earlier one kept, yet the write is reported, which makes two
  // reports in all.
  g_object_set(port_, "device", nullptr, nullptr);
  EXPECT_STREQ(port_->device, "/dev/ttyS7");
  EXPECT_EQ(reported_.size(), 2u);
  EXPECT_TRUE(log_.texts().empty());
}

// Neighbouring flags get opposite values, XON/XOFF on with RTS/CTS off and bias on with
// termination off, so that two swapped fields in the record would be noticed.
TEST_F(SerialSetter, ReportedRecordHoldsEveryField)
{
  port_->initialized = FALSE;
  port_->port_mode = PTZ_PORT_MODE_RS485_4;
  port_->flow_control_xonxoff = TRUE;
  port_->bias = TRUE;
  g_object_set(port_, "baud_rate", 57600, nullptr);
  ASSERT_EQ(reported_.size(), 1u);
  const Reported &r = reported_[0];
  EXPECT_EQ(r.port_mode, "RS485_4");
  EXPECT_EQ(r.baud_rate, 57600);
  EXPECT_EQ(r.data_bits, 8);
  EXPECT_EQ(r.stop_bits, 1);
  EXPECT_EQ(r.parity, "None");
  EXPECT_FALSE(r.rtscts);
  EXPECT_TRUE(r.xonxoff);
  EXPECT_TRUE(r.bias);
  EXPECT_FALSE(r.termination);
}

TEST_F(SerialSetter, UnknownPropertyIdWarnsAndReportsNothing)
{
  // A new GParamSpec has a floating reference; sinking it gives the test a reference that
  // g_autoptr can release.
  g_autoptr(GParamSpec) bogus =
      g_param_spec_ref_sink(g_param_spec_int("bogus", "Bogus", "Bogus", 0, 1, 0, G_PARAM_READWRITE));
  GValue value = G_VALUE_INIT;
  g_value_init(&value, G_TYPE_INT);
  // Calls the class function directly, since g_object_set looks properties up by name and would
  // reject an unknown one before the setter ran.
  G_OBJECT_GET_CLASS(port_)->set_property(G_OBJECT(port_), 13, &value, bogus);
  EXPECT_EQ(log_.glib_warnings_containing("invalid property id 13"), 1u);
  // This is the exception to the rule that a write is reported even when it changes nothing. The
  // port is initialised and closed, so the checks below also show that the id is refused without a
  // temporary open.
  EXPECT_TRUE(reported_.empty());
  EXPECT_EQ(seam_.tcgetattr_calls(), 0);
  EXPECT_EQ(PTZ_PORT(port_)->fd, -1);
}

} // namespace
