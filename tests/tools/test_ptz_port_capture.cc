// ptz-port monitor --capture: the pcapng file as an analyser reads it. The
// files are read by tshark with the dissector the project ships
// (data/wireshark/ptzmon.lua), both as the writer makes them from known
// records and as the monitor writes them from the real daemon.

#include <gtest/gtest.h>

#include <child_process.h>
#include <private_bus.h>
#include <temp_sysroot.h>

#include <gyrant-sysroot.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ptz-port-capture.h"
#include "tools_test_support.h"

namespace {

using gyrant_test::ChildProcess;
using gyrant_test::PrivateBus;
using ptz_port_tool::CaptureWriter;
using tools_test::SimulatedCamera;

bool contains(const std::string &text, const std::string &fragment)
{
  return text.find(fragment) != std::string::npos;
}

std::string tshark_path()
{
  g_autofree gchar *path = g_find_program_in_path("tshark");
  return path != nullptr ? path : "";
}

struct TsharkRun {
  int exit_status = -1;
  std::vector<std::string> rows; // one per packet, the fields joined by '|'
  std::string err;
};

// tshark over file with the shipped dissector, printing fields.
TsharkRun tshark(const std::string &file, const std::vector<std::string> &fields)
{
  std::vector<std::string> argv = {tshark_path(), "-n",          "-X", "lua_script:" PTZMON_LUA_PATH,
                                   "-r",          file,          "-T", "fields",
                                   "-E",          "separator=|", "-E", "occurrence=a",
                                   "-E",          "aggregator=,"};
  for (const std::string &field : fields) {
    argv.push_back("-e");
    argv.push_back(field);
  }
  ChildProcess child(argv);
  child.start();
  TsharkRun run;
  std::optional<int> status = child.wait_exit(30000);
  run.exit_status = status.value_or(-1);
  std::istringstream out(child.out());
  for (std::string line; std::getline(out, line);)
    run.rows.push_back(line);
  for (const std::string &line : child.err_lines())
    if (!contains(line, "Running as user \"root\""))
      run.err += line + "\n";
  return run;
}

PmdMonitorRecord record(PmdMonitorKind kind, guint32 client, const std::string &hex_bytes, gint64 time_us)
{
  PmdMonitorRecord made;
  made.kind = kind;
  made.client = client;
  made.lock_type = 1;
  made.time_us = time_us;
  if (kind == PmdMonitorKind::Hello)
    made.payload.assign(hex_bytes.begin(), hex_bytes.end());
  else
    made.payload = tools_test::hex(hex_bytes);
  return made;
}

class CaptureFile : public ::testing::Test {
protected:
  void SetUp() override
  {
    if (tshark_path().empty())
      GTEST_SKIP() << "tshark is not installed (Debian package tshark)";
    file_ = sysroot_.root() + "/capture.pcapng";
  }

  void write(const std::vector<PmdMonitorRecord> &records, gint index = 3)
  {
    std::string error;
    std::unique_ptr<CaptureWriter> writer = CaptureWriter::open(file_, &error);
    ASSERT_TRUE(writer) << error;
    for (const PmdMonitorRecord &each : records)
      ASSERT_TRUE(writer->write(index, each)) << writer->error();
  }

