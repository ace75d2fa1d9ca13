// ptz-port run as a program: against the simulated camera through a serial
// port of a serial_port.conf in a temporary sysroot, through the port
// manager daemon, holding a serial port for D-Bus writes, and with command
// lines it must refuse.

#include <gtest/gtest.h>

#include <pelco-d.h>
#include <private_bus.h>
#include <pty_pair.h>
#include <temp_sysroot.h>

#include <gyrant-sysroot.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>

#include "raw_client.h"
#include "tools_test_support.h"

namespace {

using gyrant_test::ChildProcess;
using gyrant_test::PrivateBus;
using tools_test::Line;
using tools_test::SimulatedCamera;

// Runs the ptz-port program as a child process and judges it by its exit status, its printed steps
// and the settings it stores: 0 means success, 1 a failed step, 2 a refused command line. The
// fixture puts a serial_port.conf in a temporary sysroot and starts a private bus. A test then
// adds the peer it needs, such as a simulated camera, a bare pseudo-terminal or a daemon, and runs
// the tool against it. Configuration comes before daemon, and daemon before tool. What lasts from
// one tool run to the next lives in the peer or in the parameter store.
std::string serial_conf(const std::string &device)
{
  return "[General]\nSerialPorts=1\n\n[SerialPort0]\nDevice=" + device +
         "\nRS232=true\nRS485_2W=false\nRS485_4W=false\nRS422=false\nRTS_CTS=false\nXONXOFF=false\n"
         "RS485Bias=false\nRS485Termination=false\nRS485RTS_Active_High=false\n";
}

// The step names of the tool's output, in order ("port", "open", ...).
std::vector<std::string> steps_of(const std::string &out)
{
  // Takes the text before the first colon of a line, so "read:    7 bytes within 1000 ms: FF"
  // gives "read" although more colons follow. A line without a colon is passed over, and one step
  // printed on two lines would appear twice.
  std::vector<std::string> steps;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t colon = line.find(':');
    if (colon != std::string::npos)
      steps.push_back(line.substr(0, colon));
  }
  return steps;
}

bool contains(const std::string &text, const std::string &fragment)
{
  return text.find(fragment) != std::string::npos;
}

// The sysroot and the bus are made anew for each test, so stored parameters and camera positions
// do not leak from one test to the next.
class PtzPortTool : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The configured device is the very path at which SimulatedCamera is later told to make its
    // link. Nothing exists there yet, so a test that needs a working line must start a camera or
    // write another configuration.
    link_ = sysroot_.path("/dev/ttyPTZ0");
    sysroot_.write_file(GYRANT_PATH_SERIAL_CONF, serial_conf(link_));
  }

  // Runs the tool to its end and returns exit status and both output streams. The argument list is
  // taken by value because the program path is put in front of it. The time limit covers the whole
  // run and must stay above any --timeout passed to the tool.
  PrivateBus::CommandResult tool(std::vector<std::string> arguments, int timeout_ms = 20000) const
  {
    arguments.insert(arguments.begin(), PTZ_PORT_PATH);
    return bus_.run(arguments, timeout_ms);
  }

  // Reads the parameter file straight from the sysroot, without asking the tool. A missing file
  // gives "<no store>" and a missing key "<unset>", so a failed comparison shows which of the two
  // it was. Call it after the tool has ended.
  std::string stored_parameter(const std::string &group, const std::string &key) const
  {
    g_autoptr(GKeyFile) store = g_key_file_new();
    if (!g_key_file_load_from_file(store, sysroot_.path(GYRANT_PATH_PARAMETERS).c_str(), G_KEY_FILE_NONE, nullptr))
      return "<no store>";
    g_autofree gchar *value = g_key_file_get_value(store, group.c_str(), key.c_str(), nullptr);
    // The std::string is built before g_autofree releases the value, so no pointer into freed
    // memory gets out.
    return value != nullptr ? value : "<unset>";
  }

  gyrant_test::TempSysroot sysroot_;
  PrivateBus bus_;
  std::string link_;
};

