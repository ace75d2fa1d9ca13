// ptz-port monitor and status: the lines made of monitor records (Pelco-D
// frames found and checked across records, raw bytes, lock events, losses),
// and both commands run as programs against the real daemon and a
// simulated camera.

#include <gtest/gtest.h>

#include <child_process.h>
#include <emulation.h>
#include <private_bus.h>
#include <temp_sysroot.h>

#include <gyrant-sysroot.h>

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ptz-port-args.h"
#include "ptz-port-monitor.h"
#include "raw_client.h"
#include "tools_test_support.h"

namespace {

using gyrant_test::ChildProcess;
using gyrant_test::PrivateBus;
using ptz_port_tool::MonitorFormatter;
using tools_test::SimulatedCamera;

// The tests look for fragments because the full output also has timestamps and lines that are not
// under test.
bool contains(const std::string &text, const std::string &fragment)
{
  return text.find(fragment) != std::string::npos;
}

// ------------------------------------------------------------------------
// Lines of the formatter

constexpr gint64 kTime = 1700000000123456; // any wall-clock time

// Builds a record that carries bytes. Records share the time kTime unless later_us moves them,
// which lets a case put a pause between two records without waiting for it. The lock type and
// count are left at their defaults.
PmdMonitorRecord data(PmdMonitorKind kind, guint32 client, const std::string &hex_bytes, gint64 later_us = 0)
{
  PmdMonitorRecord record;
  record.kind = kind;
  record.client = client;
  record.time_us = kTime + later_us;
  record.payload = tools_test::hex(hex_bytes);
  return record;
}

PmdMonitorRecord to_device(const std::string &hex_bytes, guint32 client = 1, gint64 later_us = 0)
{
  return data(PmdMonitorKind::ToDevice, client, hex_bytes, later_us);
}

PmdMonitorRecord from_device(const std::string &hex_bytes, guint32 client = 1)
{
  return data(PmdMonitorKind::FromDevice, client, hex_bytes);
}

struct FormatCase {
  const char *name;
  bool raw;
  std::vector<PmdMonitorRecord> records;
  // The lines after feeding every record and then finish(), each without
  // the timestamp in front.
  std::vector<std::string> lines;
};

// GoogleTest finds this overload by its argument type and prints the name when a case fails,
// instead of a dump of the struct's bytes.
void PrintTo(const FormatCase &format, std::ostream *out)
{
  *out << format.name;
}

class MonitorLines : public ::testing::TestWithParam<FormatCase> {};

TEST_P(MonitorLines, AreWhatTheFieldEngineerReads)
{
  const FormatCase &format = GetParam();
  // One formatter serves all records of the case; a new one for each record would lose the start
  // of a split frame.
  MonitorFormatter formatter(format.raw);
  std::vector<std::string> lines;
  for (const PmdMonitorRecord &record : format.records)
    for (const std::string &line : formatter.feed(record))
      lines.push_back(line);
  // Bytes still waiting for the rest of their frame come out here. Without this call an unfinished
  // frame at the end would leave no line.
  for (const std::string &line : formatter.finish())
    lines.push_back(line);
  const std::string stamp = ptz_port_tool::format_time(kTime);
  std::vector<std::string> unstamped;
  for (const std::string &line : lines) {
    // The length of the stamp is compared, not its text, because a case may have records with a
    // later time. It also requires that the stamp itself has no blank, as the cut below is made at
    // the first one.
    EXPECT_EQ(line.find(' '), stamp.size()) << "a timestamp first: " << line;
    unstamped.push_back(line.substr(line.find(' ') + 1));
  }
  EXPECT_EQ(unstamped, format.lines);
}

const FormatCase kFormatCases[] = {
    {"AFrameIsDecodedAndChecked",
     false,
     {to_device("FF 01 00 02 20 00 23")},
     {"client 1 -> FF 01 00 02 20 00 23  camera 1: pan-right 0x20, checksum ok"}},
    {"AFrameSplitOverRecordsIsOneLine",
     false,
     {from_device("FF 01 00"), from_device("59 12 34 A0")},
     {"client 1 <- FF 01 00 59 12 34 A0  camera 1: pan-position 46.60, checksum ok"}},
    {"AWrongChecksumIsFlagged",
     false,
     {to_device("FF 01 00 02 20 00 24")},
     {"client 1 -> FF 01 00 02 20 00 24  CHECKSUM WRONG: 24, should be 23"}},
    {"BytesOutsideAFrameAreTheirOwnLine",
     false,
     {to_device("41 42 FF 01 00 00 00 00 01")},
     {"client 1 -> 41 42  not Pelco-D", "client 1 -> FF 01 00 00 00 00 01  camera 1: stop, checksum ok"}},
    {"AnUnfinishedFrameShowsAtTheEnd", false, {to_device("FF 01 00")}, {"client 1 -> FF 01 00  incomplete frame"}},
    {"AnotherClientEndsTheUnfinishedFrame",
     false,
     {to_device("FF 01 00", 1), to_device("FF 01 00 00 00 00 01", 2)},
     {"client 1 -> FF 01 00  incomplete frame", "client 2 -> FF 01 00 00 00 00 01  camera 1: stop, checksum ok"}},
    {"AStaleUnfinishedFrameIsNotJoinedToLaterBytes",
     false,
     {to_device("FF 01 00", 1), to_device("02 20 00 23", 1, 2 * G_USEC_PER_SEC)},
     {"client 1 -> FF 01 00  incomplete frame", "client 1 -> 02 20 00 23  not Pelco-D"}},
    {"DirectionsAreGatheredApart",
     false,
     {to_device("FF 01 00 53"), from_device("FF 01 00 5B 00 00 5C"), to_device("00 00 54")},
     {"client 1 <- FF 01 00 5B 00 00 5C  camera 1: tilt-position 0.00, checksum ok",
      "client 1 -> FF 01 00 53 00 00 54  camera 1: query-tilt, checksum ok"}},
    {"RawShowsEachRecordsBytes",
     true,
     {to_device("FF 01 00"), from_device("41")},
     {"client 1 -> FF 01 00", "client 1 <- 41"}},
    {"AFrameThatLostBytesIsShownAsBytesAndTheNextDecodes",
     false,
     {from_device("FF 01 00 59 00 5A FF 01 00 59 00 00 5A")},
     {"client 1 <- FF 01 00 59 00 5A  not Pelco-D (a broken frame)",
      "client 1 <- FF 01 00 59 00 00 5A  camera 1: pan-position 0.00, checksum ok"}},
    {"ATurboSpeedIsNotTakenForASyncByte",
     false,
     {to_device("FF 01 00 02 FF 00 02")},
     {"client 1 -> FF 01 00 02 FF 00 02  camera 1: pan-right 0xFF, checksum ok"}},
    {"BytesNobodyHoldsTheLockFor", false, {from_device("41", 0)}, {"nobody   <- 41  not Pelco-D"}},
    {"BytesTheDaemonDropped",
     false,
     {data(PmdMonitorKind::Dropped, 2, "FF 01 00 02 20 00 23")},
     {"client 2 -> FF 01 00 02 20 00 23  DROPPED: the device is not open"}},
};

// The case names become test names, so each must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Records, MonitorLines, ::testing::ValuesIn(kFormatCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(MonitorLinesEvents, HelloLockAndLoss)
{
  MonitorFormatter formatter(false);
  PmdMonitorRecord hello;
  hello.kind = PmdMonitorKind::Hello;
  hello.client = 3;
  hello.lock_type = 1;
  hello.count = 2;
  PmdHello fields;
  fields.index = 0;
  fields.kind = "serial";
  fields.serial_index = 0;
  fields.device_name = "serial device /dev/ttyS0";
  fields.device_open = true;
  hello.payload = pmd_monitor_wire::encode_hello(fields);
  auto lines = formatter.feed(hello);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(contains(lines[0], "monitoring P0 kind=serial serial_index=0; the lock is held by client 3 (lock type "
                                 "1), 2 waiting; the serial device /dev/ttyS0 is open"))
      << lines[0];
  fields.kind = "coax";
  fields.serial_index.reset();
  fields.channel = 1;
  fields.device_name = "coax device /run/encoderd/coax.socket";
  fields.device_open = false;
  hello.client = 0;
  hello.payload = pmd_monitor_wire::encode_hello(fields);
  lines = formatter.feed(hello);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(contains(lines[0], "monitoring P0 kind=coax channel=1; the lock is free, 2 waiting; the coax device "
                                 "/run/encoderd/coax.socket is not open"))
      << lines[0];

  PmdMonitorRecord granted;
  granted.kind = PmdMonitorKind::LockGranted;
  granted.client = 4;
  granted.lock_type = 5;
  lines = formatter.feed(granted);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(contains(lines[0], "client 4 lock granted (type 5)")) << lines[0];

  PmdMonitorRecord lost;
  lost.kind = PmdMonitorKind::Lost;
  lost.count = 70000;
  lost.payload = {0, 0, 0, 9};
  lines = formatter.feed(lost);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(contains(lines[0], "LOST 70000 bytes in 9 records")) << lines[0];
}

// Takes a record through encode and decode and compares every field. The numbers are built from
// differing bytes, so a swapped byte order or two exchanged fields cannot go unnoticed.
TEST(MonitorRecords, DecodeWhatIsEncodedAndWaitForTheRest)
{
  PmdMonitorRecord record;
  record.kind = PmdMonitorKind::FromDevice;
  record.lock_type = 7;
  record.client = 0x01020304;
  record.time_us = 0x0102030405060708;
  record.count = 0xA0B0C0D0;
  // Includes a zero byte, which would cut the payload short if it were handled as a string.
  const guint8 payload[] = {0xFF, 0x00, 0x41};
  std::vector<guint8> bytes;
  // The payload is passed beside the record, whose own payload stays empty; that is why the last
  // check compares with the array.
  pmd_monitor_wire::encode(record, payload, sizeof(payload), &bytes);
  ASSERT_EQ(bytes.size(), kPmdMonitorHeaderSize + sizeof(payload));
  EXPECT_EQ(bytes[4], 0x01) << "big-endian";
  PmdMonitorRecord decoded;
  // With one byte missing, decode returns 0: nothing was consumed and the reader has to wait for
  // more. For a complete record it returns the bytes used, which tells a reader where the next
  // record starts.
  EXPECT_EQ(pmd_monitor_wire::decode(bytes.data(), bytes.size() - 1, &decoded), 0u);
  ASSERT_EQ(pmd_monitor_wire::decode(bytes.data(), bytes.size(), &decoded), bytes.size());
  EXPECT_EQ(decoded.kind, record.kind);
  EXPECT_EQ(decoded.lock_type, record.lock_type);
  EXPECT_EQ(decoded.client, record.client);
  EXPECT_EQ(decoded.time_us, record.time_us);
  EXPECT_EQ(decoded.count, record.count);
  EXPECT_EQ(decoded.payload, std::vector<guint8>(payload, payload + sizeof(payload)));
}

// ------------------------------------------------------------------------
// The command line

struct ArgumentCase {
  std::vector<std::string> arguments;
  const char *error; // null: accepted
};

// Pairs each command with the ports and options it takes. monitor needs a port manager port,
// status takes that or a serial port but no line settings, and --raw belongs to monitor.
TEST(MonitorArguments, FitOnlyWhereTheyMeanSomething)
{
  const ArgumentCase cases[] = {
      {{"--client", "0", "monitor"}, nullptr},
      {{"--client", "0", "monitor", "--raw"}, nullptr},
      {{"--serial", "0", "status"}, nullptr},
      {{"--client", "2", "status"}, nullptr},
      {{"--serial", "0", "monitor"}, "monitor watches a port of the port manager (--client N)"},
      {{"--dummy", "status"}, "status looks at a serial port (--serial N) or a port of the port manager"},
      {{"--client", "0", "send", "FF", "--raw"}, "--raw does not go with this command"},
      {{"--client", "0", "monitor", "now"}, "monitor takes no words, got \"now\""},
      {{"--client", "0", "--baud", "9600", "status"}, "status only looks; it takes no line settings"},
  };
  for (const ArgumentCase &entry : cases) {
    // Fresh options for each entry, so nothing parsed for one command line can affect the next.
    ptz_port_tool::Options options;
    std::string error;
    bool parsed = ptz_port_tool::parse_arguments(entry.arguments, &options, &error);
    if (entry.error == nullptr) {
      EXPECT_TRUE(parsed) << error;
    } else {
      EXPECT_FALSE(parsed);
      EXPECT_TRUE(contains(error, entry.error)) << error;
    }
  }
}

// ------------------------------------------------------------------------
// The programs

std::string serial_conf(const std::string &device)
{
  // Describes one serial port on the given device, with RS232 as the one mode set to true.
  return "[General]\nSerialPorts=1\n\n[SerialPort0]\nDevice=" + device +
         "\nRS232=true\nRS485_2W=false\nRS485_4W=false\nRS422=false\nRTS_CTS=false\nXONXOFF=false\n"
         "RS485Bias=false\nRS485Termination=false\nRS485RTS_Active_High=false\n";
}

// Runs the built programs against a temporary system tree and a private bus. SetUp writes the
// serial configuration but starts no daemon, because tests differ in the ports they serve, and
// some need to look at the tool with no daemon running.
class PtzPortMonitor : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The tty's path lies inside the temporary tree. The same string goes to the serial
    // configuration, the simulated camera and the daemon's port, so all of them meet on one
    // device.
    link_ = sysroot_.path("/dev/ttyPTZ0");
    sysroot_.write_file(GYRANT_PATH_SERIAL_CONF, serial_conf(link_));
  }

  // Writes the daemon's configuration before starting it, then waits until it reports that it is
  // serving, so that a client started afterwards does not race with the start. A failed ASSERT
  // leaves this helper but not the test that called it.
  void start_daemon(const std::string &port_group)
  {
    sysroot_.write_file(GYRANT_PATH_PORTMANAGERD_CONF, "[Daemon]\nPtzServerEnabled=true\n" + port_group);
    daemon_.start();
    ASSERT_TRUE(daemon_.wait_for_err("ptz-portmanagerd: serving ")) << daemon_.err();
  }

  // Runs ptz-port to its end and returns its output and exit status. It suits commands that finish
  // by themselves; monitor keeps running, so the tests start it as a ChildProcess. The list is
  // taken by value because the program's path is put in front.
  PrivateBus::CommandResult tool(std::vector<std::string> arguments) const
  {
    arguments.insert(arguments.begin(), PTZ_PORT_PATH);
    return bus_.run(arguments, 20000);
  }

  // Members are destroyed in reverse order, so the daemon object goes before the bus and the
  // temporary tree that it was run with.
  gyrant_test::TempSysroot sysroot_;
  PrivateBus bus_;
  std::string link_;
  ChildProcess daemon_{{PMD_DAEMON_PATH, "--verbose"}};
};

