// Line settings of a serial device, checked on pseudo-terminals from the
// other side (a second opener of the slave). A pty forces 8 data bits and
// clears PARENB whatever it is given, so those two are read from the record
// handed to tcsetattr through the seam.

#include <gyrant-ports/ptz-port-serial.h>
#include <gyrant-ports/ptz-common.h>

#include <emulation.h>
#include <fake_os_seam.h>
#include <log_capture.h>
#include <pty_pair.h>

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

namespace {

// The warning is matched as a whole, so the constant must stay character for character what the
// library logs, prefix and closing bracket included. The two literals are joined by the compiler
// without a separator, which is why the first ends in a space.
constexpr const char *kRtsCtsWarning = "ptz_port_serial_set_rtscts: RTS/CTS flow control not possible (requires a "
                                       "RS232 port)";
constexpr const char *kXonXoffWarning = "ptz_port_serial_set_xonxoff: XON/XOFF flow control not possible without a "
                                        "full duplex port (RS232, RS585_4_WIRE or RS422_2_4_WIRE)";

// Each test gets its own pseudo-terminal in a state unlike the one the tests ask for, so a flag
// that reads back changed was changed by the call under test. Settings go in through fd_ and are
// checked in two places: pty_ shows what the terminal kept, and seam_ shows the record handed to
// tcsetattr together with the call counts. Messages are collected by log_.
class LineSettings : public ::testing::Test {
protected:
  void SetUp() override
  {
    // O_NOCTTY keeps the slave from becoming the controlling terminal of the test process, and
    // O_NONBLOCK lets the open return without waiting for a carrier.
    fd_ = ::open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    // A fatal failure here skips the test body but not TearDown, which then closes the initial -1
    // and merely gets EBADF.
    ASSERT_GE(fd_, 0);
    // A known, cooked start: 1200 baud, 2 stop bits, odd parity, canonical.
    struct termios start = pty_.slave_attributes();
    cfsetispeed(&start, B1200);
    cfsetospeed(&start, B1200);
    // PARODD, CMSPAR and CRTSCTS are set so that clearing them can be observed. CREAD is set and
    // CLOCAL cleared because the call has to leave both as it finds them.
    start.c_cflag |= CSTOPB | PARODD | CMSPAR | CRTSCTS | CREAD;
    start.c_cflag &= ~CLOCAL;
    // IXON and IXOFF must follow the flow control arguments later, while IXANY and INPCK must
    // survive whatever is applied.
    start.c_iflag |= IXON | IXOFF | IXANY | INPCK;
    start.c_lflag |= ICANON | ECHO;
    pty_.set_slave_attributes(start);
    // The counters start from zero after the preparation, so a test can expect exact numbers of
    // tcgetattr and tcsetattr calls made by the library alone.
    seam_.reset_records();
  }
  void TearDown() override
  {
    ::close(fd_);
  }

  // Passes its arguments on unchanged and returns the library's result: 0 when the settings went
  // through, -1 when the read, the write or the speed step failed. An unmatched framing value or a
  // refused flow control still gives 0 and shows up in the log instead.
  gint apply(guint32 speed, gboolean speed_valid, gint data_bits, gint stop_bits, gint parity, gboolean rtscts,
             gboolean xonxoff, gint port_mode)
  {
    return ptz_port_serial_set_config(fd_, speed, speed_valid, data_bits, stop_bits, parity, rtscts, xonxoff,
                                      port_mode);
  }
  // ASSERT macros need a void function, so a missing record is reported with EXPECT and replaced
  // by a zeroed termios. The caller can then go on comparing instead of reading an empty optional.
  struct termios written() const
  {
    auto record = seam_.last_tcsetattr();
    EXPECT_TRUE(record.has_value());
    return record.value_or(termios{});
  }

