// The simulated camera over a real pseudo-terminal: ptz-sim runs as a child
// process and the test talks to it through its link, as a serial port does.

#include <gtest/gtest.h>

#include <pelco-d.h>
#include <temp_sysroot.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <fstream>

#include "tools_test_support.h"

namespace {

using tools_test::hex;
using tools_test::hex_of;
using tools_test::Line;
using tools_test::SimulatedCamera;

std::vector<guint8> frame_of(const pelco_d::Message &message)
{
  pelco_d::Frame frame = pelco_d::encode(message);
  return {frame.begin(), frame.end()};
}

std::vector<guint8> command(guint8 address, const char *name, const char *argument = nullptr)
{
  std::string error;
  auto message = pelco_d::build_named(address, name, argument, &error);
  EXPECT_TRUE(message.has_value()) << error;
  return message ? frame_of(*message) : std::vector<guint8>{};
}

std::vector<guint8> position_answer(guint8 address, guint8 answer, guint position)
{
  return frame_of({address, 0, answer, static_cast<guint8>(position >> 8), static_cast<guint8>(position & 0xFF)});
}

class PtzSim : public ::testing::Test {
protected:
  std::string link() const
  {
    return sysroot_.path("/dev/ttyPTZ0");
  }

  // Sends a query and returns the 7 bytes that come back.
  std::vector<guint8> ask(const Line &line, const char *query, guint8 address = 1) const
  {
    line.write_bytes(command(address, query));
    return line.read_bytes(pelco_d::kFrameSize);
  }