TEST_F(PtzPortMonitor, ShowsAQueryAndItsAnswerLiveAndEndsOnCtrlC)
{
  // The camera is made before the daemon starts, since the daemon's port is configured on this
  // link.
  SimulatedCamera camera(link_);
  start_daemon("[Port 0]\nKind=pty\nDevice=" + link_ + "\n");
  ChildProcess monitor({PTZ_PORT_PATH, "--client", "0", "monitor"});
  monitor.start();
  // Waits until the monitor is attached; a query sent earlier could pass before anyone watches.
  // The text also shows that no client holds the lock yet.
  ASSERT_TRUE(monitor.wait_for_out("monitoring P0 kind=pty device=" + link_ + "; the lock is free")) << monitor.err();

  // One query makes the four lines expected below: lock granted, request, answer, lock released.
  // The request's checksum is 01+51 = 52 and the answer's 01+59 = 5A; the answer's data 00 00 is
  // the position 0.00.
  auto queried = tool({"--client", "0", "pelco", "query-pan"});
  ASSERT_EQ(queried.exit_status, 0) << queried.out << queried.err;
  EXPECT_TRUE(monitor.wait_for_out("client 1 lock granted (type 1)")) << monitor.out();
  EXPECT_TRUE(monitor.wait_for_out("client 1 -> FF 01 00 51 00 00 52  camera 1: query-pan, checksum ok"))
      << monitor.out();
  EXPECT_TRUE(monitor.wait_for_out("client 1 <- FF 01 00 59 00 00 5A  camera 1: pan-position 0.00, checksum ok"))
      << monitor.out();
  EXPECT_TRUE(monitor.wait_for_out("client 1 lock released (type 1)")) << monitor.out();

  // An interrupt is the normal way to end a monitor, so it has to give exit status 0 and a closing
  // line.
  EXPECT_EQ(monitor.stop(SIGINT), 0) << monitor.err();
  EXPECT_TRUE(contains(monitor.out(), "monitor: ended\n")) << monitor.out();
  EXPECT_EQ(daemon_.stop(), 0);
}