// Speed 0x20 is 32 tenths of a degree, so one frame pans to 3.20 degrees. The query is a second
// run of the tool: it finds 0x0140 = 320 hundredths because the camera process stayed alive in
// between. The checksum is the low byte of the sum after the sync byte: 01 + 00 + 02 + 20 + 00 =
// 23.
TEST_F(PtzPortTool, PanRightThenQueryPanThroughASerialPort)
{
  SimulatedCamera camera(link_);

  auto moved = tool({"--serial", "0", "pelco", "--address", "1", "pan-right", "0x20"});
  ASSERT_TRUE(moved.exited) << moved.err;
  EXPECT_EQ(moved.exit_status, 0) << moved.out << moved.err;
  EXPECT_TRUE(contains(moved.out, "pelco:   pan-right 0x20 for camera 1: FF 01 00 02 20 00 23")) << moved.out;
  EXPECT_TRUE(contains(moved.out, "write:   7 bytes: FF 01 00 02 20 00 23")) << moved.out;
  // The whole list is compared, so an extra, missing or reordered step fails. A move has no read
  // or answer step; the query below has both, between write and unlock.
  EXPECT_EQ(steps_of(moved.out),
            (std::vector<std::string>{"port", "open", "lock", "pelco", "write", "unlock", "close"}))
      << moved.out;
  EXPECT_TRUE(camera.process().wait_for_out("pan-right 0x20 -> moved; pan 3.20 tilt 0.00"));

  auto queried = tool({"--serial", "0", "pelco", "query-pan"});
  EXPECT_EQ(queried.exit_status, 0) << queried.out << queried.err;
  EXPECT_TRUE(contains(queried.out, "read:    7 bytes within 1000 ms: FF 01 00 59 01 40 9B")) << queried.out;
  EXPECT_TRUE(contains(queried.out, "answer:  pan position 0x0140 = 3.20 degrees")) << queried.out;
  EXPECT_EQ(steps_of(queried.out),
            (std::vector<std::string>{"port", "open", "lock", "pelco", "write", "read", "answer", "unlock", "close"}))
      << queried.out;
}

// The bytes come as two arguments, one of six bytes and one of a single byte, and must go out
// joined as one write. The checksum is sent as given: 01 + 53 = 54. With send there is no
// decoding, so the reply is just printed as 7 raw bytes.
TEST_F(PtzPortTool, SendsRawBytesAndReadsTheAnswer)
{
  SimulatedCamera camera(link_);
  auto result = tool({"--serial", "0", "send", "FF0100530000", "54", "--read", "7"});
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  EXPECT_TRUE(contains(result.out, "write:   7 bytes: FF 01 00 53 00 00 54")) << result.out;
  EXPECT_TRUE(contains(result.out, "read:    7 bytes within 1000 ms: FF 01 00 5B 00 00 5C")) << result.out;
}

TEST_F(PtzPortTool, ConfigSetsTheLineAndStoresTheSettings)
{
  SimulatedCamera camera(link_);
  // A view of the same line held by the test, to read the speed the tool really set and not just
  // the one it printed.
  Line line(link_);
  auto result = tool({"--serial", "0", "--mode", "RS232", "--baud", "19200", "config"});
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  EXPECT_TRUE(contains(result.out, "config:  RS232 19200 bit/s, 8 data bits, parity None, 1 stop bit")) << result.out;
  EXPECT_EQ(line.speed(), 19200u);
  // The tool ends only once the port's parameter thread has stored them.
  EXPECT_EQ(stored_parameter("root.Serial.Ser0", "BaudRate"), "19200");
  EXPECT_EQ(stored_parameter("root.Serial.Ser0", "PortMode"), "RS232");

  // The next run starts from the stored settings.
  auto again = tool({"--serial", "0", "pelco", "stop"});
  EXPECT_TRUE(contains(again.out, "RS232 19200 8N1")) << again.out;
}

// The port of the fixture runs RS-232 only: a mode it cannot run is a
// failed step even when every number asked for is the one it has.
TEST_F(PtzPortTool, APortModeThePortCannotRunFails)
{
  SimulatedCamera camera(link_);
  auto result = tool({"--serial", "0", "--mode", "RS485", "config"});
  EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
  EXPECT_TRUE(contains(result.err, "Unknown port mode <RS485>")) << result.err;
  EXPECT_TRUE(contains(result.err, "ptz-port: config failed: the serial port did not take the settings")) << result.err;
  // Both markers are accepted because the refusal may leave a parameter file without this key or
  // no file at all. A real value here would mean that a refused mode was kept for the next run.
  const std::string stored = stored_parameter("root.Serial.Ser0", "PortMode");
  EXPECT_TRUE(stored == "<unset>" || stored == "<no store>") << "nothing was stored: " << stored;
}

// The simulated camera has address 1 and stays silent on a frame for camera 2, so the read runs
// through its full 300 ms. The unlock and close lines must still appear after the failed read, or
// a failure would leave the port locked.
TEST_F(PtzPortTool, NoAnswerIsAFailedReadAfterWhichTheLockIsStillGivenBack)
{
  SimulatedCamera camera(link_);
  // Camera 2 is not on the line.
  auto result = tool({"--serial", "0", "pelco", "--address", "2", "query-pan", "--timeout", "300"});
  EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
  EXPECT_TRUE(contains(result.err, "ptz-port: read failed: no answer within 300 ms")) << result.err;
  EXPECT_TRUE(contains(result.out, "unlock:")) << result.out;
  EXPECT_TRUE(contains(result.out, "close:   done")) << result.out;
}

// One bad answer to one query. The label becomes the test's name, so it must be unique and made of
// letters and digits; error is a fragment to be found in the tool's error output.
struct AnswerCase {
  const char *label;
  const char *waiting; // what the line holds before the tool asks
  const char *query;
  const char *error;
};

