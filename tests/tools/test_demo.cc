// scripts/demo end to end on the programs of this build: the road of one
// PTZ command, the D-Bus reconfiguration and the same query over the coax,
// remote and I2C ports, with everything it started ended and its temporary
// folder gone afterwards.

#include <gtest/gtest.h>

#include <glib.h>

#include <filesystem>
#include <string>

#include <child_process.h>

namespace {

TEST(Demo, RunsTheRoadOfOneCommandAndCleansUp)
{
  g_autoptr(GError) error = nullptr;
  g_autofree gchar *scratch = g_dir_make_tmp("gyrant-demo-test-XXXXXX", &error);
  ASSERT_NE(scratch, nullptr) << error->message;
  g_setenv("TMPDIR", scratch, TRUE);
  g_setenv("BUILD_DIR", GYRANT_BUILD_DIR, TRUE);

  gyrant_test::ChildProcess demo({std::string(GYRANT_SOURCE_DIR) + "/scripts/demo", "--no-build"});
  demo.start();
  std::optional<int> status = demo.wait_exit(60000);
  if (!status)
    demo.stop();
  ASSERT_EQ(status, 0) << demo.out() << demo.err();

  const std::string out = demo.out();
  for (const char *expected : {
           "write:   7 bytes: FF 01 00 02 20 00 23",
           "ptz-sim: camera 1: pan-right 0x20 -> moved; pan 3.20 tilt 0.00",
           "answer:  pan position 0x0140 = 3.20 degrees",
           "$ stty -F ",
           "    9600\n",
           "    19200\n",
           "BaudRate=19200",
           "ptz-sim: camera 1 stopped: 3 frames, 0 bad",
           "$ ptz-port --coax 1 pelco query-pan\n    port:    coax channel 1",
           "$ ptz-port --remote 2 pelco query-pan\n    port:    remote camera channel 2",
           "$ ptz-port --client 1 pelco query-pan\n",
           "$ ptz-port --client 2 pelco query-pan\n",
           "ptz-sim: i2c controller 0x20 stopped: 1 frames, 0 bad, 1 commands, 1 answers",
           "read:    8 bytes within 1000 ms: FF 01 00 59 00 00 5A 00",
       })
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;

  // The serial step's capture, read back by tshark where it is installed.
  g_autofree gchar *tshark = g_find_program_in_path("tshark");
  if (tshark != nullptr) {
    EXPECT_NE(out.find("$ tshark -X lua_script:ptzmon.lua -r serial-line.pcapng"), std::string::npos) << out;
    EXPECT_NE(out.find("P0 client 2 <- camera 1: pan-position 3.20"), std::string::npos) << out;
  }

  // Coax and remote, directly and through the port manager, and I2C: each
  // query answered by a camera that has not moved.
  size_t still_answers = 0;
  const std::string still = "answer:  pan position 0x0000 = 0.00 degrees";
  for (size_t at = out.find(still); at != std::string::npos; at = out.find(still, at + 1))
    still_answers++;
  EXPECT_EQ(still_answers, 5u) << out;

  // The demo's folder (bus socket, camera link, sysroot) went with it.
  std::error_code ignored;
  EXPECT_TRUE(std::filesystem::is_empty(scratch, ignored)) << "left in " << scratch;
  std::filesystem::remove_all(scratch, ignored);
}

} // namespace