TEST_F(PtzPortMonitor, RawShowsBytesOnlyAndAStoppedDaemonEndsIt)
{
  start_daemon("[Port 0]\nKind=echo\n");
  ChildProcess monitor({PTZ_PORT_PATH, "--client", "0", "monitor", "--raw"});
  monitor.start();
  ASSERT_TRUE(monitor.wait_for_out("monitoring P0 kind=echo")) << monitor.err();
  auto sent = tool({"--client", "0", "send", "FF", "01", "00", "02", "20", "00", "23", "--read", "7"});
  ASSERT_EQ(sent.exit_status, 0) << sent.out << sent.err;
  EXPECT_TRUE(monitor.wait_for_out("client 1 <- FF 01 00 02 20 00 23")) << monitor.out();
  EXPECT_FALSE(contains(monitor.out(), "checksum")) << monitor.out();

  EXPECT_EQ(daemon_.stop(), 0);
  EXPECT_EQ(monitor.wait_exit(), std::optional<int>(1));
  EXPECT_TRUE(contains(monitor.out(), "the port manager ends this port")) << monitor.out();
  EXPECT_TRUE(contains(monitor.err(), "ptz-port: monitor failed: port manager port 0 ended: ptz-portmanagerd is not "
                                      "running or does not serve port 0"))
      << monitor.err() << monitor.out() << daemon_.err();
}