class PtzPortToolAnswer : public PtzPortTool, public ::testing::WithParamInterface<AnswerCase> {};

// The answer is put on the line before the tool starts, which fixes its bytes exactly but depends
// on the tool not discarding input that waits when it opens the port.
TEST_P(PtzPortToolAnswer, ABadAnswerIsAFailure)
{
  // A pseudo-terminal pair as the line: the answer already waits on it when
  // the tool opens the port.
  gyrant_test::PtyPair pair;
  // Raw mode is needed on both sides of the exchange. In the default line mode the bytes would be
  // held back until a newline, which none of the answers contains, and echo would mix them into
  // what is read back at the end.
  struct termios raw = pair.slave_attributes();
  cfmakeraw(&raw);
  pair.set_slave_attributes(raw);
  // Replaces the configuration from SetUp, so that serial port 0 is now this pair and not the
  // camera link.
  sysroot_.write_file(GYRANT_PATH_SERIAL_CONF, serial_conf(pair.slave_path()));
  std::vector<guint8> waiting = tools_test::hex(GetParam().waiting);
  pair.write_to_slave(std::string(waiting.begin(), waiting.end()));

  auto result = tool({"--serial", "0", "pelco", GetParam().query, "--timeout", "2000"});
  EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
  EXPECT_TRUE(contains(result.err, GetParam().error)) << result.err;
  // The query is 7 bytes long whatever the answer was. This shows that the tool failed on the
  // answer and not before asking.
  EXPECT_EQ(pair.read_from_slave(7, 2000).size(), 7u) << "the query went out";
}

// Apart from the first two and the short one, the frames have right checksums, so they reach the
// later checks. BadChecksum ends in A1 where 01 + 59 + 12 + 34 gives A0; OtherCamera ends in A1
// rightly, as its address is 02. OtherAxis is a sound tilt answer to a pan query. FullCircle
// carries 0x8CA0 = 36000 hundredths, exactly 360 degrees, which is just past the last position.
// CutShort stops after 4 bytes and so uses up the whole timeout.
INSTANTIATE_TEST_SUITE_P(
    Answers, PtzPortToolAnswer,
    ::testing::Values(AnswerCase{"BadChecksum", "FF 01 00 59 12 34 A1", "query-pan",
                                 "answer failed: FF 01 00 59 12 34 A1 is not a Pelco-D frame (bad checksum)"},
                      AnswerCase{"BadSync", "FE 01 00 59 12 34 A0", "query-pan", "(no sync byte 0xFF)"},
                      AnswerCase{"OtherCamera", "FF 02 00 59 12 34 A1", "query-pan",
                                 "answer failed: it comes from camera 2, not 1"},
                      AnswerCase{"OtherAxis", "FF 01 00 5B 12 34 A2", "query-pan",
                                 "answer failed: \"tilt-position 46.60\" does not answer query-pan"},
                      AnswerCase{"FullCircle", "FF 01 00 59 8C A0 86", "query-pan", "does not answer query-pan"},
                      AnswerCase{"CutShort", "FF 01 00 59", "query-tilt",
                                 "read failed: only 4 of 7 bytes within 2000 ms: FF 01 00 59"}),
    [](const auto &info) { return std::string(info.param.label); });

// The good counterpart of the cases above, over the same kind of pair: 0x1234 = 4660 hundredths =
// 46.60 degrees, and A0 is the right checksum. It shows that an answer waiting on the line is
// accepted when nothing is wrong with it.
TEST_F(PtzPortTool, AnswerExampleDecodes)
{
  gyrant_test::PtyPair pair;
  struct termios raw = pair.slave_attributes();
  cfmakeraw(&raw);
  pair.set_slave_attributes(raw);
  sysroot_.write_file(GYRANT_PATH_SERIAL_CONF, serial_conf(pair.slave_path()));
  std::vector<guint8> answer = tools_test::hex("FF 01 00 59 12 34 A0");
  pair.write_to_slave(std::string(answer.begin(), answer.end()));
  auto result = tool({"--serial", "0", "pelco", "query-pan"});
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  EXPECT_TRUE(contains(result.out, "answer:  pan position 0x1234 = 46.60 degrees")) << result.out;
}

// Two failures at different steps. The configuration has SerialPorts=1, so index 3 fails at the
// port step, before any device is opened. Client port 0 is a valid choice but no daemon has made
// its socket, so it fails one step later, at open. No peer is started for either.
TEST_F(PtzPortTool, AnUnknownSerialPortOrAnAbsentPortManagerFails)
{
  auto serial = tool({"--serial", "3", "pelco", "stop"});
  EXPECT_EQ(serial.exit_status, 1) << serial.out << serial.err;
  EXPECT_TRUE(contains(serial.err, "ptz-port: port failed: serial port 3 is not one of the ports of " +
                                       sysroot_.path(GYRANT_PATH_SERIAL_CONF)))
      << serial.err;

  auto client = tool({"--client", "0", "pelco", "stop"});
  EXPECT_EQ(client.exit_status, 1) << client.out << client.err;
  EXPECT_TRUE(contains(client.err, "ptz-port: open failed: port status 3 (failed): ptz-portmanagerd is not running or "
                                   "does not serve port 0 (" +
                                       sysroot_.path("/run/ptz/portmanagerdsocket0") + ": No such file or directory)"))
      << client.err;
  EXPECT_FALSE(contains(client.out, "lock:")) << client.out;
}

