// Serial ports built from the hardware table and the stored settings, on
// pseudo-terminals, with the real mode-bits stand-in and a private bus.

#include "serial_test_support.h"

#include <ptz-port-serial-private.h>

#include <gyrant-ports/ptz-common.h>
#include <gyrant-ports/ptz-port-config.h>
#include <gyrant-sysroot.h>
#include <emulation.h>
#include <fake_os_seam.h>
#include <log_capture.h>
#include <private_bus.h>
#include <pty_pair.h>
#include <temp_sysroot.h>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using gyrant_test::FakeOsSeam;
using gyrant_test::LogCapture;
using gyrant_test::PrivateBus;
using gyrant_test::PtyPair;
using gyrant_test::TempSysroot;
using serial_test::expected_arguments;
using serial_test::parameter;
using serial_test::PortEntry;

namespace {

// These address port 0 only. make() builds the same bus name with its own index at the end, so a
// test that reaches another port over the bus needs names of its own.
constexpr const char *kBusName = "com.kestu.PTZ.Port.Serial.Ser0";
constexpr const char *kObjectPath = "/com/kestu/PTZ/Port/Serial/Ser0";
constexpr const char *kInterface = "com.kestu.PTZ.Port.Serial";

// A snapshot of the readable properties. The numbers start at -1 and the flags at TRUE, values
// that no default has, so a property g_object_get failed to fill cannot pass for a default such as
// 9600 or FALSE.
struct PortSettings {
  std::string device;
  std::string port_mode;
  gint baud_rate = -1;
  gint data_bits = -1;
  gint stop_bits = -1;
  std::string parity;
  gboolean rtscts = TRUE;
  gboolean xonxoff = TRUE;
  gboolean termination = TRUE;
  gboolean bias = TRUE;
};

std::string text_or_none(gchar *text)
{
  std::string result = text != nullptr ? text : "<none>";
  g_free(text);
  return result;
}

// Reads through g_object_get, so the port's getter is tested along with its fields. The strings
// come back as copies, which text_or_none frees. The closing nullptr ends the argument list and
// must stay last.
PortSettings settings_of(PTZPortSerial *port)
{
  PortSettings s;
  gchar *device = nullptr, *mode = nullptr, *parity = nullptr;
  g_object_get(port, "device", &device, "port_mode", &mode, "baud_rate", &s.baud_rate, "data_bits", &s.data_bits,
               "stop_bits", &s.stop_bits, "parity", &parity, "flow_control_rtscts", &s.rtscts, "flow_control_xonxoff",
               &s.xonxoff, "termination", &s.termination, "bias", &s.bias, nullptr);
  s.device = text_or_none(device);
  s.port_mode = text_or_none(mode);
  s.parity = text_or_none(parity);
  return s;
}

// Seeds one parameter of a port, for instance root.Serial.Ser0.BaudRate. Call seed_done() after
// the last store() and before make(), so that construction finds the values.
void store(const char *name, const char *value, int port_index = 0)
{
  ptz_parhand_index_set("root.Serial", "Ser", port_index, name, value, 0, 0, -1);
}

// Holds what a port needs around it: the temporary root, the bus, the terminal and the log. Tests
// first write the hardware table and any stored settings, then call make(), since construction
// reads both.
class SerialNew : public ::testing::Test {
protected:
  void SetUp() override
  {
    serial_test::install_serial_setup(sysroot_);
  }
  void TearDown() override
  {
    // The ports go here and not in a destructor, while the bus, the terminal and the log capture
    // they use still exist.
    for (auto *port : ports_)
      g_object_unref(port);
    // GIO's worker thread logs debug lines into the capture while it
    // connects; reading the capture under its lock orders those writes
    // before the capture goes away.
    (void)log_.lines();
  }

  // A new port, once its bridge owns its bus name: by then GIO's worker
  // thread has connected (and logged what it logs while connecting).
  PTZPortSerial *make(int index)
  {
    PTZPortSerial *port = ptz_port_serial_new(index);
    if (port != nullptr) {
      // Hands the reference to TearDown. A test that releases a port itself must take it out of
      // ports_ first, or it is released twice. A refused construction returns null and is not
      // recorded.
      ports_.push_back(port);
      EXPECT_TRUE(bus_.wait_for_owner("com.kestu.PTZ.Port.Serial.Ser" + std::to_string(index)));
    }
    return port;
  }
  void hardware(const std::vector<PortEntry> &ports)
  {
    serial_test::write_hardware(sysroot_, ports);
  }
  void seed_done()
  {
    // A failed ASSERT leaves only this helper, not the test that called it; the test goes on and
    // is marked as failed.
    ASSERT_TRUE(ptz_parhand_sync(10));
  }