// A reload that restarts the index ends its monitor connection; the
// monitor says so and follows the index to its new socket.
TEST_F(PtzPortMonitor, FollowsAnIndexThatAReloadRestarts)
{
  start_daemon("[Port 0]\nKind=echo\n");
  ChildProcess monitor({PTZ_PORT_PATH, "--client", "0", "monitor"});
  monitor.start();
  ASSERT_TRUE(monitor.wait_for_out("monitoring P0 kind=echo; the lock is free")) << monitor.err();
  sysroot_.write_file(GYRANT_PATH_PORTMANAGERD_CONF,
                      "[Daemon]\nPtzServerEnabled=true\n[Port 0]\nKind=echo\nGapTime=5\n");
  ASSERT_EQ(kill(daemon_.pid(), SIGHUP), 0);
  EXPECT_TRUE(monitor.wait_for_out("monitor: port manager port 0 was restarted (a reload changed it); following it"))
      << monitor.out() << monitor.err() << daemon_.err();
  EXPECT_TRUE(monitor.wait_for_out("monitoring P0 kind=echo; the lock is free", ChildProcess::kDefaultTimeoutMs, 2))
      << monitor.out();
  // The new index is watched.
  auto sent = tool({"--client", "0", "send", "FF", "01", "00", "02", "20", "00", "23", "--read", "7"});
  ASSERT_EQ(sent.exit_status, 0) << sent.out << sent.err;
  EXPECT_TRUE(monitor.wait_for_out("client 1 <- FF 01 00 02 20 00 23")) << monitor.out();
  EXPECT_EQ(monitor.stop(SIGINT), 0) << monitor.err();
  EXPECT_FALSE(contains(monitor.err(), "failed")) << monitor.err();
  EXPECT_EQ(daemon_.stop(), 0);
}