// Why a port manager refused the tool, told apart: full, its PTZ server
// disabled with the daemon off the bus, or with the tool off the bus.
struct RefusalCase {
  const char *what;
  // Pasted between the [Daemon] and [Port 0] headings, so each key needs its own newline at the
  // end.
  const char *daemon_keys;
  // When false, the daemon starts with a bus address at which nobody listens.
  bool daemon_on_bus;
  bool tool_on_bus;
  // Makes the test itself connect first and keep the connection while the tool runs.
  bool hold_a_connection;
  const char *config_line; // the config step's report, or null
  const char *reason;      // after "open failed: port status N (...): "
};

const RefusalCase kRefusals[] = {
    {"full", "MaxClients=1\nPtzServerEnabled=true\n", true, true, true, "the port manager's PTZ server is enabled",
     "ptz-portmanagerd runs but closed the connection without an answer: it is full (MaxClients)"},
    {"disabled and the daemon off the bus", "PtzServerEnabled=false\n", false, true, false,
     "the port manager's PTZ server was not asked: nobody owned com.kestu.PTZ.Port.P0.Manager on the system bus "
     "when the tool asked\n",
     "the PTZ server of port 0 is disabled, and the daemon could not be reached on the system bus to enable it"},
    {"disabled and the tool off the bus", "PtzServerEnabled=false\n", true, false, false,
     "the port manager's PTZ server could not be enabled: no system bus",
     "the PTZ server of port 0 is disabled, and the system bus to enable it is unreachable"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RefusalCase. Without it a failure would print the bytes of the structure.
void PrintTo(const RefusalCase &refusal, std::ostream *out)
{
  *out << refusal.what;
}

class PtzPortToolRefused : public PtzPortTool, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PtzPortToolRefused, SaysWhyAndFails)
{
  const RefusalCase &refusal = GetParam();
  // An echo port needs no device, so the refusal cannot come from a missing one.
  sysroot_.write_file(GYRANT_PATH_PORTMANAGERD_CONF,
                      std::string("[Daemon]\n") + refusal.daemon_keys + "[Port 0]\nKind=echo\n");
  // Nothing creates this path in the sysroot, so connecting to it fails at once.
  const std::string no_bus = "unix:path=" + sysroot_.path("/no-bus");
  if (!refusal.daemon_on_bus)
    setenv("DBUS_SYSTEM_BUS_ADDRESS", no_bus.c_str(), 1);
  ChildProcess daemon({PMD_DAEMON_PATH, "--verbose"});
  daemon.start();
  // A child takes its environment when it starts, so the daemon keeps the address set above while
  // the test process goes back to the real bus. This has to come after start().
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1);
  ASSERT_TRUE(daemon.wait_for_err("ptz-portmanagerd: serving ")) << daemon.err();
  int held = -1;
  if (refusal.hold_a_connection) {
    // A plain socket that connects and sends nothing is enough to use up the client slot.
    held = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string path = sysroot_.path("/run/ptz/portmanagerdsocket0");
    // At most one byte less than the field is copied; the structure was zeroed, so the path stays
    // terminated.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(connect(held, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    // connect() succeeds as soon as the connection is queued. Without waiting for the daemon to
    // take it, the tool could get the slot first.
    ASSERT_TRUE(daemon.wait_for_err("P0 client 1 connected")) << daemon.err();
  }

  std::vector<std::string> arguments = {PTZ_PORT_PATH, "--client", "0", "send", "FF"};
  // env changes the address for the tool alone and leaves the test process and its bus connection
  // as they are.
  if (!refusal.tool_on_bus)
    arguments.insert(arguments.begin(), {"/usr/bin/env", "DBUS_SYSTEM_BUS_ADDRESS=" + no_bus});
  auto result = bus_.run(arguments, 20000);
  EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
  EXPECT_TRUE(contains(result.out, std::string("config:  ") + refusal.config_line)) << result.out;
  // The status number between the two fragments is left open; what must be right is the reason
  // that follows it.
  EXPECT_TRUE(contains(result.err, std::string("ptz-port: open failed: port status ")) &&
              contains(result.err, std::string("): ") + refusal.reason))
      << result.err;
  EXPECT_FALSE(contains(result.out, "lock:")) << result.out;
  if (held >= 0)
    close(held);
  EXPECT_EQ(daemon.stop(), 0) << daemon.err();
}