  PtyPair pty_;
  FakeOsSeam seam_;
  LogCapture log_;
  int fd_ = -1;
};

// A descriptor of -1 counts as nothing to do, not as a failure: the result is 0 and the device is
// neither read nor written. The library is called directly because apply() would pass the open
// fd_.
TEST_F(LineSettings, NegativeDescriptorDoesNothing)
{
  EXPECT_EQ(ptz_port_serial_set_config(-1, 9600, TRUE, 8, 1, PTZ_PARITY_NONE, FALSE, FALSE, PTZ_PORT_MODE_RS485), 0);
  EXPECT_EQ(seam_.tcgetattr_calls(), 0);
  EXPECT_EQ(seam_.tcsetattr_calls(), 0);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(LineSettings, AppliesSpeedFramingAndRawModeInOneWrite)
{
  EXPECT_EQ(apply(115200, TRUE, 8, 1, PTZ_PARITY_NONE, FALSE, FALSE, PTZ_PORT_MODE_RS485), 0);
  // Speed, framing, flow control and raw mode are gathered in one termios record, so the line
  // never runs with half of the new settings. TCSANOW makes them take effect without waiting for
  // pending output.
  EXPECT_EQ(seam_.tcsetattr_calls(), 1);
  EXPECT_EQ(seam_.last_tcsetattr_action(), TCSANOW);
  EXPECT_TRUE(log_.texts().empty());

  struct termios seen = pty_.slave_attributes();
  EXPECT_EQ(pty_.slave_speed(), 115200u);
  EXPECT_EQ(seen.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  // PARODD, CMSPAR, CSTOPB and CRTSCTS were all set by SetUp, so a zero here means that they were
  // actively cleared. PARENB reads back as zero on a pty in any case.
  EXPECT_EQ(seen.c_cflag & (CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS), 0u);
  EXPECT_EQ(seen.c_iflag & (IXON | IXOFF), 0u);
  // Raw mode: no canonical input, echo, signals or output processing; a
  // read completes after one byte.
  EXPECT_EQ(seen.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(seen.c_oflag & OPOST, 0u);
  EXPECT_EQ(seen.c_iflag & (ICRNL | ISTRIP | INLCR | IGNCR), 0u);
  EXPECT_EQ(seen.c_cc[VMIN], 1);
  EXPECT_EQ(seen.c_cc[VTIME], 0);
  // Receiver enable and modem-line handling keep the device's values.
  EXPECT_NE(seen.c_cflag & CREAD, 0u);
  EXPECT_EQ(seen.c_cflag & CLOCAL, 0u);
  // Untouched by the line settings.
  EXPECT_NE(seen.c_iflag & IXANY, 0u);
}

// Counterpart of the CLOCAL check in the previous test: there the flag was clear and had to stay
// clear, here it is set first and has to stay set. Together they show that the call does not force
// either value.
TEST_F(LineSettings, KeepsAClocalThatTheDeviceHad)
{
  struct termios start = pty_.slave_attributes();
  start.c_cflag |= CLOCAL;
  pty_.set_slave_attributes(start);
  EXPECT_EQ(apply(9600, TRUE, 8, 1, PTZ_PARITY_NONE, FALSE, FALSE, PTZ_PORT_MODE_RS232), 0);
  EXPECT_NE(pty_.slave_attributes().c_cflag & CLOCAL, 0u);
}

// Inherits the fixture and adds a rate as parameter, so the 1200 baud start state is rebuilt for
// each rate.
class LineSpeeds : public LineSettings, public ::testing::WithParamInterface<guint32> {};

TEST_P(LineSpeeds, EveryRateOfTheBaudTableReachesTheLine)
{
  if (const std::string lacking = GetParam() == 921600u ? gyrant_test::lacking_b921600() : ""; !lacking.empty())
    GTEST_SKIP() << lacking;
  EXPECT_EQ(apply(GetParam(), TRUE, 8, 1, PTZ_PARITY_NONE, FALSE, FALSE, PTZ_PORT_MODE_RS232), 0);
  EXPECT_EQ(pty_.slave_speed(), GetParam());
  struct termios seen = pty_.slave_attributes();
  EXPECT_EQ(cfgetispeed(&seen), cfgetospeed(&seen));
}

INSTANTIATE_TEST_SUITE_P(BaudTable, LineSpeeds,
                         ::testing::Values(9600u, 2400u, 115200u, 230400u, 460800u, 921600u, 57600u, 38400u, 19200u,
                                           4800u, 1200u, 600u, 300u));

// With speed_valid FALSE the number is ignored, which matters because an output rate of zero asks
// a terminal to hang up. The line stays at the 1200 baud from SetUp and the result is still 0.
// ICANON, set at the start, shows that the other settings were applied.
TEST_F(LineSettings, InvalidSpeedKeepsTheLineSpeedAndAppliesTheRest)
{
  EXPECT_EQ(apply(0, FALSE, 8, 2, PTZ_PARITY_NONE, FALSE, FALSE, PTZ_PORT_MODE_RS485), 0);
  EXPECT_EQ(pty_.slave_speed(), 1200u);
  EXPECT_NE(pty_.slave_attributes().c_cflag & CSTOPB, 0u);
  EXPECT_EQ(pty_.slave_attributes().c_lflag & ICANON, 0u);
  EXPECT_TRUE(log_.texts().empty());
}

// A rate that the C library has no speed for fails the speed step only.
TEST_F(LineSettings, UnmappableRateFailsTheSpeedAndAppliesTheRest)
{
  // The failure is remembered, not acted on at once: the remaining settings are still written in
  // the single tcsetattr call, and -1 is returned at the end. The line keeps 1200 baud but leaves
  // canonical mode.
  EXPECT_EQ(apply(14400, TRUE, 8, 2, PTZ_PARITY_NONE, FALSE, FALSE, PTZ_PORT_MODE_RS485), -1);
  // Comparing the whole list also fixes the order: the speed function names the rate first, then
  // its caller reports the failed step.
  EXPECT_EQ(log_.texts(), (std::vector<std::string>{
                              "ptz_port_serial_set_baudrate: setting input baud rate (enum value = 14400) failed",
                              "Failed to set baud rate"}));
  EXPECT_EQ(log_.count(LOG_ERR, "Failed to set baud rate"), 1u);
  EXPECT_EQ(seam_.tcsetattr_calls(), 1);
  EXPECT_EQ(pty_.slave_speed(), 1200u);
  EXPECT_NE(pty_.slave_attributes().c_cflag & CSTOPB, 0u);
  EXPECT_EQ(pty_.slave_attributes().c_lflag & ICANON, 0u);
}

struct FramingCase {
  const char *name;
  gint data_bits;
  gint stop_bits;
  // Kept as a plain integer so that rows can pass values outside the parity constants, such as 7
  // and -1.
  gint parity;
  tcflag_t size;         // CSIZE bits handed to tcsetattr
  bool cstopb;           // as read back
  tcflag_t parity_flags; // PARENB | PARODD | CMSPAR handed to tcsetattr
  const char *warning;   // the one warning expected, or null
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name in
// place of a dump of its bytes.
void PrintTo(const FramingCase &value, std::ostream *out)
{
  *out << value.name;
}

class LineFraming : public LineSettings, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(LineFraming, SetsSizeStopBitsAndParity)
{
  const FramingCase &c = GetParam();
  // The start state's CMSPAR, and the one set, live on the pty.
  if (const std::string lacking = (c.parity_flags & CMSPAR) != 0 ? gyrant_test::lacking_cmspar() : ""; !lacking.empty())
    GTEST_SKIP() << lacking;
  EXPECT_EQ(apply(9600, TRUE, c.data_bits, c.stop_bits, c.parity, FALSE, FALSE, PTZ_PORT_MODE_RS232), 0);

  struct termios handed = written();
  EXPECT_EQ(handed.c_cflag & CSIZE, c.size);
  EXPECT_EQ(handed.c_cflag & (PARENB | PARODD | CMSPAR), c.parity_flags);
  EXPECT_EQ(handed.c_iflag & INPCK, static_cast<tcflag_t>(INPCK));

  struct termios seen = pty_.slave_attributes();
  EXPECT_EQ((seen.c_cflag & CSTOPB) != 0, c.cstopb);
  // What a pty keeps of the parity.
  EXPECT_EQ(seen.c_cflag & (PARODD | CMSPAR), c.parity_flags & (PARODD | CMSPAR));

  if (c.warning != nullptr) {
    EXPECT_EQ(log_.texts(), std::vector<std::string>{c.warning});
    EXPECT_EQ(log_.count(LOG_WARNING, c.warning), 1u);
  } else {
    EXPECT_TRUE(log_.texts().empty());
  }
}

// The start state has 2 stop bits and PARODD | CMSPAR set.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineFraming,
    ::testing::Values(FramingCase{"SevenNoneOne", 7, 1, PTZ_PARITY_NONE, CS7, false, 0, nullptr},
                      FramingCase{"EightEvenTwo", 8, 2, PTZ_PARITY_EVEN, CS8, true, PARENB, nullptr},
                      FramingCase{"EightOddOne", 8, 1, PTZ_PARITY_ODD, CS8, false, PARENB | PARODD, nullptr},
                      FramingCase{"Mark", 8, 1, PTZ_PARITY_MARK, CS8, false, PARENB | PARODD | CMSPAR, nullptr},
                      FramingCase{"Space", 7, 2, PTZ_PARITY_SPACE, CS7, true, PARENB | CMSPAR, nullptr},
                      FramingCase{"SixDataBits", 6, 1, PTZ_PARITY_NONE, CS5, false, 0,
                                  "ptz_port_serial_set_databits: No matching \"data_bits\" found for \"6\""},
                      FramingCase{"ThreeStopBitsKeepTheDevices", 8, 3, PTZ_PARITY_NONE, CS8, true, 0,
                                  "ptz_port_serial_set_stopbits: No matching \"stop_bits\" found for \"3\""},
                      FramingCase{"UnknownParityKeepsOddAndStickFlags", 8, 1, 7, CS8, false, PARODD | CMSPAR,
                                  "ptz_port_serial_set_parity: No matching \"parity\" found for \"(enum)7\""},
                      FramingCase{"NegativeParity", 8, 1, -1, CS8, false, PARODD | CMSPAR,
                                  "ptz_port_serial_set_parity: No matching \"parity\" found for \"(enum)-1\""}),
    [](const auto &info) { return std::string(info.param.name); });

// The row with 3 stop bits starts from a device with two and keeps two. This one starts from one
// stop bit, which shows that an unmatched count leaves CSTOPB alone rather than choosing a
// default.
TEST_F(LineSettings, UnknownStopBitsKeepOneStopBitTooWhenTheDeviceHadOne)
{
  struct termios start = pty_.slave_attributes();
  start.c_cflag &= ~CSTOPB;
  pty_.set_slave_attributes(start);
  EXPECT_EQ(apply(9600, TRUE, 8, 0, PTZ_PARITY_NONE, FALSE, FALSE, PTZ_PORT_MODE_RS232), 0);
  EXPECT_EQ(pty_.slave_attributes().c_cflag & CSTOPB, 0u);
  EXPECT_EQ(log_.count(LOG_WARNING, "ptz_port_serial_set_stopbits: No matching \"stop_bits\" found for \"0\""), 1u);
}

struct FlowCase {
  const char *name;
  gint port_mode;
  gboolean rtscts;
  gboolean xonxoff;
  bool expect_crtscts;
  bool expect_xonxoff;
  bool rtscts_warning;
  bool xonxoff_warning;
};

void PrintTo(const FlowCase &value, std::ostream *out)
{
  *out << value.name;
}

class LineFlowControl : public LineSettings, public ::testing::WithParamInterface<FlowCase> {};

// A refused kind of flow control is switched off with a warning and the rest goes ahead. In
// "Rs422Both" RTS/CTS is refused, so CRTSCTS ends up clear with one warning, while XON/XOFF is
// accepted and sets IXON and IXOFF together.
TEST_P(LineFlowControl, HardwareOnlyInRs232AndSoftwareOnlyInFullDuplex)
{
  const FlowCase &c = GetParam();
  EXPECT_EQ(apply(9600, TRUE, 8, 1, PTZ_PARITY_NONE, c.rtscts, c.xonxoff, c.port_mode), 0);
  struct termios seen = pty_.slave_attributes();
  EXPECT_EQ((seen.c_cflag & CRTSCTS) != 0, c.expect_crtscts);
  EXPECT_EQ((seen.c_iflag & IXON) != 0, c.expect_xonxoff);
  EXPECT_EQ((seen.c_iflag & IXOFF) != 0, c.expect_xonxoff);
  EXPECT_NE(seen.c_iflag & IXANY, 0u);
  EXPECT_EQ(log_.count(LOG_WARNING, kRtsCtsWarning), c.rtscts_warning ? 1u : 0u);
  EXPECT_EQ(log_.count(LOG_WARNING, kXonXoffWarning), c.xonxoff_warning ? 1u : 0u);
  // The sum rules out further messages: "Rs485TwoWireBoth" must log exactly two, "Rs232None" none.
  // Leaving a kind off in a mode that lacks it, like RTS/CTS in "Rs485FourWireXonXoff", is no
  // reason to warn.
  EXPECT_EQ(log_.texts().size(), (c.rtscts_warning ? 1u : 0u) + (c.xonxoff_warning ? 1u : 0u));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineFlowControl,
    ::testing::Values(FlowCase{"Rs232Both", PTZ_PORT_MODE_RS232, TRUE, TRUE, true, true, false, false},
                      FlowCase{"Rs232None", PTZ_PORT_MODE_RS232, FALSE, FALSE, false, false, false, false},
                      FlowCase{"Rs422Both", PTZ_PORT_MODE_RS422, TRUE, TRUE, false, true, true, false},
                      FlowCase{"Rs485FourWireXonXoff", PTZ_PORT_MODE_RS485_4, FALSE, TRUE, false, true, false, false},
                      FlowCase{"Rs485TwoWireXonXoff", PTZ_PORT_MODE_RS485, FALSE, TRUE, false, false, false, true},
                      FlowCase{"Rs485TwoWireBoth", PTZ_PORT_MODE_RS485, TRUE, TRUE, false, false, true, true},
                      FlowCase{"NoModeBoth", 0, TRUE, TRUE, false, false, true, true}),
    [](const auto &info) { return std::string(info.param.name); });

// Nine EAGAIN replies are followed by a successful tenth read, the last one the library makes. The
// retries leave no trace in the log.
TEST_F(LineSettings, AttributeReadRetriedAfterEagainUpToTenReads)
{
  seam_.script_tcgetattr_eagain(9);
  EXPECT_EQ(apply(19200, TRUE, 8, 1, PTZ_PARITY_NONE, FALSE, FALSE, PTZ_PORT_MODE_RS485), 0);
  EXPECT_EQ(seam_.tcgetattr_calls(), 10);
  EXPECT_EQ(pty_.slave_speed(), 19200u);
  EXPECT_TRUE(log_.texts().empty());
}

// One more EAGAIN than in the previous test uses up all ten reads. Without a valid record there is
// nothing to modify, so tcsetattr is not called and the line stays at 1200 baud.
TEST_F(LineSettings, TenEagainRepliesApplyNothing)
{
  seam_.script_tcgetattr_eagain(10);
  EXPECT_EQ(apply(19200, TRUE, 8, 1, PTZ_PARITY_NONE, FALSE, FALSE, PTZ_PORT_MODE_RS485), -1);
  EXPECT_EQ(seam_.tcgetattr_calls(), 10);
  EXPECT_EQ(seam_.tcsetattr_calls(), 0);
  EXPECT_EQ(pty_.slave_speed(), 1200u);
  // The text and number are built from the errno constant because the wording from g_strerror
  // depends on the locale.
  std::string expected = std::string("ptz_port_serial_set_config: tcgetattr() failed, error: ") + g_strerror(EAGAIN) +
                         "[" + std::to_string(EAGAIN) + "]";
  EXPECT_EQ(log_.texts(), std::vector<std::string>{expected});
  EXPECT_EQ(log_.count(LOG_ERR, expected), 1u);
}

// Only EAGAIN is worth another read; EIO ends the call after the first one, with the same message
// format.
TEST_F(LineSettings, OtherAttributeReadFailureIsNotRetried)
{
  seam_.fail_tcgetattr(EIO);
  EXPECT_EQ(apply(19200, TRUE, 8, 1, PTZ_PARITY_NONE, FALSE, FALSE, PTZ_PORT_MODE_RS485), -1);
  EXPECT_EQ(seam_.tcgetattr_calls(), 1);
  EXPECT_EQ(seam_.tcsetattr_calls(), 0);
  std::string expected = std::string("ptz_port_serial_set_config: tcgetattr() failed, error: ") + g_strerror(EIO) +
                         "[" + std::to_string(EIO) + "]";
  EXPECT_EQ(log_.count(LOG_ERR, expected), 1u);
}

// A failed write returns -1 with a single error line, without the extra error text that the read
// failure carries. The old speed shows that the terminal was not touched.
TEST_F(LineSettings, AttributeWriteFailureIsReported)
{
  seam_.fail_tcsetattr(EIO);
  EXPECT_EQ(apply(19200, TRUE, 8, 1, PTZ_PARITY_NONE, FALSE, FALSE, PTZ_PORT_MODE_RS485), -1);
  EXPECT_EQ(log_.texts(), std::vector<std::string>{"ptz_port_serial_set_config: tcsetattr() failed"});
  EXPECT_EQ(log_.count(LOG_ERR, "ptz_port_serial_set_config: tcsetattr() failed"), 1u);
  EXPECT_EQ(pty_.slave_speed(), 1200u);
}

// The three wrappers are used in the order read, reset, write. termios_reset changes just the
// record in memory, giving raw mode with 8 data bits and no parity; the terminal stays canonical
// until termios_set_attr hands the record over.
TEST_F(LineSettings, WrappersReadResetAndWriteTheDevice)
{
  struct termios attributes {};
  ASSERT_EQ(termios_get_attr(fd_, &attributes), 0);
  EXPECT_EQ(seam_.tcgetattr_calls(), 1);
  EXPECT_NE(attributes.c_lflag & ICANON, 0u);
  termios_reset(&attributes);
  EXPECT_EQ(attributes.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_EQ(attributes.c_cflag & (CSIZE | PARENB), static_cast<tcflag_t>(CS8));
  EXPECT_EQ(attributes.c_cc[VMIN], 1);
  EXPECT_EQ(attributes.c_cc[VTIME], 0);
  ASSERT_EQ(termios_set_attr(fd_, &attributes), 0);
  EXPECT_EQ(seam_.last_tcsetattr_action(), TCSANOW);
  EXPECT_EQ(pty_.slave_attributes().c_lflag & ICANON, 0u);
  // The wrapper reports a negative descriptor as -1, whereas ptz_port_serial_set_config treats it
  // as nothing to do and returns 0.
  EXPECT_EQ(termios_get_attr(-1, &attributes), -1);
}

} // namespace