// Eight monitors watch: status still answers, and the ninth monitor is
// told that the set is full.
TEST_F(PtzPortMonitor, AFullMonitorSetIsNamedAndStatusStillAnswers)
{
  start_daemon("[Port 0]\nKind=echo\n");
  std::vector<std::unique_ptr<ChildProcess>> monitors;
  for (guint i = 0; i < kPmdMonitorMaxWatchers; i++) {
    monitors.push_back(
        std::make_unique<ChildProcess>(std::vector<std::string>{PTZ_PORT_PATH, "--client", "0", "monitor"}));
    monitors.back()->start();
    ASSERT_TRUE(monitors.back()->wait_for_out("monitoring P0 kind=echo")) << i << monitors.back()->err();
  }
  auto status = tool({"--client", "0", "status"});
  EXPECT_EQ(status.exit_status, 0) << status.out << status.err;
  EXPECT_TRUE(contains(status.out, "port manager port 0: P0 kind=echo")) << status.out;
  EXPECT_TRUE(contains(status.out, "monitors:  8 connected, the most it serves")) << status.out;

  auto ninth = tool({"--client", "0", "monitor"});
  EXPECT_EQ(ninth.exit_status, 1) << ninth.out << ninth.err;
  EXPECT_TRUE(contains(ninth.err, "ptz-port: monitor failed: the monitors of port manager port 0 are full: 8 are "
                                  "connected already, the most it serves"))
      << ninth.err;
  for (auto &monitor : monitors)
    EXPECT_EQ(monitor->stop(SIGINT), 0) << monitor->err();
  EXPECT_EQ(daemon_.stop(), 0);
}