// GoogleTest allows no blanks in these names, so "disabled and the tool off the bus" becomes
// "disabled_and_the_tool_off_the_bus". Two descriptions that differ only in punctuation would
// clash.
INSTANTIATE_TEST_SUITE_P(Cases, PtzPortToolRefused, ::testing::ValuesIn(kRefusals), [](const auto &info) {
  std::string name = info.param.what;
  for (char &c : name)
    if (!g_ascii_isalnum(c))
      c = '_';
  return name;
});

// A port manager whose device is not there refuses the lock: a failed step.
TEST_F(PtzPortTool, ALockRefusedForAMissingDeviceFails)
{
  sysroot_.write_file(GYRANT_PATH_PORTMANAGERD_CONF, "[Daemon]\nPtzServerEnabled=true\n[Port 2]\nKind=pty\nDevice=" +
                                                         sysroot_.path("/nonexistent") + "\n");
  ChildProcess daemon({PMD_DAEMON_PATH, "--verbose"});
  daemon.start();
  ASSERT_TRUE(daemon.wait_for_err("ptz-portmanagerd: serving ")) << daemon.err();
  auto result = tool({"--client", "2", "send", "FF", "01", "00", "00", "00", "00", "01"});
  EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
  EXPECT_TRUE(contains(result.err, "ptz-port: lock failed: lock type 1 was not granted: the pty device " +
                                       sysroot_.path("/nonexistent") + " is not open in the port manager"))
      << result.err;
  EXPECT_FALSE(contains(result.out, "write:")) << result.out;
  EXPECT_TRUE(daemon.wait_for_err("P2: the pty device " + sysroot_.path("/nonexistent") + " is not open; "))
      << daemon.err();
  EXPECT_EQ(daemon.stop(), 0) << daemon.err();
}

TEST_F(PtzPortTool, ThroughThePortManagerToTheCamera)
{
  // The camera comes before the daemon because its link is the device the daemon is told to use.
  SimulatedCamera camera(link_);
  sysroot_.write_file(GYRANT_PATH_PORTMANAGERD_CONF, "[Port 0]\nKind=pty\nDevice=" + link_ + "\n");
  ChildProcess daemon({PMD_DAEMON_PATH, "--verbose"});
  daemon.start();
  ASSERT_TRUE(daemon.wait_for_err("ptz-portmanagerd: serving ")) << daemon.err();

  auto moved = tool({"--client", "0", "pelco", "pan-right", "0x20"});
  EXPECT_EQ(moved.exit_status, 0) << moved.out << moved.err;
  EXPECT_TRUE(contains(moved.out, "open:    descriptor ")) << moved.out;
  EXPECT_TRUE(contains(moved.out, "port status 1 (open)")) << moved.out;
  EXPECT_TRUE(camera.process().wait_for_out("pan-right 0x20 -> moved")) << camera.process().out();

  // A second client connection with an explicit lock type. It reads the 3.20 degrees of the first
  // run, so both runs reached the same camera through the daemon.
  auto queried = tool({"--client", "0", "--lock", "5", "pelco", "query-pan"});
  EXPECT_EQ(queried.exit_status, 0) << queried.out << queried.err << daemon.err();
  EXPECT_TRUE(contains(queried.out, "lock:    type 5 granted")) << queried.out;
  EXPECT_TRUE(contains(queried.out, "answer:  pan position 0x0140 = 3.20 degrees")) << queried.out;

  EXPECT_EQ(daemon.stop(), 0) << daemon.err();
}

// A client that closes with bytes for it unread resets its connection: the
// daemon takes that as the end of a client that has gone, not as a failed
// connection, for the tool that read one of two answers as for a client
// that read nothing.
TEST_F(PtzPortTool, ClosingWithAnAnswerUnreadIsAPlainDisconnect)
{
  sysroot_.write_file(GYRANT_PATH_PORTMANAGERD_CONF, "[Daemon]\nPtzServerEnabled=true\n[Port 0]\nKind=echo\n");
  ChildProcess daemon({PMD_DAEMON_PATH, "--verbose"});
  daemon.start();
  ASSERT_TRUE(daemon.wait_for_err("ptz-portmanagerd: serving ")) << daemon.err();

  // The echo sends both frames back in one message; the tool reads one.
  auto half_read = tool({"--client", "0", "send", "FF", "01", "00", "51", "00", "00", "52", "FF", "01", "00", "53",
                         "00", "00", "54", "--read", "7"});
  EXPECT_EQ(half_read.exit_status, 0) << half_read.out << half_read.err;
  ASSERT_TRUE(daemon.wait_for_err("P0 client 1 (pid")) << daemon.err();

  // A client that does not read at all: the echo waits in its socket.
  {
    gyrant_test::RawClient raw(0);
    ASSERT_EQ(raw.handshake(), 0);
    ASSERT_EQ(raw.lock(1), 0);
    ASSERT_TRUE(raw.write("unread"));
    ASSERT_TRUE(raw.readable_within(5000));
  }
  ASSERT_TRUE(daemon.wait_for_err("P0 client 2 (pid")) << daemon.err();
  EXPECT_EQ(daemon.count_err("connection failed"), 0u) << daemon.err();
  EXPECT_EQ(daemon.count_err("connection lost"), 0u) << daemon.err();
  EXPECT_EQ(daemon.count_err("P0 client 1 (pid"), 1u);
  EXPECT_TRUE(daemon.wait_for_err("): disconnected")) << daemon.err();
  EXPECT_TRUE(daemon.wait_for_err("P0 client 2 (pid")) << daemon.err();
  EXPECT_TRUE(contains(daemon.err(), "): disconnected while holding the lock")) << daemon.err();
  EXPECT_EQ(daemon.stop(), 0) << daemon.err();
}

