// scripts/demo end to end on the programs of this build: the road of one
// PTZ command and the D-Bus reconfiguration, with everything it started
// ended and its temporary folder gone afterwards.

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
       })
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;

  // The demo's folder (bus socket, camera link, sysroot) went with it.
  std::error_code ignored;
  EXPECT_TRUE(std::filesystem::is_empty(scratch, ignored)) << "left in " << scratch;
  std::filesystem::remove_all(scratch, ignored);
}

} // namespace