  gyrant_test::TempSysroot sysroot_;
  std::string file_;
};

constexpr gint64 kStart = 1700000000000000;

TEST_F(CaptureFile, EveryRecordDecodesToItsFields)
{
  PmdMonitorRecord lost = record(PmdMonitorKind::Lost, 0, "00 00 00 09", kStart + 90);
  lost.count = 700;
  write({
      record(PmdMonitorKind::Hello, 0, "P3 kind=pty device=/dev/ttyPTZ0", kStart),
      record(PmdMonitorKind::LockGranted, 1, "", kStart + 10),
      record(PmdMonitorKind::ToDevice, 1, "FF 01 00 51 00 00 52", kStart + 20),
      // An answer that came in two reads.
      record(PmdMonitorKind::FromDevice, 1, "FF 01 00", kStart + 30),
      record(PmdMonitorKind::FromDevice, 1, "59 12 34 A0", kStart + 40),
      record(PmdMonitorKind::ToDevice, 1, "FF 01 00 02 20 00 24", kStart + 50),
      record(PmdMonitorKind::FromDevice, 1, "41 42", kStart + 60),
      record(PmdMonitorKind::LockReleased, 1, "", kStart + 70),
      record(PmdMonitorKind::Dropped, 2, "FF 01 00 00 00 00 01", kStart + 80),
      lost,
      record(PmdMonitorKind::Unclaimed, 3, "FF 01 00 59 00 00 5A", kStart + 100),
  });
  TsharkRun run = tshark(file_, {"frame.interface_name", "frame.time_epoch", "frame.p2p_dir", "ptzmon.index",
                                 "ptzmon.kind", "ptzmon.client", "ptzmon.lock_type", "ptzmon.count", "pelcod.address",
                                 "pelcod.command", "pelcod.data", "pelcod.checksum", "_ws.col.Info"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_FALSE(contains(run.err, "Lua")) << run.err;
  const std::vector<std::string> expected = {
      "P3 pty|1700000000.000000000||3|1|0|1|0|||||P3 monitoring P3 kind=pty device=/dev/ttyPTZ0; the lock is free, 0 "
      "waiting",
      "P3 pty|1700000000.000010000||3|4|1|1|0|||||P3 client 1 lock granted (type 1)",
      "P3 pty|1700000000.000020000|0|3|2|1|1|0|1|0x0051|0x0000|0x52|P3 client 1 -> camera 1: query-pan",
      "P3 pty|1700000000.000030000|1|3|3|1|1|0|||||P3 client 1 <- frame continues",
      "P3 pty|1700000000.000040000|1|3|3|1|1|0|1|0x0059|0x1234|0xa0|P3 client 1 <- camera 1: pan-position 46.60",
      "P3 pty|1700000000.000050000|0|3|2|1|1|0|1|0x0002|0x2000|0x24|P3 client 1 -> camera 1: pan-right 0x20 [BAD "
      "CHECKSUM]",
      "P3 pty|1700000000.000060000|1|3|3|1|1|0|||||P3 client 1 <- 2 bytes not Pelco-D",
      "P3 pty|1700000000.000070000||3|5|1|1|0|||||P3 client 1 lock released (type 1)",
      "P3 pty|1700000000.000080000|0|3|7|2|1|0|1|0x0000|0x0000|0x01|P3 client 2 -> camera 1: stop DROPPED: the "
      "device is not open",
      "P3 pty|1700000000.000090000||3|6|0|1|700|||||P3 LOST 700 bytes in 9 records: the monitor did not keep up",
      "P3 pty|1700000000.000100000|1|3|8|3|1|0|1|0x0059|0x0000|0x5a|P3 client 3 <- camera 1: pan-position 0.00 "
      "UNCLAIMED: no client to give them to",
  };
  EXPECT_EQ(run.rows, expected);

  TsharkRun experts = tshark(file_, {"_ws.expert.message"});
  ASSERT_EQ(experts.rows.size(), expected.size()) << experts.err;
  EXPECT_TRUE(contains(experts.rows[5], "Bad checksum 0x24, should be 0x23")) << experts.rows[5];
  EXPECT_TRUE(contains(experts.rows[6], "not a Pelco-D frame")) << experts.rows[6];
  EXPECT_TRUE(contains(experts.rows[8], "the device was not open")) << experts.rows[8];
  EXPECT_TRUE(contains(experts.rows[9], "LOST 700 bytes in 9 records")) << experts.rows[9];
  EXPECT_TRUE(contains(experts.rows[10], "no client could be given")) << experts.rows[10];
  EXPECT_EQ(experts.rows[2], "") << "a good frame carries no expert info";
}

TEST_F(CaptureFile, AFrameStartIsNotJoinedToAnotherClientsBytes)
{
  write({
      record(PmdMonitorKind::Hello, 0, "P0 kind=echo", kStart),
      record(PmdMonitorKind::ToDevice, 1, "FF 01 00", kStart + 10),
      record(PmdMonitorKind::ToDevice, 2, "59 12 34 A0", kStart + 20),
      record(PmdMonitorKind::ToDevice, 2, "FF 01 00 00 00 00 01", kStart + 30),
  });
  TsharkRun run = tshark(file_, {"pelcod.command", "_ws.col.Info"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  ASSERT_EQ(run.rows.size(), 4u) << run.err;
  EXPECT_EQ(run.rows[2], "|P3 client 2 -> 4 bytes not Pelco-D");
  EXPECT_EQ(run.rows[3], "0x0000|P3 client 2 -> camera 1: stop");
}

TEST_F(CaptureFile, AFrameThatLostBytesIsShownAsBytesAndTheNextDecodes)
{
  write({
      record(PmdMonitorKind::Hello, 0, "P3 kind=pty", kStart),
      record(PmdMonitorKind::FromDevice, 1, "FF 01 00 59 00 5A FF 01 00 59 00 00 5A", kStart + 10),
      record(PmdMonitorKind::ToDevice, 1, "FF 01 00 02 FF 00 02", kStart + 20),
  });
  TsharkRun run = tshark(file_, {"pelcod.command", "_ws.col.Info"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  ASSERT_EQ(run.rows.size(), 3u) << run.err;
  EXPECT_EQ(run.rows[1], "0x0059|P3 client 1 <- 6 bytes not Pelco-D (a broken frame); camera 1: pan-position 0.00");
  EXPECT_EQ(run.rows[2], "0x0002|P3 client 1 -> camera 1: pan-right 0xFF") << "a turbo speed is no sync byte";
}

TEST_F(CaptureFile, ACutOffFileGivesTheWholePacketsAndTsharksOwnMessage)
{
  write({
      record(PmdMonitorKind::Hello, 0, "P3 kind=pty", kStart),
      record(PmdMonitorKind::ToDevice, 1, "FF 01 00 51 00 00 52", kStart + 10),
      record(PmdMonitorKind::FromDevice, 1, "FF 01 00 59 00 00 5A", kStart + 20),
  });
  struct stat status {};
  ASSERT_EQ(stat(file_.c_str(), &status), 0);
  ASSERT_EQ(truncate(file_.c_str(), status.st_size - 10), 0);

  TsharkRun run = tshark(file_, {"pelcod.command"});
  EXPECT_NE(run.exit_status, 0);
  EXPECT_TRUE(contains(run.err, "cut short in the middle of a packet")) << run.err;
  EXPECT_FALSE(contains(run.err, "Lua")) << run.err;
  EXPECT_EQ(run.rows, (std::vector<std::string>{"", "0x0051"}));
}

TEST_F(CaptureFile, AFileThatCannotBeCreatedIsNamed)
{
  std::string error;
  EXPECT_FALSE(CaptureWriter::open(sysroot_.root() + "/no/such/folder/c.pcapng", &error));
  EXPECT_TRUE(contains(error, "cannot create " + sysroot_.root() + "/no/such/folder/c.pcapng: No such file")) << error;
}

// ------------------------------------------------------------------------
// The monitor writing through the real daemon

class CaptureMonitor : public CaptureFile {
protected:
  void start_daemon(const std::string &port_group)
  {
    sysroot_.write_file(GYRANT_PATH_PORTMANAGERD_CONF, "[Daemon]\nPtzServerEnabled=true\n" + port_group);
    daemon_.start();
    ASSERT_TRUE(daemon_.wait_for_err("ptz-portmanagerd: serving ")) << daemon_.err();
  }

  PrivateBus::CommandResult tool(std::vector<std::string> arguments) const
  {
    arguments.insert(arguments.begin(), PTZ_PORT_PATH);
    return bus_.run(arguments, 20000);
  }

  PrivateBus bus_;
  ChildProcess daemon_{{PMD_DAEMON_PATH, "--verbose"}};
};

TEST_F(CaptureMonitor, AQueryAndItsAnswerThroughTheDaemonAndACleanEndOnSigterm)
{
  std::string link = sysroot_.path("/dev/ttyPTZ0");
  SimulatedCamera camera(link);
  start_daemon("[Port 0]\nKind=pty\nDevice=" + link + "\n");
  ChildProcess monitor({PTZ_PORT_PATH, "--client", "0", "monitor", "--capture", file_});
  monitor.start();
  ASSERT_TRUE(monitor.wait_for_out("monitoring P0 kind=pty")) << monitor.err();
  auto queried = tool({"--client", "0", "pelco", "query-pan"});
  ASSERT_EQ(queried.exit_status, 0) << queried.out << queried.err;
  ASSERT_TRUE(monitor.wait_for_out("client 1 lock released (type 1)")) << monitor.out();
  EXPECT_EQ(monitor.stop(SIGTERM), 0) << monitor.err();

  TsharkRun run = tshark(file_, {"frame.interface_name", "ptzmon.kind", "frame.p2p_dir", "pelcod.command"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // The camera answers at the line's pace, so its answer comes in as many
  // records as the daemon made reads; the last one completes the frame.
  std::vector<std::string> rows;
  for (const std::string &row : run.rows)
    if (row != "P0 pty|3|1|")
      rows.push_back(row);
  EXPECT_EQ(rows, (std::vector<std::string>{"P0 pty|1||", "P0 pty|4||", "P0 pty|2|0|0x0051", "P0 pty|3|1|0x0059",
                                            "P0 pty|5||"}))
      << run.err;
  EXPECT_EQ(daemon_.stop(), 0);
}

TEST_F(CaptureMonitor, AfterALostByteTheNextFrameDecodesAgain)
{
  // Seed 17 loses the fifth byte of the camera's first answer and nothing
  // of the second.
  std::string link = sysroot_.path("/dev/ttyPTZ0");
  ChildProcess camera({PTZ_SIM_PATH, "camera", "--link", link, "--full-speed", "--drop", "10", "--seed", "17"});
  camera.start();
  ASSERT_TRUE(camera.wait_for_out("ptz-sim: camera 1 on ")) << camera.err();
  start_daemon("[Port 0]\nKind=pty\nDevice=" + link + "\n");
  ChildProcess monitor({PTZ_PORT_PATH, "--client", "0", "monitor", "--capture", file_});
  monitor.start();
  ASSERT_TRUE(monitor.wait_for_out("monitoring P0 kind=pty")) << monitor.err();
  auto sent = tool({"--client", "0", "send", "FF010051000052", "FF010053000054", "--read", "13"});
  ASSERT_EQ(sent.exit_status, 0) << sent.out << sent.err;
  EXPECT_TRUE(contains(sent.out, "FF 01 00 59 00 5A FF 01 00 5B 00 00 5C")) << sent.out;
  ASSERT_TRUE(monitor.wait_for_out("lock released")) << monitor.out();
  EXPECT_EQ(monitor.stop(SIGINT), 0);
  EXPECT_TRUE(contains(monitor.out(), "client 1 <- FF 01 00 59 00 5A  not Pelco-D (a broken frame)\n"))
      << monitor.out();
  EXPECT_TRUE(contains(monitor.out(), "client 1 <- FF 01 00 5B 00 00 5C  camera 1: tilt-position 0.00, checksum ok"))
      << monitor.out();

  TsharkRun run = tshark(file_, {"_ws.col.Info"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  std::string infos;
  for (const std::string &row : run.rows)
    infos += row + "\n";
  EXPECT_TRUE(contains(infos, "6 bytes not Pelco-D (a broken frame)")) << infos;
  EXPECT_TRUE(contains(infos, "camera 1: tilt-position 0.00")) << infos;
  EXPECT_EQ(daemon_.stop(), 0);
}

TEST_F(CaptureMonitor, AMonitorThatFellBehindWritesTheLossAndStandardOutputTakesTheCapture)
{
  start_daemon("[Port 0]\nKind=echo\n");
  // The capture on standard output (here a file), the lines on standard
  // error.
  ChildProcess monitor(
      {"/bin/sh", "-c", std::string("exec ") + PTZ_PORT_PATH + " --client 0 monitor --capture - > '" + file_ + "'"});
  monitor.start();
  ASSERT_TRUE(monitor.wait_for_err("monitoring P0 kind=echo")) << monitor.err();
  // Stopped, the monitor reads nothing: its socket and then its queue in
  // the daemon fill, and the daemon counts what no longer fits.
  ASSERT_EQ(kill(monitor.pid(), SIGSTOP), 0);
  std::string chunk;
  for (int i = 0; i < 4096; i++)
    chunk += "41";
  std::vector<std::string> send = {"--client", "0", "send"};
  for (int round = 0; round < 128; round++)
    send.push_back(chunk);
  auto sent = tool(send);
  ASSERT_EQ(sent.exit_status, 0) << sent.err.substr(0, 200);
  ASSERT_EQ(kill(monitor.pid(), SIGCONT), 0);
  ASSERT_TRUE(monitor.wait_for_err(" LOST ")) << monitor.err();
  EXPECT_EQ(monitor.stop(SIGINT), 0) << monitor.err();

  TsharkRun run = tshark(file_, {"ptzmon.kind", "_ws.expert.message"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  bool lost_seen = false;
  for (const std::string &row : run.rows)
    lost_seen = lost_seen || (row.rfind("6|", 0) == 0 && contains(row, "LOST "));
  EXPECT_TRUE(lost_seen) << "no loss record among " << run.rows.size() << " packets";
  EXPECT_EQ(daemon_.stop(), 0);
}

} // namespace