// The other kinds, each against its simulated peer: every step of a query.
TEST_F(PtzPortTool, QueriesOverTheCoaxAndTheRemotePort)
{
  ChildProcess encoder({PTZ_SIM_PATH, "encoder"});
  encoder.start();
  ASSERT_TRUE(encoder.wait_for_out("ptz-sim: encoder with camera 1 on ")) << encoder.err();
  auto coax = tool({"--coax", "1", "pelco", "query-pan"});
  EXPECT_EQ(coax.exit_status, 0) << coax.out << coax.err;
  EXPECT_TRUE(
      contains(coax.out, "port:    coax channel 1, encoder socket " + sysroot_.path("/run/encoderd/coax.socket")))
      << coax.out;
  EXPECT_TRUE(contains(coax.out, "answer:  pan position 0x0000 = 0.00 degrees")) << coax.out;

  ChildProcess remote({PTZ_SIM_PATH, "remote", "--channels", "2"});
  remote.start();
  ASSERT_TRUE(remote.wait_for_out("ptz-sim: remote camera control on channels")) << remote.err();
  // Speed 0x10 is 16 tenths, so the tilt is 1.60 degrees = 160 hundredths = 0x00A0. The service
  // keeps its camera between the two connections.
  auto moved = tool({"--remote", "2", "pelco", "tilt-up", "0x10"});
  EXPECT_EQ(moved.exit_status, 0) << moved.out << moved.err;
  auto queried = tool({"--remote", "2", "pelco", "query-tilt"});
  EXPECT_EQ(queried.exit_status, 0) << queried.out << queried.err;
  EXPECT_TRUE(contains(queried.out, "answer:  tilt position 0x00A0 = 1.60 degrees")) << queried.out;

  // The service runs but was given channel 2 alone, so this is an unknown channel and not an
  // absent service.
  auto absent = tool({"--remote", "5", "pelco", "query-pan"});
  EXPECT_EQ(absent.exit_status, 1) << absent.out << absent.err;
  EXPECT_TRUE(contains(absent.err, "serve channel 5?")) << absent.err;
}

// What a remote port's failed open is blamed on: the missing bus, the
// service missing from it, and only then the channel.
TEST_F(PtzPortTool, AFailedRemoteOpenNamesWhatIsMissing)
{
  const std::string no_bus = "unix:path=" + sysroot_.path("/no-bus");
  auto without_bus = bus_.run(
      {"/usr/bin/env", "DBUS_SYSTEM_BUS_ADDRESS=" + no_bus, PTZ_PORT_PATH, "--remote", "2", "pelco", "stop"}, 20000);
  EXPECT_EQ(without_bus.exit_status, 1) << without_bus.out << without_bus.err;
  EXPECT_TRUE(contains(without_bus.err, "): there is no system bus to reach the remote camera-control service on ("))
      << without_bus.err;
  EXPECT_FALSE(contains(without_bus.err, "channel 2?")) << without_bus.err;

  auto without_service = tool({"--remote", "2", "pelco", "stop"});
  EXPECT_EQ(without_service.exit_status, 1) << without_service.out << without_service.err;
  EXPECT_TRUE(contains(without_service.err, "): nobody owns com.kestu.RemoteCameraControl.PTZ on "
                                            "the system bus: is the remote camera-control service"))
      << without_service.err;
}