  gyrant_test::TempSysroot sysroot_;
};

TEST_F(PtzSim, AnswersPositionQueriesOverItsPty)
{
  SimulatedCamera camera(link());
  g_autofree gchar *target = g_file_read_link(link().c_str(), nullptr);
  ASSERT_NE(target, nullptr);
  EXPECT_TRUE(g_str_has_prefix(target, "/dev/pts/")) << target;

  Line line(link());
  EXPECT_EQ(hex_of(ask(line, "query-pan")), "FF 01 00 59 00 00 5A");
  EXPECT_EQ(hex_of(ask(line, "query-tilt")), "FF 01 00 5B 00 00 5C");
  EXPECT_TRUE(camera.process().wait_for_out("query-pan -> answered FF 01 00 59 00 00 5A; pan 0.00 tilt 0.00"))
      << camera.process().out();
}

TEST_F(PtzSim, MovesBySpeedInTenthsOfADegreePerFrame)
{
  SimulatedCamera camera(link());
  Line line(link());
  line.write_bytes(command(1, "pan-right", "0x20"));
  line.write_bytes(command(1, "pan-right", "0x20"));
  line.write_bytes(command(1, "pan-left", "0x05"));
  line.write_bytes(command(1, "tilt-up", "0x10"));
  line.write_bytes(command(1, "stop"));
  // 2 x 3.20 - 0.50 degrees; 1.60 degrees.
  EXPECT_EQ(hex_of(ask(line, "query-pan")), "FF 01 00 59 02 4E AA");
  EXPECT_EQ(hex_of(ask(line, "query-tilt")), "FF 01 00 5B 00 A0 FC");
  EXPECT_TRUE(camera.process().wait_for_out("pan-right 0x20 -> moved; pan 3.20 tilt 0.00"));
  EXPECT_TRUE(camera.process().wait_for_out("stop -> stopped; pan 5.90 tilt 1.60"));
}

TEST_F(PtzSim, AxesWrapRoundAndTurboIsOneStepAboveTheTopSpeed)
{
  SimulatedCamera camera(link());
  Line line(link());
  line.write_bytes(command(1, "pan-left", "1"));
  EXPECT_EQ(ask(line, "query-pan"), position_answer(1, pelco_d::kPanPositionAnswer, 35990));
  line.write_bytes(command(1, "pan-right", "turbo"));
  EXPECT_EQ(ask(line, "query-pan"), position_answer(1, pelco_d::kPanPositionAnswer, 630));
  line.write_bytes(command(1, "tilt-down", "0x3F"));
  EXPECT_EQ(ask(line, "query-tilt"), position_answer(1, pelco_d::kTiltPositionAnswer, 36000 - 630));
}

TEST_F(PtzSim, KeepsPresetsAndAbsolutePositions)
{
  SimulatedCamera camera(link());
  Line line(link());
  line.write_bytes(command(1, "set-pan", "100"));
  line.write_bytes(command(1, "set-tilt", "20.5"));
  line.write_bytes(command(1, "set-preset", "5"));
  line.write_bytes(command(1, "set-pan", "0"));
  line.write_bytes(command(1, "set-tilt", "0"));
  line.write_bytes(command(1, "goto-preset", "5"));
  EXPECT_EQ(ask(line, "query-pan"), position_answer(1, pelco_d::kPanPositionAnswer, 10000));
  EXPECT_EQ(ask(line, "query-tilt"), position_answer(1, pelco_d::kTiltPositionAnswer, 2050));

  line.write_bytes(command(1, "clear-preset", "5"));
  line.write_bytes(command(1, "set-pan", "1"));
  line.write_bytes(command(1, "goto-preset", "5"));
  EXPECT_EQ(ask(line, "query-pan"), position_answer(1, pelco_d::kPanPositionAnswer, 100));
  EXPECT_TRUE(camera.process().wait_for_out("goto-preset 5 -> preset 5 is not set; not moved"));

  // A position of a full circle or more is no position.
  line.write_bytes(frame_of({1, 0, pelco_d::kSetPanPosition, 0x8C, 0xA0}));
  EXPECT_EQ(ask(line, "query-pan"), position_answer(1, pelco_d::kPanPositionAnswer, 100));
}

TEST_F(PtzSim, IgnoresAndCountsBadFramesAndFramesForOtherCameras)
{
  SimulatedCamera camera(link());
  Line line(link());
  line.write_bytes(hex("FF 01 00 51 00 00 53")); // query-pan, wrong checksum
  line.write_bytes(hex("00 12 34"));             // no sync byte
  line.write_bytes(command(2, "query-pan"));     // another camera
  line.write_bytes(hex("FF 00 00 51 00 00 51")); // address 0
  line.write_bytes(command(1, "query-tilt"));
  // The first answer on the line is the one to the only good query for us.
  EXPECT_EQ(hex_of(line.read_bytes(pelco_d::kFrameSize)), "FF 01 00 5B 00 00 5C");
  EXPECT_EQ(hex_of(ask(line, "query-pan")), "FF 01 00 59 00 00 5A");

  const auto &process = camera.process();
  EXPECT_TRUE(process.wait_for_err("ignored FF 01 00 51 00 00 53 (bad checksum); 1 bad so far")) << process.err();
  EXPECT_TRUE(process.wait_for_err("ignored 00 12 34 (no sync byte 0xFF); 2 bad so far")) << process.err();
  EXPECT_TRUE(process.wait_for_err("(address 0); 3 bad so far")) << process.err();
  EXPECT_TRUE(process.wait_for_out("frame for camera 2 ignored")) << process.out();
  EXPECT_EQ(camera.stop(), 0);
  EXPECT_NE(camera.process().out().find("ptz-sim: camera 1 stopped: 2 frames, 3 bad, 0 answers dropped"),
            std::string::npos)
      << camera.process().out();
}

TEST_F(PtzSim, AnswersWithItsOwnAddress)
{
  SimulatedCamera camera(link(), 7);
  Line line(link());
  line.write_bytes(command(1, "query-pan"));
  EXPECT_EQ(hex_of(ask(line, "query-pan", 7)), "FF 07 00 59 00 00 60");
}

class PtzSimStop : public PtzSim, public ::testing::WithParamInterface<int> {};

TEST_P(PtzSimStop, EndsCleanlyAndRemovesItsLink)
{
  SimulatedCamera camera(link());
  struct stat status;
  ASSERT_EQ(lstat(link().c_str(), &status), 0);
  EXPECT_EQ(camera.stop(GetParam()), 0);
  EXPECT_NE(lstat(link().c_str(), &status), 0) << "the link is gone";
  EXPECT_NE(camera.process().out().find("ptz-sim: camera 1 stopped: 0 frames, 0 bad"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, PtzSimStop, ::testing::Values(SIGTERM, SIGINT));

TEST_F(PtzSim, ReplacesAStaleLinkButNeverAFile)
{
  ASSERT_EQ(symlink("/dev/pts/nonexistent", link().c_str()), 0);
  {
    SimulatedCamera camera(link());
    g_autofree gchar *target = g_file_read_link(link().c_str(), nullptr);
    ASSERT_NE(target, nullptr);
    EXPECT_STRNE(target, "/dev/pts/nonexistent");
    Line line(link());
    EXPECT_EQ(hex_of(ask(line, "query-pan")), "FF 01 00 59 00 00 5A");
  }

  sysroot_.write_file("/dev/ttyPTZ0", "not a device\n");
  gyrant_test::ChildProcess process({PTZ_SIM_PATH, "camera", "--link", link()});
  process.start();
  EXPECT_EQ(process.wait_exit(), 1);
  EXPECT_NE(process.err().find("exists and is not a symbolic link"), std::string::npos) << process.err();
  EXPECT_EQ(sysroot_.read_file("/dev/ttyPTZ0"), "not a device\n");
}

TEST(PtzSimUsage, RefusesWhatItDoesNotKnowWithStatus2)
{
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"printer"},
      {"camera"},
      {"camera", "--link"},
      {"camera", "--link", "/tmp/x", "--address", "0"},
      {"camera", "--link", "/tmp/x", "--address", "256"},
      {"camera", "--link", "/tmp/x", "--address", "1x"},
      {"camera", "--link", "/tmp/x", "--speed", "9"},
      {"camera", "--link", "/tmp/x", "--link", "/tmp/y"},
  };
  for (const auto &arguments : cases) {
    std::vector<std::string> argv = {PTZ_SIM_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    gyrant_test::ChildProcess process(argv);
    process.start();
    std::string shown;
    for (const auto &argument : arguments)
      shown += argument + " ";
    EXPECT_EQ(process.wait_exit(), 2) << shown;
    EXPECT_NE(process.err().find("usage: ptz-sim camera --link PATH"), std::string::npos) << shown << process.err();
  }
}

} // namespace