  // Members are destroyed in reverse order, so the root folder outlasts the bus, the terminal and
  // the log declared after it.
  TempSysroot sysroot_;
  PrivateBus bus_;
  PtyPair pty_;
  // Passes every call through; tcsetattr so that a pty's dropped parity
  // is no error.
  FakeOsSeam seam_;
  LogCapture log_;
  std::vector<PTZPortSerial *> ports_;
};

// Two table entries allow indexes 0 and 1, so 2 is the first one past the end and -1 the first one
// below. Each refused call adds one critical message, hence the two expected.
TEST_F(SerialNew, OnlyConfiguredIndexesGivePorts)
{
  PtyPair second;
  hardware({{.device = pty_.slave_path()}, {.device = second.slave_path()}});
  EXPECT_EQ(make(2), nullptr);
  EXPECT_EQ(make(-1), nullptr);
  EXPECT_EQ(log_.criticals_containing("ptz_port_serial_new: assertion"), 2u);
  PTZPortSerial *first = make(0);
  PTZPortSerial *other = make(1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(first->port_index, 0);
  EXPECT_EQ(other->port_index, 1);
  EXPECT_EQ(settings_of(other).device, second.slave_path());
}

// A failed load is not remembered: two calls give two load messages and two assertions, and once
// the table exists the same index succeeds within the same process.
TEST_F(SerialNew, WithoutTheFileEveryConstructionFailsAndLoadsAgain)
{
  EXPECT_EQ(make(0), nullptr);
  EXPECT_EQ(make(0), nullptr);
  EXPECT_EQ(log_.count_containing("ptz_port_serial_load_conf: Failed to load " +
                                  sysroot_.path(GYRANT_PATH_SERIAL_CONF) + ": "),
            2u);
  EXPECT_EQ(log_.criticals_containing("ptz_port_serial_new: assertion"), 2u);
  hardware({{.device = pty_.slave_path()}});
  EXPECT_NE(make(0), nullptr);
}

// With no rs232 flag and nothing stored, the port falls back to RS485 at 9600 baud, 8 data bits, 1
// stop bit and no parity.
TEST_F(SerialNew, TwoWirePortWithoutStoredSettingsGetsTheDefaults)
{
  hardware({{.device = pty_.slave_path()}});
  PTZPortSerial *port = make(0);
  ASSERT_NE(port, nullptr);
  PortSettings s = settings_of(port);
  EXPECT_EQ(s.device, pty_.slave_path());
  EXPECT_EQ(s.port_mode, "RS485");
  EXPECT_EQ(s.baud_rate, 9600);
  EXPECT_EQ(s.data_bits, 8);
  EXPECT_EQ(s.stop_bits, 1);
  EXPECT_EQ(s.parity, "None");
  EXPECT_FALSE(s.rtscts);
  EXPECT_FALSE(s.xonxoff);
  EXPECT_FALSE(s.termination);
  EXPECT_FALSE(s.bias);
  EXPECT_TRUE(port->initialized);
  EXPECT_TRUE(port->has_serial_setup);
  EXPECT_FALSE(port->is_open);
  EXPECT_STREQ(PTZ_PORT(port)->param_group, "Serial.Ser0");
  EXPECT_NE(port->dbus_server, nullptr);
  // Construction never opens the device.
  EXPECT_EQ(seam_.tcgetattr_calls(), 0);
  EXPECT_EQ(PTZ_PORT(port)->fd, -1);
  // The mode bits were set once, for the mode.
  EXPECT_EQ(serial_test::setup_arguments(sysroot_, 0), expected_arguments(sysroot_, {"set", "0", "RS485", "no", "no"}));
  // One run is enough here, as neither bias nor termination is available on this port.
  // StoredShellModeBiasAndTerminationAreUsed, where both are, counts three.
  EXPECT_EQ(serial_test::setup_runs(sysroot_, 0), 1);
  // The values read are written back as parameters.
  EXPECT_EQ(parameter("root.Serial.Ser0.BaudRate"), "9600");
  // The rate is kept under two names, and the second counts from one: Ser0 matches COM1.
  EXPECT_EQ(parameter("root.Sersrvd.COM1.BaudRate"), "9600");
  EXPECT_EQ(parameter("root.Serial.Ser0.DataBits"), "8");
  EXPECT_EQ(parameter("root.Serial.Ser0.StopBits"), "1");
  EXPECT_TRUE(bus_.wait_for_owner(kBusName));
}

// The rs232 capability alone changes two defaults: the mode goes from RS485 to RS232 and the rate
// from 9600 to 38400. Parity stays the same.
TEST_F(SerialNew, Rs232PortDefaultsTo38400InRs232)
{
  hardware({{.device = pty_.slave_path(), .rs232 = true}});
  PTZPortSerial *port = make(0);
  ASSERT_NE(port, nullptr);
  PortSettings s = settings_of(port);
  EXPECT_EQ(s.port_mode, "RS232");
  EXPECT_EQ(s.baud_rate, 38400);
  EXPECT_EQ(s.parity, "None");
}

// Each stored value differs from what this port would get by default (38400, 8, 1, None and no
// flow control), so a setting that was ignored would show.
TEST_F(SerialNew, StoredSettingsWinOverTheDefaults)
{
  hardware({{.device = pty_.slave_path(), .rs232 = true}});
  store("BaudRate", "115200");
  store("DataBits", "7");
  store("StopBits", "2");
  store("Parity", "Odd");
  store("FlowControlRTSCTS", "yes");
  store("FlowControlXONXOFF", "yes");
  seed_done();
  PTZPortSerial *port = make(0);
  ASSERT_NE(port, nullptr);
  PortSettings s = settings_of(port);
  EXPECT_EQ(s.baud_rate, 115200);
  EXPECT_EQ(s.data_bits, 7);
  EXPECT_EQ(s.stop_bits, 2);
  EXPECT_EQ(s.parity, "Odd");
  EXPECT_TRUE(s.rtscts);
  EXPECT_TRUE(s.xonxoff);
}

// Every rate of the table is one the property takes: a rate that config
// applied and stored is the line's speed after the next construction.
TEST_F(SerialNew, StoredTopRateOfTheTableIsTakenAndSetOnTheLine)
{
  if (auto lacking = gyrant_test::lacking_b921600(); !lacking.empty())
    GTEST_SKIP() << lacking;
  hardware({{.device = pty_.slave_path(), .rs232 = true}});
  PTZPortSerial *first = make(0);
  ASSERT_NE(first, nullptr);
  PTZPortConfigSerial r = {};
  r.type = PTZ_PORT_CONFIG_TYPE_SERIAL;
  r.port_mode = const_cast<gchar *>("RS232");
  r.baud_rate = 921600;
  r.data_bits = 8;
  r.stop_bits = 1;
  r.parity = const_cast<gchar *>("None");
  PTZ_PORT_GET_CLASS(first)->config(PTZ_PORT(first), reinterpret_cast<PTZPortConfig *>(&r));
  ASSERT_TRUE(serial_test::wait_until([first] { return G_OBJECT(first)->ref_count == 1; }));
  ASSERT_EQ(parameter("root.Serial.Ser0.BaudRate"), "921600");
  ports_.clear();
  g_object_unref(first);
  ASSERT_TRUE(bus_.wait_for_no_owner(kBusName));

  log_.clear();
  PTZPortSerial *port = make(0);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(log_.glib_warnings_containing("out of range"), 0u);
  EXPECT_EQ(settings_of(port).baud_rate, 921600);
  struct termios start = pty_.slave_attributes();
  cfsetispeed(&start, B1200);
  cfsetospeed(&start, B1200);
  pty_.set_slave_attributes(start);
  ASSERT_GE(PTZ_PORT_GET_CLASS(port)->open(PTZ_PORT(port)), 0);
  EXPECT_EQ(pty_.slave_speed(), 921600u);
  EXPECT_EQ(log_.count_containing("No matching baudrate"), 0u);
  PTZ_PORT_GET_CLASS(port)->close(PTZ_PORT(port));
}

// A stored rate above the table's lies outside the property's range: GObject
// refuses that one property, the others are set, and opening sets no line
// speed.
TEST_F(SerialNew, StoredRateOutsideThePropertyRangeIsRefusedAlone)
{
  hardware({{.device = pty_.slave_path()}});
  store("BaudRate", "1843200");
  store("StopBits", "2");
  seed_done();
  PTZPortSerial *port = make(0);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(log_.glib_warnings_containing("out of range for property 'baud-rate'"), 1u);
  PortSettings s = settings_of(port);
  EXPECT_EQ(s.baud_rate, 0);
  EXPECT_EQ(s.stop_bits, 2);
  EXPECT_EQ(s.port_mode, "RS485");

  struct termios start = pty_.slave_attributes();
  cfsetispeed(&start, B1200);
  cfsetospeed(&start, B1200);
  pty_.set_slave_attributes(start);
  log_.clear();
  ASSERT_GE(PTZ_PORT_GET_CLASS(port)->open(PTZ_PORT(port)), 0);
  EXPECT_EQ(log_.count(LOG_WARNING, "ptz_port_serial_get_baudrate: No matching baudrate found for \"0\"."), 1u);
  EXPECT_EQ(pty_.slave_speed(), 1200u);
  EXPECT_NE(pty_.slave_attributes().c_cflag & CSTOPB, 0u);
  PTZ_PORT_GET_CLASS(port)->close(PTZ_PORT(port));
}

// A port whose group is missing has no device and no capabilities.
TEST_F(SerialNew, PortWithoutAnEntryIsBuiltWithoutADevice)
{
  // Port 0 has the rs232 capability and port 1 has none. Port 1 coming up as RS485 at 9600 shows
  // that capabilities are not carried over from its neighbour.
  hardware({{.device = pty_.slave_path(), .rs232 = true}, {.device = "-"}});
  PTZPortSerial *port = make(1);
  ASSERT_NE(port, nullptr);
  PortSettings s = settings_of(port);
  EXPECT_EQ(s.device, "<none>");
  EXPECT_EQ(s.port_mode, "RS485");
  EXPECT_EQ(s.baud_rate, 9600);
  // Without a device the port can still be built and asked for its settings; it is the open that
  // fails.
  EXPECT_EQ(PTZ_PORT_GET_CLASS(port)->open(PTZ_PORT(port)), -1);
}

TEST_F(SerialNew, MissingProgramMeansNoModeBits)
{
  // SetUp installed the program, so it has to be removed before construction, which is when the
  // port checks for it.
  unlink(sysroot_.path(GYRANT_PATH_SERIAL_SETUP).c_str());
  hardware({{.device = pty_.slave_path()}});
  PTZPortSerial *port = make(0);
  ASSERT_NE(port, nullptr);
  EXPECT_FALSE(port->has_serial_setup);
  // Both properties would normally run the program. With has_serial_setup false no run is tried,
  // so no spawn error is logged either.
  g_object_set(port, "termination", TRUE, "port_mode", "RS422", nullptr);
  EXPECT_EQ(log_.count_containing("g_spawn_sync"), 0u);
  // The parameter is stored even when there is no program to set the mode bits.
  EXPECT_EQ(parameter("root.Serial.Ser0.Termination"), "yes");
}

// stat failing for another reason than a missing file counts as present.
TEST_F(SerialNew, ProgramThatCannotBeLookedAtCountsAsPresent)
{
  hardware({{.device = pty_.slave_path()}});
  std::string program = sysroot_.path(GYRANT_PATH_SERIAL_SETUP);
  unlink(program.c_str());
  // The link points to itself, so following it fails with ELOOP and not with ENOENT, the error of
  // a missing file.
  ASSERT_EQ(symlink(program.c_str(), program.c_str()), 0); // ELOOP
  PTZPortSerial *port = make(0);
  ASSERT_NE(port, nullptr);
  EXPECT_TRUE(port->has_serial_setup);
  // Running it failed, and said so.
  EXPECT_EQ(log_.count_containing("ptz_port_serial_set_mode_bits: g_spawn_sync command failed: "), 1u);
}

TEST_F(SerialNew, ProgramInAFolderWithoutSearchPermissionCountsAsPresent)
{
  // Root may search a folder whatever its mode, so the chmod below would have no effect and the
  // test would prove nothing.
  if (geteuid() == 0)
    GTEST_SKIP() << "root passes every permission check";
  hardware({{.device = pty_.slave_path()}});
  std::string sbin = sysroot_.path("/sbin");
  ASSERT_EQ(chmod(sbin.c_str(), 0), 0);
  PTZPortSerial *port = make(0);
  // Restored before the assertion: a failed ASSERT returns at once and would leave a folder that
  // the cleanup of the temporary root cannot enter.
  chmod(sbin.c_str(), 0755);
  ASSERT_NE(port, nullptr);
  EXPECT_TRUE(port->has_serial_setup);
}

TEST_F(SerialNew, StoredShellModeBiasAndTerminationAreUsed)
{
  // The hardware table has to grant four-wire mode, bias and termination, and the shell settings
  // have to ask for them; this port has both.
  hardware({{.device = pty_.slave_path(), .rs485_4w = true, .bias = true, .termination = true}});
  sysroot_.write_file(GYRANT_PATH_SHELL_SETTINGS, "SERIAL0_MODE=RS485_4\nSERIAL0_BIAS=yes\nSERIAL0_TERMINATION=yes\n");
  PTZPortSerial *port = make(0);
  ASSERT_NE(port, nullptr);
  PortSettings s = settings_of(port);
  EXPECT_EQ(s.port_mode, "RS485_4");
  EXPECT_TRUE(s.bias);
  EXPECT_TRUE(s.termination);
  // Mode, then termination, then bias: each step set the bits known so far.
  EXPECT_EQ(serial_test::setup_runs(sysroot_, 0), 3);
  // After "set" and the index come mode, bias and termination, in that order. The comparison sees
  // the finished state: both flags are yes once the third run is done.
  EXPECT_EQ(serial_test::setup_arguments(sysroot_, 0),
            expected_arguments(sysroot_, {"set", "0", "RS485_4", "yes", "yes"}));
}

// ------------------------------------------------------------------------
// Reconfigure

class SerialReconfigure : public SerialNew {
protected:
  void SetUp() override
  {
    // The base SetUp comes first, as it installs the program that make() looks for.
    SerialNew::SetUp();
    hardware({{.device = pty_.slave_path(), .rs232 = true, .rs422 = true}});
    port_ = make(0);
    // A fatal failure in SetUp makes gtest skip the test body, so tests can use port_ without
    // checking it.
    ASSERT_NE(port_, nullptr);
    // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK needs. The
    // address of signals_ arrives as the last argument. Connecting after make() keeps construction
    // out of the count.
    g_signal_connect(port_, "serial-port-reconfigured",
                     G_CALLBACK(+[](PTZPortSerial *, PTZPortConfig *, int *count) { (*count)++; }), &signals_);
    log_.clear();
  }

  // Sends a record the way a host does, as bytes, so encoding and decoding are both covered.
  void reconfigure(const PTZPortConfig *record)
  {
    GArray *bytes = ptz_port_config_serialize(record);
    ASSERT_NE(bytes, nullptr);
    // The length is passed as a guint8. A record of 256 bytes would be cast to length 0, so this
    // limit has to hold before the cast.
    ASSERT_LE(bytes->len, 255u);
    ptz_port_serial_reconfigure(port_, reinterpret_cast<const guint8 *>(bytes->data), static_cast<guint8>(bytes->len));
    g_array_free(bytes, TRUE);
  }
  // The strings are literals behind a const_cast, so nothing may free or change them. XON/XOFF and
  // termination stay FALSE from the zeroed struct, which lets a test see both states of a flag.
  static PTZPortConfigSerial record(const char *mode, gint baud_rate, const char *parity)
  {
    PTZPortConfigSerial r = {};
    r.type = PTZ_PORT_CONFIG_TYPE_SERIAL;
    r.port_mode = const_cast<gchar *>(mode);
    r.baud_rate = baud_rate;
    r.data_bits = 7;
    r.stop_bits = 2;
    r.parity = const_cast<gchar *>(parity);
    r.flow_control_rtscts = TRUE;
    r.bias = TRUE;
    return r;
  }

  PTZPortSerial *port_ = nullptr;
  int signals_ = 0;
};

TEST_F(SerialReconfigure, SerialRecordGoesThroughTheSetter)
{
  PTZPortConfigSerial r = record("RS422", 19200, "Even");
  reconfigure(reinterpret_cast<PTZPortConfig *>(&r));
  PortSettings s = settings_of(port_);
  EXPECT_EQ(s.port_mode, "RS422");
  EXPECT_EQ(s.baud_rate, 19200);
  EXPECT_EQ(s.data_bits, 7);
  EXPECT_EQ(s.stop_bits, 2);
  EXPECT_EQ(s.parity, "Even");
  EXPECT_TRUE(s.rtscts);
  EXPECT_FALSE(s.xonxoff);
  EXPECT_TRUE(s.bias);
  EXPECT_FALSE(s.termination);
  EXPECT_EQ(s.device, pty_.slave_path());
  // One signal for each of the nine settings in the record, including XON/XOFF and termination,
  // which were FALSE before and stay so.
  EXPECT_EQ(signals_, 9);
  // Each write opened the closed port: the line has the new settings.
  EXPECT_EQ(pty_.slave_speed(), 19200u);
  EXPECT_NE(pty_.slave_attributes().c_cflag & CSTOPB, 0u);
  EXPECT_EQ(PTZ_PORT(port_)->fd, -1);
  EXPECT_EQ(parameter("root.Serial.Ser0.BaudRate"), "19200");
  EXPECT_EQ(parameter("root.Serial.Ser0.Parity"), "Even");
  // Bias is also kept under a shared RS485 group that has no port index, even when the port runs
  // in RS422 mode.
  EXPECT_EQ(parameter("root.Serial.RS485.Bias"), "yes");
  EXPECT_EQ(serial_test::setup_arguments(sysroot_, 0),
            expected_arguments(sysroot_, {"set", "0", "RS422", "yes", "no"}));
}

TEST_F(SerialReconfigure, RateOutsideThePropertyRangeLeavesThatOneUnchanged)
{
  PTZPortConfigSerial r = record("RS232", 1843200, "Odd");
  reconfigure(reinterpret_cast<PTZPortConfig *>(&r));
  EXPECT_EQ(log_.glib_warnings_containing("out of range for property 'baud-rate'"), 1u);
  PortSettings s = settings_of(port_);
  EXPECT_EQ(s.baud_rate, 38400);
  EXPECT_EQ(s.parity, "Odd");
  EXPECT_EQ(s.stop_bits, 2);
}

// The name serves as the test's suffix as well, so it may hold only letters, digits and
// underscores and must be unique within the suite.
struct BadRecord {
  const char *name;
  std::vector<guint8> bytes;
};

// gtest finds this overload through the argument's type. Without it a failing case would be shown
// as raw bytes and not by its name.
void PrintTo(const BadRecord &value, std::ostream *out)
{
  *out << value.name;
}

class SerialReconfigureRefused : public SerialReconfigure, public ::testing::WithParamInterface<BadRecord> {};

TEST_P(SerialReconfigureRefused, ChangesNothing)
{
  PortSettings before = settings_of(port_);
  const auto &bytes = GetParam().bytes;
  // For the empty case data() may be a null pointer, with length 0.
  ptz_port_serial_reconfigure(port_, bytes.data(), static_cast<guint8>(bytes.size()));
  // Logged once, last, after whatever the decoder said.
  ASSERT_FALSE(log_.texts().empty());
  // back() on an empty list is undefined, which is why the fatal check comes first.
  EXPECT_EQ(log_.texts().back(), "ptz_port_serial_reconfigure: Incorrect port config received");
  EXPECT_EQ(log_.count(LOG_ERR, "ptz_port_serial_reconfigure: Incorrect port config received"), 1u);
  PortSettings after = settings_of(port_);
  EXPECT_EQ(after.port_mode, before.port_mode);
  EXPECT_EQ(after.baud_rate, before.baud_rate);
  EXPECT_EQ(after.parity, before.parity);
  EXPECT_EQ(signals_, 0);
}

// A complete record of a different type. It shows that a serial port refuses a record for its type
// and not just for damaged bytes.
std::vector<guint8> serialized_coax()
{
  PTZPortConfigCoax coax = {PTZ_PORT_CONFIG_TYPE_COAX, const_cast<gchar *>("RS485")};
  GArray *bytes = ptz_port_config_serialize(reinterpret_cast<PTZPortConfig *>(&coax));
  // Copies the bytes out before the array is freed.
  std::vector<guint8> result(bytes->data, bytes->data + bytes->len);
  g_array_free(bytes, TRUE);
  return result;
}

// Keeps the first half of a valid record, rounded down: 41 bytes would give 20. The data ends
// before the record does, whatever its exact length.
std::vector<guint8> truncated_serial()
{
  PTZPortConfigSerial serial = {};
  serial.type = PTZ_PORT_CONFIG_TYPE_SERIAL;
  serial.port_mode = const_cast<gchar *>("RS232");
  serial.parity = const_cast<gchar *>("None");
  GArray *bytes = ptz_port_config_serialize(reinterpret_cast<PTZPortConfig *>(&serial));
  std::vector<guint8> result(bytes->data, bytes->data + bytes->len / 2);
  g_array_free(bytes, TRUE);
  return result;
}

// The two helpers run while gtest builds its parameter list, before any fixture exists, so they
// must not depend on the temporary root or the bus.
INSTANTIATE_TEST_SUITE_P(Cases, SerialReconfigureRefused,
                         ::testing::Values(BadRecord{"Empty", {}}, BadRecord{"UnknownType", {0, 0, 0, 7}},
                                           BadRecord{"CoaxRecord", serialized_coax()},
                                           BadRecord{"Truncated", truncated_serial()}),
                         [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------------------
// End to end over D-Bus

class SerialOverDBus : public SerialNew {
protected:
  void SetUp() override
  {
    SerialNew::SetUp();
    hardware({{.device = pty_.slave_path()}});
    port_ = make(0);
    ASSERT_NE(port_, nullptr);
    ASSERT_TRUE(bus_.wait_for_owner(kBusName));
    // Passes the fixture itself as user data, so the static handler can store what it saw.
    g_signal_connect(port_, "serial-port-reconfigured", G_CALLBACK(on_reconfigured), this);
    log_.clear();
  }
  // Copies the rate and notes whether the descriptor is open while the signal runs. Neither could
  // be learned afterwards, since the port is closed again once the write is done.
  static void on_reconfigured(PTZPortSerial *port, PTZPortConfig *record, SerialOverDBus *self)
  {
    self->reported_baud_rates_.push_back(record->serial.baud_rate);
    self->open_during_signal_ = PTZ_PORT(port)->fd >= 0;
  }
  // The value is a floating reference that g_variant_new takes over, so callers must not release
  // it. The reply belongs to the caller.
  GVariant *set(const char *property, GVariant *value, GError **error)
  {
    return bus_.call(kBusName, kObjectPath, "org.freedesktop.DBus.Properties", "Set",
                     g_variant_new("(ssv)", kInterface, property, value), error);
  }

  PTZPortSerial *port_ = nullptr;
  std::vector<gint> reported_baud_rates_;
  bool open_during_signal_ = false;
};

TEST_F(SerialOverDBus, BaudRateWriteOpensAppliesWritesReportsAndCloses)
{
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = set("BaudRate", g_variant_new_int32(19200), &error);
  ASSERT_NE(reply, nullptr) << error->message;
  EXPECT_EQ(pty_.slave_speed(), 19200u);
  EXPECT_EQ(parameter("root.Serial.Ser0.BaudRate"), "19200");
  EXPECT_EQ(parameter("root.Sersrvd.COM1.BaudRate"), "19200");
  // Comparing the whole list checks the count too: exactly one signal, carrying the new rate.
  EXPECT_EQ(reported_baud_rates_, std::vector<gint>{19200});
  EXPECT_TRUE(open_during_signal_);
  EXPECT_EQ(PTZ_PORT(port_)->fd, -1);
  EXPECT_FALSE(port_->is_open);
  // 8N1 is eight data bits, no parity and one stop bit, the defaults this port was built with.
  EXPECT_EQ(log_.count(LOG_INFO, "Changed settings \"" + pty_.slave_path() + "\", 19200 baud, 8N1 in \"RS485\" mode."),
            1u);
}

TEST_F(SerialOverDBus, FlowControlAndDeprecatedTwinsReachTheSetter)
{
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) first = set("FlowControlRTSCTS", g_variant_new_boolean(TRUE), &error);
  ASSERT_NE(first, nullptr) << error->message;
  EXPECT_TRUE(port_->flow_control_rtscts);
  // The same error variable may be used again because the first call succeeded and left it null,
  // as GLib requires on entry.
  g_autoptr(GVariant) second = set("TerminationDepr", g_variant_new_boolean(TRUE), &error);
  ASSERT_NE(second, nullptr) << error->message;
  EXPECT_TRUE(port_->termination);
  EXPECT_EQ(parameter("root.Serial.RS485.Termination"), "yes");
  EXPECT_EQ(serial_test::setup_arguments(sysroot_, 0),
            expected_arguments(sysroot_, {"set", "0", "RS485", "no", "yes"}));
}

// Over the bus the properties are for writing only. Tests that need a value read it in process,
// through g_object_get or the fields.
TEST_F(SerialOverDBus, PropertiesCannotBeRead)
{
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = bus_.call(kBusName, kObjectPath, "org.freedesktop.DBus.Properties", "Get",
                                        g_variant_new("(ss)", kInterface, "BaudRate"), &error);
  EXPECT_EQ(reply, nullptr);
  EXPECT_NE(error, nullptr);
}

// A value the port cannot take is answered as refused, names the property,
// the value and what the property takes, and changes nothing: the port is
// not opened, nothing is stored, written or reported.
struct RefusedWrite {
  const char *label;
  const char *property;
  const char *value; // GVariant text
  const char *takes;
};

void PrintTo(const RefusedWrite &value, std::ostream *out)
{
  *out << value.label;
}

constexpr const char kRates[] =
    "one of 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600";
constexpr const char kModes[] = "one of RS485, RS485_4, RS422, RS232";
constexpr const char kParities[] = "one of None, Even, Odd, Mark, Space";

class SerialOverDBusRefused : public SerialOverDBus, public ::testing::WithParamInterface<RefusedWrite> {};

TEST_P(SerialOverDBusRefused, IsAnsweredWithInvalidArgsAndChangesNothing)
{
  const RefusedWrite &c = GetParam();
  const PortSettings before = settings_of(port_);
  const std::string stored_rate = parameter("root.Serial.Ser0.BaudRate");
  g_autoptr(GVariant) value = g_variant_parse(nullptr, c.value, nullptr, nullptr, nullptr);
  ASSERT_NE(value, nullptr);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = set(c.property, value, &error);
  ASSERT_EQ(reply, nullptr);
  g_autofree gchar *remote = g_dbus_error_get_remote_error(error);
  EXPECT_STREQ(remote, "org.freedesktop.DBus.Error.InvalidArgs");
  g_dbus_error_strip_remote_error(error);
  EXPECT_EQ(std::string(error->message), std::string(c.property) + " cannot take " + c.value + ": it takes " + c.takes);

  const PortSettings after = settings_of(port_);
  EXPECT_EQ(after.port_mode, before.port_mode);
  EXPECT_EQ(after.baud_rate, before.baud_rate);
  EXPECT_EQ(after.data_bits, before.data_bits);
  EXPECT_EQ(after.stop_bits, before.stop_bits);
  EXPECT_EQ(after.parity, before.parity);
  EXPECT_TRUE(reported_baud_rates_.empty());
  EXPECT_EQ(seam_.tcgetattr_calls(), 0);
  EXPECT_EQ(parameter("root.Serial.Ser0.BaudRate"), stored_rate);
  EXPECT_EQ(parameter("root.Serial.Ser0.Parity"), "<unset>");
  EXPECT_EQ(log_.texts(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, SerialOverDBusRefused,
                         ::testing::Values(RefusedWrite{"RateBelowTheTable", "BaudRate", "200", kRates},
                                           RefusedWrite{"RateNotInTheTable", "BaudRate", "12345", kRates},
                                           RefusedWrite{"RateAboveTheTable", "BaudRate", "1843200", kRates},
                                           RefusedWrite{"SixDataBits", "DataBits", "6", "7 to 8"},
                                           RefusedWrite{"NineDataBits", "DataBits", "9", "7 to 8"},
                                           RefusedWrite{"NoStopBits", "StopBits", "0", "1 to 2"},
                                           RefusedWrite{"ThreeStopBits", "StopBits", "3", "1 to 2"},
                                           RefusedWrite{"ParityInLowerCase", "Parity", "'even'", kParities},
                                           RefusedWrite{"UnknownParity", "Parity", "'Bogus'", kParities},
                                           RefusedWrite{"UnknownPortMode", "PortMode", "'Bogus'", kModes},
                                           RefusedWrite{"PortModeNone", "PortMode", "'None'", kModes}),
                         [](const auto &info) { return std::string(info.param.label); });

// A value the property takes is set as before: the setter applies it.
struct TakenWrite {
  const char *label;
  const char *property;
  const char *value;
};

void PrintTo(const TakenWrite &value, std::ostream *out)
{
  *out << value.label;
}

class SerialOverDBusTaken : public SerialOverDBus, public ::testing::WithParamInterface<TakenWrite> {};

TEST_P(SerialOverDBusTaken, ReachesTheSetter)
{
  const TakenWrite &c = GetParam();
  g_autoptr(GVariant) value = g_variant_parse(nullptr, c.value, nullptr, nullptr, nullptr);
  ASSERT_NE(value, nullptr);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = set(c.property, value, &error);
  ASSERT_NE(reply, nullptr) << error->message;
  EXPECT_EQ(reported_baud_rates_.size(), 1u);
  gchar *written = nullptr;
  GValue read = G_VALUE_INIT;
  g_autofree gchar *gobject_name = CamelCase2uscore(c.property);
  GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(port_), gobject_name);
  ASSERT_NE(pspec, nullptr);
  g_value_init(&read, G_PARAM_SPEC_VALUE_TYPE(pspec));
  g_object_get_property(G_OBJECT(port_), gobject_name, &read);
  written = g_strdup_value_contents(&read);
  g_value_unset(&read);
  g_autofree gchar *expected = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                                   ? g_strdup_printf("\"%s\"", g_variant_get_string(value, nullptr))
                                   : g_variant_print(value, FALSE);
  EXPECT_STREQ(written, expected);
  g_free(written);
}

INSTANTIATE_TEST_SUITE_P(Cases, SerialOverDBusTaken,
                         ::testing::Values(TakenWrite{"LowestRate", "BaudRate", "300"},
                                           TakenWrite{"TopRate", "BaudRate", "921600"},
                                           TakenWrite{"SevenDataBits", "DataBits", "7"},
                                           TakenWrite{"TwoStopBits", "StopBits", "2"},
                                           TakenWrite{"MarkParity", "Parity", "'Mark'"},
                                           TakenWrite{"FourWireMode", "PortMode", "'RS485_4'"}),
                         [](const auto &info) { return std::string(info.param.label); });

// The command-line clients get the same answer.
TEST_F(SerialOverDBus, RefusalReachesTheCommandLineClients)
{
  auto gdbus = bus_.run({"gdbus", "call", "--system", "--dest", kBusName, "--object-path", kObjectPath, "--method",
                         "org.freedesktop.DBus.Properties.Set", kInterface, "BaudRate", "<12345>"});
  ASSERT_TRUE(gdbus.exited) << gdbus.err;
  EXPECT_NE(gdbus.exit_status, 0);
  EXPECT_NE(gdbus.err.find("org.freedesktop.DBus.Error.InvalidArgs: BaudRate cannot take 12345: it takes " +
                           std::string(kRates)),
            std::string::npos)
      << gdbus.err;
  auto busctl =
      bus_.run({"busctl", "--system", "set-property", kBusName, kObjectPath, kInterface, "Parity", "s", "even"});
  ASSERT_TRUE(busctl.exited) << busctl.err;
  EXPECT_NE(busctl.exit_status, 0);
  EXPECT_NE(busctl.err.find("Parity cannot take 'even': it takes " + std::string(kParities)), std::string::npos)
      << busctl.err;
  auto taken =
      bus_.run({"busctl", "--system", "set-property", kBusName, kObjectPath, kInterface, "DataBits", "i", "7"});
  ASSERT_TRUE(taken.exited) << taken.err;
  EXPECT_EQ(taken.exit_status, 0) << taken.err;
  EXPECT_EQ(port_->data_bits, 7);
  EXPECT_EQ(port_->baud_rate, 9600);
  EXPECT_EQ(port_->parity, PTZ_PARITY_NONE);
}

// A mode change on an open port puts the line's flow control under the new
// mode's rules: RTS/CTS only in RS-232, XON/XOFF only on a full-duplex line.
TEST_F(SerialOverDBus, PortModeChangeOnAnOpenPortAppliesTheFlowControlOfTheNewMode)
{
  ASSERT_GE(PTZ_PORT_GET_CLASS(port_)->open(PTZ_PORT(port_)), 0);
  g_object_set(port_, "port_mode", "RS232", "flow_control_rtscts", TRUE, "flow_control_xonxoff", TRUE, nullptr);
  struct Step {
    const char *mode;
    bool rtscts;
    bool xonxoff;
  };
  const Step steps[] = {
      {"RS232", true, true},  {"RS485", false, false},  {"RS232", true, true},
      {"RS422", false, true}, {"RS485_4", false, true}, {"RS485", false, false},
  };
  bool first = true;
  for (const Step &step : steps) {
    SCOPED_TRACE(step.mode);
    if (!first) {
      g_autoptr(GError) error = nullptr;
      g_autoptr(GVariant) reply = set("PortMode", g_variant_new_string(step.mode), &error);
      ASSERT_NE(reply, nullptr) << error->message;
    }
    first = false;
    const struct termios line = pty_.slave_attributes();
    EXPECT_EQ((line.c_cflag & CRTSCTS) != 0, step.rtscts);
    EXPECT_EQ((line.c_iflag & IXON) != 0, step.xonxoff);
    EXPECT_EQ((line.c_iflag & IXOFF) != 0, step.xonxoff);
    EXPECT_GE(PTZ_PORT(port_)->fd, 0);
  }
  // The port still reports what was asked for; the line has what the mode
  // allows.
  EXPECT_TRUE(port_->flow_control_rtscts);
  EXPECT_TRUE(port_->flow_control_xonxoff);
  PTZ_PORT_GET_CLASS(port_)->close(PTZ_PORT(port_));
}

// The table gives this port no rs232 capability, so the requested mode is replaced by RS485 while
// the rate from the same record is still applied.
TEST_F(SerialOverDBus, ConfigAskingForRs232OnATwoWirePortAppliesRs485)
{
  PTZPortConfigSerial r = {};
  r.type = PTZ_PORT_CONFIG_TYPE_SERIAL;
  r.port_mode = const_cast<gchar *>("RS232");
  r.baud_rate = 57600;
  r.data_bits = 8;
  r.stop_bits = 1;
  r.parity = const_cast<gchar *>("None");
  r.bias = TRUE;
  ASSERT_GE(PTZ_PORT_GET_CLASS(port_)->open(PTZ_PORT(port_)), 0);
  PTZ_PORT_GET_CLASS(port_)->config(PTZ_PORT(port_), reinterpret_cast<PTZPortConfig *>(&r));
  EXPECT_EQ(port_->port_mode, PTZ_PORT_MODE_RS485);
  EXPECT_EQ(pty_.slave_speed(), 57600u);
  // Through config the last two arguments are a pair of quotes, not yes or no, even though the
  // record asks for bias.
  EXPECT_EQ(serial_test::setup_arguments(sysroot_, 0), expected_arguments(sysroot_, {"set", "0", "RS485", "''", "''"}));
  // Work started by config can still hold a reference to the port. A count of one means only the
  // test's own is left, so the parameters are read after that point.
  ASSERT_TRUE(serial_test::wait_until([this] { return G_OBJECT(port_)->ref_count == 1; }));
  // What is stored is the mode in use, not the RS232 that was asked for.
  EXPECT_EQ(parameter("root.Serial.Ser0.PortMode"), "RS485");
  EXPECT_EQ(parameter("root.Serial.Ser0.BaudRate"), "57600");
  PTZ_PORT_GET_CLASS(port_)->close(PTZ_PORT(port_));
}

// What the port wrote is what a restarted host builds the port from.
TEST_F(SerialOverDBus, ParameterStoreHoldsWhatARestartReads)
{
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) baud = set("BaudRate", g_variant_new_int32(4800), &error);
  ASSERT_NE(baud, nullptr) << error->message;
  g_autoptr(GVariant) parity = set("Parity", g_variant_new_string("Space"), &error);
  ASSERT_NE(parity, nullptr) << error->message;
  g_autoptr(GVariant) xonxoff = set("FlowControlXONXOFF", g_variant_new_boolean(TRUE), &error);
  ASSERT_NE(xonxoff, nullptr) << error->message;
  ASSERT_TRUE(ptz_parhand_sync(10));

  // Takes the port out of TearDown's list, as the next line drops its reference. port_ must not be
  // used after that; make() records the new port in its place.
  ports_.clear();
  g_object_unref(port_);
  // The old bridge has to give up the name first. Otherwise the wait in make() could be met by the
  // old owner.
  ASSERT_TRUE(bus_.wait_for_no_owner(kBusName));
  PTZPortSerial *restarted = make(0);
  ASSERT_NE(restarted, nullptr);
  PortSettings s = settings_of(restarted);
  EXPECT_EQ(s.baud_rate, 4800);
  EXPECT_EQ(s.parity, "Space");
  EXPECT_TRUE(s.xonxoff);
  EXPECT_TRUE(bus_.wait_for_owner(kBusName));
}

} // namespace