// The simulated encoder serves every client of its socket, as the encoder
// daemon does: the port manager's coax port keeps its connection while two
// field tools ask through their own.
TEST_F(PtzPortTool, TwoCoaxClientsBesideThePortManagersCoaxPortAreAnswered)
{
  ChildProcess encoder({PTZ_SIM_PATH, "encoder", "--verbose"});
  encoder.start();
  ASSERT_TRUE(encoder.wait_for_out("ptz-sim: encoder with camera 1 on ")) << encoder.err();
  sysroot_.write_file(GYRANT_PATH_PORTMANAGERD_CONF, "[Port 1]\nKind=coax\nCoaxChannel=1\n");
  ChildProcess daemon({PMD_DAEMON_PATH, "--verbose"});
  daemon.start();
  ASSERT_TRUE(daemon.wait_for_err("ptz-portmanagerd: serving ")) << daemon.err();
  ASSERT_TRUE(encoder.wait_for_out("ptz-sim: encoder: connection 1 opened")) << encoder.out() << daemon.err();

  auto moved = tool({"--coax", "1", "pelco", "pan-right", "0x20"});
  EXPECT_EQ(moved.exit_status, 0) << moved.out << moved.err;
  auto direct = tool({"--coax", "1", "pelco", "query-pan"});
  EXPECT_EQ(direct.exit_status, 0) << direct.out << direct.err << encoder.out();
  EXPECT_TRUE(contains(direct.out, "answer:  pan position 0x0140 = 3.20 degrees")) << direct.out;
  auto managed = tool({"--client", "1", "pelco", "query-pan"});
  EXPECT_EQ(managed.exit_status, 0) << managed.out << managed.err << daemon.err();
  EXPECT_TRUE(contains(managed.out, "answer:  pan position 0x0140 = 3.20 degrees")) << managed.out;
  const std::string out = encoder.out();
  EXPECT_EQ(out.find("connection 1 closed"), std::string::npos) << "the daemon's connection stays open\n" << out;
  EXPECT_EQ(daemon.stop(), 0) << daemon.err();
  EXPECT_EQ(encoder.stop(), 0);
}

// ptz-sim runs the command after "--" inside its test bed, so the output and status seen here
// include those of the tool. In the second run the controller sits at 0x31 and the tool asks 0x32;
// it also goes without an interrupt line.
TEST_F(PtzPortTool, QueriesOverI2cInTheSimulatedControllersTestBed)
{
  auto queried = bus_.run({PTZ_SIM_PATH, "i2c", "--device", "/dev/i2c-4", "--address", "0x31", "--irq", "ptz_irq_t",
                           "--", PTZ_PORT_PATH, "--i2c", "/dev/i2c-4", "--i2c-address", "0x31", "--irq", "ptz_irq_t",
                           "pelco", "query-pan"});
  EXPECT_EQ(queried.exit_status, 0) << queried.out << queried.err;
  EXPECT_TRUE(contains(queried.out, "port:    I2C controller 0x31 on /dev/i2c-4, interrupt line ptz_irq_t"))
      << queried.out;
  EXPECT_TRUE(contains(queried.out, "answer:  pan position 0x0000 = 0.00 degrees")) << queried.out;

  auto elsewhere = bus_.run({PTZ_SIM_PATH, "i2c", "--device", "/dev/i2c-4", "--address", "0x31", "--", PTZ_PORT_PATH,
                             "--i2c", "/dev/i2c-4", "--i2c-address", "0x32", "pelco", "query-pan"});
  EXPECT_EQ(elsewhere.exit_status, 1) << "no controller answers at 0x32: " << elsewhere.out << elsewhere.err;
}

// One owner per line: the tool does not open a line the port manager holds,
// and says who holds it.
TEST_F(PtzPortTool, ASerialPortThePortManagerHoldsIsRefusedNamingTheHolder)
{
  SimulatedCamera camera(link_);
  sysroot_.write_file(GYRANT_PATH_PORTMANAGERD_CONF, "[Port 0]\nKind=serial\nSerialIndex=0\n");
  ChildProcess daemon({PMD_DAEMON_PATH, "--verbose"});
  daemon.start();
  ASSERT_TRUE(daemon.wait_for_err("ptz-portmanagerd: serving ")) << daemon.err();
  Line line(link_);
  // Noted before the tool asks for 2400, so that a tool which set the line before finding it in
  // use would be caught below.
  const unsigned speed = line.speed();

  auto queried = tool({"--serial", "0", "--baud", "2400", "pelco", "query-pan"});
  EXPECT_EQ(queried.exit_status, 1) << queried.out << queried.err;
  // The kernel cuts a process name in comm to 15 characters, so the expected name is read from
  // there and not taken from the program path. It must be read while the daemon still runs;
  // g_strstrip removes the newline at its end.
  g_autofree gchar *comm_path = g_strdup_printf("/proc/%d/comm", static_cast<int>(daemon.pid()));
  g_autofree gchar *comm = nullptr;
  ASSERT_TRUE(g_file_get_contents(comm_path, &comm, nullptr, nullptr));
  EXPECT_TRUE(contains(queried.err, "Device \"" + link_ + "\" is in use: held by pid " + std::to_string(daemon.pid()) +
                                        " (" + g_strstrip(comm) + ")."))
      << queried.err;
  EXPECT_TRUE(contains(queried.err, "ptz-port: open failed")) << queried.err;
  EXPECT_FALSE(contains(queried.out, "lock:")) << queried.out;
  EXPECT_EQ(line.speed(), speed) << "the daemon's line keeps its speed";
  EXPECT_EQ(daemon.stop(), 0) << daemon.err();
}

