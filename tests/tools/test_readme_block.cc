// The README's "Running the daemon and ptz-port by hand" block, taken from
// README.md as it is printed and run with bash, as a reader pastes it: in a
// folder of its own whose build/ and data/ are the build tree's and the
// source tree's. It must work every time, and leave nothing behind: no
// sysroot, no process, no bus address in the shell.

#include <gtest/gtest.h>

#include <child_process.h>
#include <deadline.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using gyrant_test::ChildProcess;

constexpr const char *kSection = "## Running the daemon and ptz-port by hand";
constexpr int kRuns = 3;

bool contains(const std::string &text, const std::string &fragment)
{
  return text.find(fragment) != std::string::npos;
}

// The first indented block of the section, its four spaces of indentation
// taken off; empty when the section or its block is missing.
std::string readme_block()
{
  std::ifstream readme(GYRANT_SOURCE_DIR "/README.md");
  std::string line;
  while (std::getline(readme, line) && line != kSection) {
  }
  std::string block;
  bool inside = false;
  while (std::getline(readme, line)) {
    if (line.rfind("## ", 0) == 0)
      break;
    if (line.rfind("    ", 0) == 0) {
      inside = true;
      block += line.substr(4) + "\n";
    } else if (inside && line.empty()) {
      block += "\n";
    } else if (inside) {
      break;
    }
  }
  return block;
}

std::string read_text(const std::string &path)
{
  g_autofree gchar *text = nullptr;
  return g_file_get_contents(path.c_str(), &text, nullptr, nullptr) ? std::string(text) : std::string();
}

// The processes of this user whose environment puts their sysroot below
// folder: what a run of the block started and left running.
std::vector<pid_t> processes_below(const std::string &folder)
{
  std::vector<pid_t> found;
  const std::string wanted = "GYRANT_SYSROOT=" + folder;
  DIR *proc = opendir("/proc");
  if (proc == nullptr)
    return found;
  while (struct dirent *entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(g_ascii_strtoll(entry->d_name, nullptr, 10));
    if (pid <= 0 || pid == getpid())
      continue;
    gchar *environ_text = nullptr;
    gsize length = 0;
    const std::string path = std::string("/proc/") + entry->d_name + "/environ";
    if (!g_file_get_contents(path.c_str(), &environ_text, &length, nullptr))
      continue;
    for (gsize offset = 0; offset < length; offset += strlen(environ_text + offset) + 1)
      if (g_str_has_prefix(environ_text + offset, wanted.c_str())) {
        found.push_back(pid);
        break;
      }
    g_free(environ_text);
  }
  closedir(proc);
  return found;
}

class ReadmeBlock : public ::testing::Test {
protected:
  void SetUp() override
  {
    g_autofree gchar *folder = g_dir_make_tmp("readme-block-XXXXXX", nullptr);
    ASSERT_NE(folder, nullptr);
    folder_ = folder;
    temporary_ = folder_ + "/tmp";
    ASSERT_EQ(g_mkdir(temporary_.c_str(), 0700), 0);
    ASSERT_EQ(symlink(GYRANT_BUILD_DIR, (folder_ + "/build").c_str()), 0);
    ASSERT_EQ(symlink(GYRANT_SOURCE_DIR "/data", (folder_ + "/data").c_str()), 0);
  }

  void TearDown() override
  {
    // Whatever a failed run left behind is ended here.
    for (pid_t pid : processes_below(temporary_))
      kill(pid, SIGKILL);
    g_autofree gchar *command = g_strdup_printf("rm -rf '%s'", folder_.c_str());
    EXPECT_EQ(system(command), 0);
  }

  std::string folder_;
  std::string temporary_; // TMPDIR of the block: its mktemp -d lands here
};

TEST_F(ReadmeBlock, WorksPastedWholeEveryTimeAndLeavesNothingBehind)
{
  const std::string block = readme_block();
  ASSERT_TRUE(contains(block, "export GYRANT_SYSROOT=$(mktemp -d)")) << "the README's block:\n" << block;
  const std::string script = folder_ + "/block.sh";
  // What the shell holds once the block is done, and where it stood.
  ASSERT_TRUE(g_file_set_contents(script.c_str(),
                                  (block + "echo \"after the block: GYRANT_SYSROOT=${GYRANT_SYSROOT-unset} "
                                           "DBUS_SYSTEM_BUS_ADDRESS=${DBUS_SYSTEM_BUS_ADDRESS-unset}\"\n")
                                      .c_str(),
                                  -1, nullptr));

  for (int run = 1; run <= kRuns; run++) {
    SCOPED_TRACE("run " + std::to_string(run));
    // The block's output goes to files: what it leaves running must not
    // hold the pipes of the shell's own output open.
    ChildProcess shell({"/usr/bin/env", "-u", "GYRANT_SYSROOT", "-u", "DBUS_SYSTEM_BUS_ADDRESS", "TMPDIR=" + temporary_,
                        "/bin/sh", "-c", "cd \"$1\" && exec bash -e -o pipefail block.sh >out.txt 2>err.txt </dev/null",
                        "sh", folder_});
    shell.start();
    const std::optional<int> status = shell.wait_exit(60000);
    const std::string out = read_text(folder_ + "/out.txt");
    const std::string err = read_text(folder_ + "/err.txt");
    ASSERT_EQ(status, std::optional<int>(0)) << out << err << shell.err();
    EXPECT_TRUE(contains(out, "answer:  pan position 0x0000 = 0.00 degrees")) << out << err;
    EXPECT_TRUE(contains(out, "config:  the port manager's PTZ server is enabled")) << out;
    EXPECT_TRUE(contains(out, "monitoring P0 kind=pty")) << out;
    EXPECT_TRUE(contains(out, "port manager port 0: P0 kind=pty")) << out;
    EXPECT_FALSE(contains(err, "Failed to enable PTZServer")) << err;
    EXPECT_FALSE(contains(err, "ptz-port: ")) << "the tool said nothing went wrong\n" << err;
    EXPECT_FALSE(contains(err, "failed (")) << "the daemon saw no device fail\n" << err;
    EXPECT_FALSE(contains(err, "connection failed")) << "nor a client\n" << err;
    EXPECT_TRUE(contains(out, "after the block: GYRANT_SYSROOT=unset DBUS_SYSTEM_BUS_ADDRESS=unset")) << out;

    // The sysroot is gone, and so is every process it started; the bus
    // ends on its own once told to.
    g_autoptr(GDir) left = g_dir_open(temporary_.c_str(), 0, nullptr);
    ASSERT_NE(left, nullptr);
    const char *name = g_dir_read_name(left);
    EXPECT_EQ(name, nullptr) << "left in TMPDIR: " << name;
    EXPECT_TRUE(gyrant_test::wait_until([this] { return processes_below(temporary_).empty(); }))
        << processes_below(temporary_).size() << " processes of the block still run";
  }
}

} // namespace