// Status of a coax port: its channel and the encoder socket, and whether it
// is open.
TEST_F(PtzPortMonitor, StatusOfACoaxPortShowsItsChannelAndSocket)
{
  start_daemon("[Port 1]\nKind=coax\nCoaxChannel=2\n");
  auto status = tool({"--client", "1", "status"});
  EXPECT_EQ(status.exit_status, 0) << status.out << status.err;
  EXPECT_TRUE(contains(status.out, "port manager port 1: P1 kind=coax channel=2\n")) << status.out;
  EXPECT_TRUE(
      contains(status.out, "device:    the coax device " + sysroot_.path("/run/encoderd/coax.socket") + " is not open"))
      << status.out;
  EXPECT_TRUE(contains(status.out, "line:      no tty behind this port")) << status.out;
  EXPECT_EQ(daemon_.stop(), 0);
}

TEST_F(PtzPortMonitor, StatusShowsTheLineTheStoredSettingsAndTheLock)
{
  if (const std::string lacking = gyrant_test::lacking_rs485_enotty(); !lacking.empty())
    GTEST_SKIP() << lacking;
  SimulatedCamera camera(link_);
  auto configured = tool({"--serial", "0", "--mode", "RS232", "--baud", "19200", "config"});
  ASSERT_EQ(configured.exit_status, 0) << configured.out << configured.err;

  // The line is changed behind the stored settings' back.
  {
    int fd = open(link_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    struct termios attributes {};
    ASSERT_EQ(tcgetattr(fd, &attributes), 0);
    cfsetospeed(&attributes, B2400);
    cfsetispeed(&attributes, B2400);
    attributes.c_cflag |= CSTOPB;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &attributes), 0);
    close(fd);
  }
  auto alone = tool({"--serial", "0", "status"});
  ASSERT_EQ(alone.exit_status, 0) << alone.out << alone.err;
  EXPECT_TRUE(contains(alone.out, "line:      2400 bit/s, 8N2, flow control none, no RS-485 on this tty (" + link_))
      << alone.out;
  EXPECT_TRUE(contains(alone.out, "stored:    mode RS232, 19200 bit/s, data bits 8, parity None, stop bits 1"))
      << alone.out;
  EXPECT_TRUE(contains(alone.out, "lock:      no port manager port serves it")) << alone.out;

  start_daemon("[Port 4]\nKind=serial\nSerialIndex=0\n");
  auto served = tool({"--serial", "0", "status"});
  ASSERT_EQ(served.exit_status, 0) << served.out << served.err;
  EXPECT_TRUE(contains(served.out, "line:      19200 bit/s, 8N1")) << "the daemon set up the line\n" << served.out;
  EXPECT_TRUE(contains(served.out, "lock:      port manager port 4, free, 0 waiting")) << served.out;

  gyrant_test::RawClient holder(4);
  ASSERT_EQ(holder.handshake(), 0);
  ASSERT_EQ(holder.lock(6), 0);
  served = tool({"--serial", "0", "status"});
  EXPECT_TRUE(contains(served.out, "lock:      port manager port 4, held by client 1 (lock type 6), 0 waiting"))
      << served.out;

  auto by_client = tool({"--client", "4", "status"});
  ASSERT_EQ(by_client.exit_status, 0) << by_client.out << by_client.err;
  EXPECT_TRUE(contains(by_client.out, "port manager port 4: P4 kind=serial serial_index=0\n")) << by_client.out;
  EXPECT_TRUE(contains(by_client.out, "device:    the serial device " + link_ + " is open")) << by_client.out;
  EXPECT_TRUE(contains(by_client.out, "stored:    mode RS232, 19200 bit/s")) << by_client.out;
  EXPECT_EQ(daemon_.stop(), 0);
}