TEST_F(PtzPortTool, ServeTakesDBusWritesToTheLine)
{
  SimulatedCamera camera(link_);
  Line line(link_);
  ChildProcess serve({PTZ_PORT_PATH, "--serial", "0", "serve"});
  serve.start();
  ASSERT_TRUE(serve.wait_for_out("com.kestu.PTZ.Port.Serial.Ser0 is on the bus")) << serve.out() << serve.err();

  g_autoptr(GError) error = nullptr;
  // Set takes interface, property and a boxed value, here an int32. The speed is read as soon as
  // the reply is in, so the line must have changed before the service answers.
  g_autoptr(GVariant) reply = bus_.call(
      "com.kestu.PTZ.Port.Serial.Ser0", "/com/kestu/PTZ/Port/Serial/Ser0", "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", "com.kestu.PTZ.Port.Serial", "BaudRate", g_variant_new_int32(19200)), &error);
  ASSERT_NE(reply, nullptr) << error->message;
  EXPECT_EQ(line.speed(), 19200u);
  EXPECT_TRUE(serve.wait_for_out("changed: RS232 19200 bit/s")) << serve.out();

  // The service is stopped before the store is read, so that a write still under way is finished
  // by then.
  EXPECT_EQ(serve.stop(), 0) << serve.err();
  EXPECT_TRUE(contains(serve.out(), "serve:   stopped")) << serve.out();
  EXPECT_EQ(stored_parameter("root.Serial.Ser0", "BaudRate"), "19200");
}

// Apart from the empty command line and the one with two ports, the cases name the dummy port, so
// the port itself is no reason to refuse. "F" is half a byte, and 0x40 is one above the top
// numeric speed 0x3F.
TEST(PtzPortUsage, RefusedCommandLinesEndWithStatus2AndAUsageLine)
{
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "ptz-port: no command given"},
      {{"--dummy", "send", "GG"}, "ptz-port: send: \"GG\" is not hexadecimal"},
      {{"--dummy", "send", "F"}, "ptz-port: send: \"F\" is not hexadecimal"},
      {{"--serial", "0", "--client", "0", "send", "FF"}, "ptz-port: --client: one port only"},
      {{"--dummy", "pelco", "pan-right", "0x40"}, "ptz-port: pelco: pan speed \"0x40\""},
      {{"--dummy", "--lock", "3", "send", "FF"}, "ptz-port: --lock: type 3"},
      {{"--dummy", "--frobnicate"}, "ptz-port: unknown option --frobnicate"},
  };
  for (const auto &[arguments, message] : cases) {
    std::vector<std::string> argv = {PTZ_PORT_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess process(argv);
    process.start();
    EXPECT_EQ(process.wait_exit(), 2) << message;
    std::string err = process.err();
    // rfind with start 0 can match only at the very beginning, so the message must be the first
    // thing printed.
    EXPECT_EQ(err.rfind(message, 0), 0u) << err;
    EXPECT_TRUE(contains(err, "\nusage: ptz-port ")) << err;
    EXPECT_EQ(process.out(), "") << "nothing was done";
  }
}

// Asking for help is a success: status 0 and the text on standard output, where a refused command
// line uses standard error and status 2.
TEST(PtzPortUsage, HelpListsItAll)
{
  ChildProcess process({PTZ_PORT_PATH, "--help"});
  process.start();
  EXPECT_EQ(process.wait_exit(), 0);
  std::string out = process.out();
  for (const char *word : {"usage: ptz-port", "send HEX", "pelco [--address N] COMMAND", "config", "serve",
                           "goto-preset PRESET", "query-pan"})
    EXPECT_TRUE(contains(out, word)) << word;
}

// The dummy port needs no configuration, bus or peer, and even its read succeeds. With send there
// is no pelco or answer step.
TEST(PtzPortDummy, EveryStepSucceeds)
{
  ChildProcess process({PTZ_PORT_PATH, "--dummy", "send", "FF", "01", "--read", "2"});
  process.start();
  EXPECT_EQ(process.wait_exit(), 0) << process.err();
  EXPECT_EQ(steps_of(process.out()),
            (std::vector<std::string>{"port", "open", "lock", "write", "read", "unlock", "close"}))
      << process.out();
}

// The configuration is valid but no camera has made the device, and the bus address leads nowhere.
// The error must name the bus, without which serve has nothing to offer.
TEST(PtzPortServe, WithoutABusItFails)
{
  gyrant_test::TempSysroot sysroot;
  sysroot.write_file(GYRANT_PATH_SERIAL_CONF, serial_conf(sysroot.path("/dev/ttyPTZ0")));
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + sysroot.path("/run/no-bus")).c_str(), TRUE);
  ChildProcess serve({PTZ_PORT_PATH, "--serial", "0", "serve"});
  serve.start();
  EXPECT_EQ(serve.wait_exit(), 1) << serve.out() << serve.err();
  EXPECT_TRUE(contains(serve.err(), "ptz-port: serve failed: no system bus to publish on")) << serve.err();
}

} // namespace
