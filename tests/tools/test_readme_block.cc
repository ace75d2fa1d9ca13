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

#include <algorithm>
#include <cstdlib>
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
    EXPECT_TRUE(contains(out, "client 1 -> FF 01 00 51 00 00 52  camera 1: query-pan, checksum ok")) << out;
    EXPECT_TRUE(contains(out, "client 1 lock released (type 1)")) << out;
    EXPECT_TRUE(contains(out, "monitor: ended")) << out;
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

namespace {

// The label table of the README: "| `portmanagerd` | ... |" rows.
std::vector<std::string> readme_labels()
{
  std::ifstream readme(GYRANT_SOURCE_DIR "/README.md");
  std::vector<std::string> labels;
  std::string line;
  bool in_table = false;
  while (std::getline(readme, line)) {
    if (line == "| Label | Part |") {
      in_table = true;
      continue;
    }
    if (in_table && line.rfind("| `", 0) != 0) {
      if (line.rfind("|---", 0) == 0)
        continue;
      break;
    }
    if (in_table) {
      const size_t end = line.find('`', 3);
      labels.push_back(line.substr(3, end - 3));
    }
  }
  return labels;
}

// How many tests ctest lists in the build tree for the label.
int tests_labelled(const std::string &label)
{
  ChildProcess ctest({GYRANT_CTEST_COMMAND, "--test-dir", GYRANT_BUILD_DIR, "-N", "-L", "^" + label + "$"});
  ctest.start();
  if (ctest.wait_exit(60000) != std::optional<int>(0))
    return -1;
  const std::string out = ctest.out();
  const size_t at = out.find("Total Tests: ");
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 13);
}

// Each folder of tests/ with tests is one label, the README's table names
// every one of them, and each label is a folder. (A tree may build no test
// of some folders: a sanitizer tree has no introspection, symbols or
// install tests.)
TEST(ReadmeLabels, EveryTestFolderIsALabelTheTableNames)
{
  const std::vector<std::string> table = readme_labels();
  ASSERT_FALSE(table.empty()) << "no label table in README.md";
  g_autoptr(GDir) tests = g_dir_open(GYRANT_SOURCE_DIR "/tests", 0, nullptr);
  ASSERT_NE(tests, nullptr);
  std::vector<std::string> folders;
  while (const char *name = g_dir_read_name(tests)) {
    const std::string lists = std::string(GYRANT_SOURCE_DIR "/tests/") + name + "/CMakeLists.txt";
    if (std::string(name) != "fixtures" && g_file_test(lists.c_str(), G_FILE_TEST_EXISTS))
      folders.push_back(name);
  }
  for (const std::string &folder : folders) {
    const int count = tests_labelled(folder);
    ASSERT_GE(count, 0) << folder;
    const bool listed = std::find(table.begin(), table.end(), folder) != table.end();
    if (count > 0) {
      EXPECT_TRUE(listed) << folder << ": " << count << " tests and no row in the table";
    }
  }
  for (const std::string &label : table)
    EXPECT_NE(std::find(folders.begin(), folders.end(), label), folders.end()) << label << " is no folder";
}

// A job count that is not one is refused before anything is built.
TEST(ScriptsTest, RefusesAJobCountThatIsNotOne)
{
  for (const char *jobs : {"0", "x", "-2", "3 4"}) {
    // Were the count taken, the build would go to a folder of its own.
    ChildProcess script({"/usr/bin/env", std::string("GYRANT_JOBS=") + jobs,
                         std::string("BUILD_DIR=") + g_get_tmp_dir() + "/gyrant-never-built", "bash",
                         GYRANT_SOURCE_DIR "/scripts/test", "-R", "NoTestIsNamedSo"});
    script.start();
    EXPECT_EQ(script.wait_exit(), std::optional<int>(2)) << jobs;
    EXPECT_NE(
        script.err().find(std::string("scripts/test: GYRANT_JOBS=") + jobs + " is not a number of jobs from 1 up"),
        std::string::npos)
        << script.err();
  }
}

} // namespace