// status finds the port that owns a serial line with the daemon's own
// reader: a file the daemon refuses names no port.
TEST_F(PtzPortMonitor, StatusReadsTheDaemonsFileAsTheDaemonDoes)
{
  sysroot_.write_file(GYRANT_PATH_PORTMANAGERD_CONF, "[Port 07]\nKind=serial\nSerialIndex=0\n");
  auto refused = tool({"--serial", "0", "status"});
  EXPECT_EQ(refused.exit_status, 0) << refused.out << refused.err;
  EXPECT_TRUE(contains(refused.out, "lock:      unknown: " + sysroot_.path(GYRANT_PATH_PORTMANAGERD_CONF) +
                                        " cannot be read (the lines on standard error say why)"))
      << refused.out;
  EXPECT_FALSE(contains(refused.out, "port manager port 7")) << refused.out;

  sysroot_.write_file(GYRANT_PATH_PORTMANAGERD_CONF, "[Port 1]\nKind=echo\n\n[Port 6]\nKind=serial\nSerialIndex=0\n");
  auto found = tool({"--serial", "0", "status"});
  EXPECT_TRUE(contains(found.out, "lock:      port manager port 6: ptz-portmanagerd is not running or does not "
                                  "serve port 6"))
      << found.out;
}

// With no daemon, monitor, status and open give one diagnosis.
TEST_F(PtzPortMonitor, WithNothingRunningMonitorStatusAndOpenSayTheSame)
{
  const std::string absent = "ptz-portmanagerd is not running or does not serve port 3 (";
  auto status = tool({"--client", "3", "status"});
  EXPECT_EQ(status.exit_status, 1) << status.out;
  EXPECT_TRUE(contains(status.err, "ptz-port: status failed: " + absent +
                                       sysroot_.path("/run/ptz/portmanagerdmonitor3") + ": No such file or directory)"))
      << status.err;
  auto monitor = tool({"--client", "3", "monitor"});
  EXPECT_EQ(monitor.exit_status, 1) << monitor.out;
  EXPECT_TRUE(contains(monitor.err, "ptz-port: monitor failed: " + absent +
                                        sysroot_.path("/run/ptz/portmanagerdmonitor3") +
                                        ": No such file or directory)"))
      << monitor.err;
  auto open = tool({"--client", "3", "send", "FF"});
  EXPECT_EQ(open.exit_status, 1) << open.out;
  EXPECT_TRUE(contains(open.err, "ptz-port: open failed: port status 3 (failed): " + absent +
                                     sysroot_.path("/run/ptz/portmanagerdsocket3") + ": No such file or directory)"))
      << open.err;
}

} // namespace
