// The sysfs backend of libugpio against a GPIO class tree made of plain files
// under a temporary sysroot: the exact bytes it writes, the reuse of a line
// that is already exported, and every failed step.

#include <ugpio/ugpio.h>

#include "case_name.h"
#include "deadline.h"
#include "descriptor_count.h"
#include "temp_sysroot.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <ostream>
#include <utility>
#include <string>

using gyrant_test::TempSysroot;
using gyrant_test::wait_until;

namespace {

constexpr char kClass[] = "/sys/class/gpio";
constexpr unsigned int kBothEdges = UGPIO_FLAG_INPUT | UGPIO_FLAG_EDGE_BOTH;

class UgpioSysfs : public ::testing::Test {
protected:
  void SetUp() override
  {
    // Both files start empty, so a test can read back exactly what the library wrote, and an empty
    // file afterwards proves that it wrote nothing there.
    root_.write_file(std::string(kClass) + "/export", "");
    root_.write_file(std::string(kClass) + "/unexport", "");
  }

  // Builds system paths, which root_ then maps into the temporary tree: line(17) gives
  // /sys/class/gpio/gpio17 and line(17, "edge") gives /sys/class/gpio/gpio17/edge.
  static std::string line(unsigned int number, const std::string &attribute = "")
  {
    std::string path = std::string(kClass) + "/gpio" + std::to_string(number);
    return attribute.empty() ? path : path + "/" + attribute;
  }

  // What the kernel makes on export. The direction comes last, atomically,
  // because the library waits for it after an export.
  void make_line(unsigned int number, const std::string &value = "0\n")
  {
    root_.write_file(line(number, "value"), value);
    // The seeded texts end in a newline while the library writes its words without one, so
    // "none\n" means untouched and "none" means written.
    root_.write_file(line(number, "edge"), "none\n");
    root_.write_file(line(number, "direction"), "out\n");
  }

  void replace_with_link(const std::string &system_path, const std::string &target)
  {
    // The old file has to go first, since create_symlink fails on a path that exists. The target
    // is used as given, so /dev/full is the real device outside the sysroot.
    std::filesystem::remove(root_.path(system_path));
    std::filesystem::create_symlink(target, root_.path(system_path));
  }

  std::string read(const std::string &system_path) const
  {
    return root_.read_file(system_path);
  }

  TempSysroot root_;
};

TEST_F(UgpioSysfs, ExportsSetsUpAndUnexportsALineThatWasNotExported)
{
  // The request blocks until the direction file appears, so it runs on its own thread while this
  // one plays the kernel. Called directly here, it would time out before make_line was reached.
  auto request = std::async(std::launch::async, [] { return ugpio_request_one(17, kBothEdges, "17"); });
  // Play the kernel: the line's folder appears once its number is exported.
  ASSERT_TRUE(wait_until([&] { return read(std::string(kClass) + "/export") == "17"; }, 5000));
  make_line(17, "1\n");
  ugpio_t *gpio = request.get();
  ASSERT_NE(gpio, nullptr);

  EXPECT_EQ(read(line(17, "direction")), "in");
  EXPECT_EQ(read(line(17, "edge")), "both");
  // A request only sets the line up. There is no descriptor until ugpio_full_open.
  EXPECT_EQ(ugpio_fd(gpio), -1);

  ASSERT_EQ(ugpio_full_open(gpio), 0);
  EXPECT_GE(ugpio_fd(gpio), 0);
  EXPECT_EQ(ugpio_get_value(gpio), 1);
  // Every read starts at offset 0 again.
  root_.write_file(line(17, "value"), "0\n");
  // Reopening makes the next read independent of whether the rewrite kept the inode that the old
  // descriptor refers to.
  ugpio_close(gpio);
  ASSERT_EQ(ugpio_full_open(gpio), 0);
  EXPECT_EQ(ugpio_get_value(gpio), 0);
  EXPECT_EQ(ugpio_get_value(gpio), 0);

  // Closing leaves the line exported; it is the free that gives back a line this handle exported.
  EXPECT_EQ(read(std::string(kClass) + "/unexport"), "");
  ugpio_free(gpio);
  EXPECT_EQ(read(std::string(kClass) + "/unexport"), "17");
}

TEST_F(UgpioSysfs, ReadsTheLevelFromTheStartOfTheSameDescriptor)
{
  make_line(4, "1\n");
  ugpio_t *gpio = ugpio_request_one(4, kBothEdges, nullptr);
  ASSERT_NE(gpio, nullptr);
  ASSERT_EQ(ugpio_full_open(gpio), 0);
  EXPECT_EQ(ugpio_get_value(gpio), 1);
  // The first read leaves the offset past the level. A second read that did not go back to the
  // start would meet the end of the file.
  EXPECT_EQ(ugpio_get_value(gpio), 1);
  // The file keeps its inode, so the open descriptor sees the new level.
  {
    // Mode "r+" neither truncates nor replaces the file, and "0\n" is as long as the "1\n" it
    // overwrites, so nothing of the old level stays behind.
    FILE *value = fopen(root_.path(line(4, "value")).c_str(), "r+");
    ASSERT_NE(value, nullptr);
    fputs("0\n", value);
    fclose(value);
  }
  EXPECT_EQ(ugpio_get_value(gpio), 0);
  ugpio_free(gpio);
}

TEST_F(UgpioSysfs, FullOpenOnAnOpenLineKeepsItsDescriptorAndOpensNothing)
{
  make_line(8, "1\n");
  ugpio_t *gpio = ugpio_request_one(8, kBothEdges, nullptr);
  ASSERT_NE(gpio, nullptr);
  ASSERT_EQ(ugpio_full_open(gpio), 0);
  const int fd = ugpio_fd(gpio);
  const size_t before = gyrant_test::open_descriptor_count();
  EXPECT_EQ(ugpio_full_open(gpio), 0);
  EXPECT_EQ(ugpio_fd(gpio), fd);
  EXPECT_EQ(gyrant_test::open_descriptor_count(), before);
  EXPECT_EQ(ugpio_get_value(gpio), 1);
  ugpio_free(gpio);
  EXPECT_EQ(gyrant_test::open_descriptor_count(), before - 1);
}

// Simulated lines are another library's: a simulation socket for the line
// does not turn libugpio away from sysfs.
TEST_F(UgpioSysfs, ALineWithASimulationSocketIsStillTheKernels)
{
  make_line(9, "1\n");
  root_.make_dir("/run/ugpio");
  int owner = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(owner, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string path = root_.path("/run/ugpio/gpio9");
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(owner, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(listen(owner, 1), 0);

  ugpio_t *gpio = ugpio_request_one(9, kBothEdges, "9");
  ASSERT_NE(gpio, nullptr);
  EXPECT_EQ(read(line(9, "edge")), "both");
  ASSERT_EQ(ugpio_full_open(gpio), 0);
  EXPECT_EQ(ugpio_get_value(gpio), 1);
  EXPECT_LT(accept(owner, nullptr, nullptr), 0) << "libugpio connected to the simulation socket";
  ugpio_free(gpio);
  close(owner);
}

TEST_F(UgpioSysfs, ReusesAnExportedLineAndLeavesItExported)
{
  // The line exists before the request, so the library takes it as already exported. It must then
  // write to neither export nor unexport, because some other user may still hold the line.
  make_line(5);
  ugpio_t *gpio = ugpio_request_one(5, kBothEdges, "5");
  ASSERT_NE(gpio, nullptr);
  EXPECT_EQ(read(std::string(kClass) + "/export"), "");
  EXPECT_EQ(read(line(5, "direction")), "in");
  EXPECT_EQ(read(line(5, "edge")), "both");
  ASSERT_EQ(ugpio_full_open(gpio), 0);
  ugpio_free(gpio);
  EXPECT_EQ(read(std::string(kClass) + "/unexport"), "");
}

// One set of request flags with the exact contents expected in the two attribute files, including
// the newline where the library must leave the seeded text alone.
struct FlagCase {
  unsigned int flags;
  const char *direction;
  const char *edge; // what edge holds afterwards
};

void PrintTo(const FlagCase &value, std::ostream *out)
{
  *out << "flags " << value.flags;
}

// Deriving from UgpioSysfs gives each parameter its own fresh tree, so no case sees what an
// earlier one wrote.
class UgpioSysfsFlags : public UgpioSysfs, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(UgpioSysfsFlags, WritesDirectionAndEdgeFromTheFlags)
{
  make_line(8);
  ugpio_t *gpio = ugpio_request_one(8, GetParam().flags, "8");
  ASSERT_NE(gpio, nullptr);
  EXPECT_EQ(read(line(8, "direction")), GetParam().direction);
  EXPECT_EQ(read(line(8, "edge")), GetParam().edge);
  ugpio_free(gpio);
}

INSTANTIATE_TEST_SUITE_P(Flags, UgpioSysfsFlags,
                         ::testing::Values(FlagCase{UGPIO_FLAG_INPUT, "in", "none"},
                                           FlagCase{UGPIO_FLAG_INPUT | UGPIO_FLAG_EDGE_RISING, "in", "rising"},
                                           FlagCase{UGPIO_FLAG_INPUT | UGPIO_FLAG_EDGE_FALLING, "in", "falling"},
                                           FlagCase{13, "in", "both"},
                                           // An output has no edge: edge keeps what the kernel had.
                                           FlagCase{0, "out", "none\n"}));

TEST_F(UgpioSysfs, RefusesUnknownFlagsAndEdgesOnAnOutputWithoutTouchingTheLine)
{
  make_line(9);
  for (unsigned int flags : {2u, 16u, UGPIO_FLAG_EDGE_RISING, UGPIO_FLAG_EDGE_BOTH, 13u | 0x100u}) {
    SCOPED_TRACE(flags);
    errno = 0;
    EXPECT_EQ(ugpio_request_one(9, flags, "9"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(ugpio_request_one(10, flags, "10"), nullptr);
    EXPECT_EQ(errno, EINVAL);
  }
  // The newline is still there and export is still empty, so the flags were refused before any
  // write.
  EXPECT_EQ(read(line(9, "direction")), "out\n");
  EXPECT_EQ(read(std::string(kClass) + "/export"), "");
}

// ---------------------------------------------------------------------------
// Failed steps

TEST_F(UgpioSysfs, FailsWithoutAnExportFile)
{
  std::filesystem::remove(root_.path(std::string(kClass) + "/export"));
  errno = 0;
  EXPECT_EQ(ugpio_request_one(17, kBothEdges, "17"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // The export never happened, so there is nothing to undo. Writing to unexport here could take
  // the line from another user.
  EXPECT_EQ(read(std::string(kClass) + "/unexport"), "");
}

TEST_F(UgpioSysfs, FailsWhenTheKernelRefusesTheExport)
{
  // A write to /dev/full fails with ENOSPC, as a refused sysfs write fails.
  replace_with_link(std::string(kClass) + "/export", "/dev/full");
  errno = 0;
  EXPECT_EQ(ugpio_request_one(17, kBothEdges, "17"), nullptr);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(read(std::string(kClass) + "/unexport"), "");
}

TEST_F(UgpioSysfs, UnexportsWhatItExportedWhenTheDirectionNeverAppears)
{
  errno = 0;
  // Nobody plays the kernel in this test, so the number is exported but no direction file follows.
  // The lower bound of 900 ms shows that the library keeps waiting for the file and does not give
  // up at the first look.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ugpio_request_one(17, kBothEdges, "17"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(read(std::string(kClass) + "/export"), "17");
  // The export itself succeeded, so the failed request has to take it back.
  EXPECT_EQ(read(std::string(kClass) + "/unexport"), "17");
}

// One way to break one attribute of an exported line, and the errno the request must report for
// it.
struct FailedAttributeCase {
  const char *name;
  const char *attribute;
  bool as_folder; // a folder fails the open (EISDIR); /dev/full fails the write (ENOSPC)
  int error;
};

void PrintTo(const FailedAttributeCase &value, std::ostream *out)
{
  *out << value.name;
}

class UgpioSysfsFailedAttribute : public UgpioSysfs, public ::testing::WithParamInterface<FailedAttributeCase> {};

TEST_P(UgpioSysfsFailedAttribute, FailsAndLeavesAReusedLineExported)
{
  make_line(6);
  const std::string path = line(6, GetParam().attribute);
  if (GetParam().as_folder) {
    // The folder can only take the file's name once the file is gone.
    std::filesystem::remove(root_.path(path));
    root_.make_dir(path);
  } else {
    replace_with_link(path, "/dev/full");
  }
  errno = 0;
  EXPECT_EQ(ugpio_request_one(6, kBothEdges, "6"), nullptr);
  EXPECT_EQ(errno, GetParam().error);
  // The line was exported before the request, so a failure must not unexport it.
  // UnexportsWhatItExportedWhenTheEdgeFails covers the opposite case.
  EXPECT_EQ(read(std::string(kClass) + "/unexport"), "");
}

INSTANTIATE_TEST_SUITE_P(Steps, UgpioSysfsFailedAttribute,
                         ::testing::Values(FailedAttributeCase{"direction_write", "direction", false, ENOSPC},
                                           FailedAttributeCase{"direction_open", "direction", true, EISDIR},
                                           FailedAttributeCase{"edge_write", "edge", false, ENOSPC},
                                           FailedAttributeCase{"edge_open", "edge", true, EISDIR}),
                         [](const auto &info) { return gyrant_test::case_name(info.param.name); });

TEST_F(UgpioSysfs, UnexportsWhatItExportedWhenTheEdgeFails)
{
  // errno belongs to the thread that made the request.
  auto request = std::async(std::launch::async, [] {
    errno = 0;
    ugpio_t *gpio = ugpio_request_one(21, kBothEdges, "21");
    return std::make_pair(gpio, errno);
  });
  ASSERT_TRUE(wait_until([&] { return read(std::string(kClass) + "/export") == "21"; }, 5000));
  // These steps stand in for make_line, which would create edge as a plain file. Direction still
  // comes last: the library goes on as soon as it sees it, and by then edge must already be a
  // folder for the open to fail with EISDIR.
  root_.write_file(line(21, "value"), "0\n");
  root_.make_dir(line(21, "edge"));
  root_.write_file(line(21, "direction"), "out\n");
  auto [gpio, error] = request.get();
  EXPECT_EQ(gpio, nullptr);
  EXPECT_EQ(error, EISDIR);
  // Unlike a reused line, this one was exported by the request, so the late failure at the edge
  // still has to undo that.
  EXPECT_EQ(read(std::string(kClass) + "/unexport"), "21");
}

TEST_F(UgpioSysfs, FailsToOpenAMissingValue)
{
  make_line(7);
  // Direction and edge remain, and they are all the request needs. The missing value file shows up
  // only in ugpio_full_open, which must leave the descriptor at -1.
  std::filesystem::remove(root_.path(line(7, "value")));
  ugpio_t *gpio = ugpio_request_one(7, kBothEdges, "7");
  ASSERT_NE(gpio, nullptr);
  errno = 0;
  EXPECT_EQ(ugpio_full_open(gpio), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(ugpio_fd(gpio), -1);
  ugpio_free(gpio);
}

TEST_F(UgpioSysfs, ValueReadsFailBeforeOpenAndOnAnythingButALevel)
{
  // The request does not look at the level, so the bad "x" gets through until the first read.
  make_line(3, "x\n");
  ugpio_t *gpio = ugpio_request_one(3, kBothEdges, "3");
  ASSERT_NE(gpio, nullptr);
  errno = 0;
  EXPECT_LT(ugpio_get_value(gpio), 0);
  // Before the open there is no descriptor, which gives EBADF. After it the read itself works, but
  // "x" is neither 0 nor 1, which gives EIO.
  EXPECT_EQ(errno, EBADF);
  ASSERT_EQ(ugpio_full_open(gpio), 0);
  errno = 0;
  EXPECT_LT(ugpio_get_value(gpio), 0);
  EXPECT_EQ(errno, EIO);
  ugpio_free(gpio);
}

// Uses no fixture, as a null handle has no line and these calls need no GPIO tree.
TEST(UgpioNullHandle, CallsOnNullAreHarmless)
{
  EXPECT_EQ(ugpio_full_open(nullptr), -1);
  EXPECT_EQ(ugpio_fd(nullptr), -1);
  EXPECT_LT(ugpio_get_value(nullptr), 0);
  ugpio_close(nullptr);
  ugpio_free(nullptr);
}

// ---------------------------------------------------------------------------
// Lines by name

class UgpioSysfsNames : public UgpioSysfs {
protected:
  void SetUp() override
  {
    // The base class makes export and unexport; an override that skipped it would leave the tree
    // without them.
    UgpioSysfs::SetUp();
    // The names are separated by NUL bytes, so the length is given explicitly; without it the
    // string would end after "a". The 24 bytes hold a, PTZ_IRQ, an empty name, spare and beyond at
    // positions 0 to 4.
    make_chip("gpiochip32", "32\n", "4\n", std::string("a\0PTZ_IRQ\0\0spare\0beyond\0", 24));
    make_chip("gpiochip0", "0\n", "2\n", std::string("first\0a\0", 8));
  }

  void make_chip(const std::string &folder, const std::string &base, const std::string &count, const std::string &names)
  {
    const std::string chip = std::string(kClass) + "/" + folder;
    root_.write_file(chip + "/base", base);
    root_.write_file(chip + "/ngpio", count);
    root_.write_file(chip + "/device/of_node/gpio-line-names", names);
  }
};

struct NameCase {
  const char *name;
  int number; // -1: not found
};

void PrintTo(const NameCase &value, std::ostream *out)
{
  *out << value.name;
}

class UgpioSysfsNameLookup : public UgpioSysfsNames, public ::testing::WithParamInterface<NameCase> {};

TEST_P(UgpioSysfsNameLookup, FindsTheLineThroughTheChipsNames)
{
  const int number = GetParam().number;
  // The line is made beforehand, so the request finds it exported and does not wait for a kernel.
  // A name that must not be found has no line to make.
  if (number >= 0)
    make_line(static_cast<unsigned int>(number));
  errno = 0;
  ugpio_t *gpio = ugpio_request_one_named(GetParam().name, kBothEdges);
  if (number < 0) {
    EXPECT_EQ(gpio, nullptr);
    EXPECT_EQ(errno, ENOENT);
    return;
  }
  ASSERT_NE(gpio, nullptr);
  EXPECT_EQ(read(line(static_cast<unsigned int>(number), "direction")), "in");
  EXPECT_EQ(read(line(static_cast<unsigned int>(number), "edge")), "both");
  ugpio_free(gpio);
}

INSTANTIATE_TEST_SUITE_P(Names, UgpioSysfsNameLookup,
                         ::testing::Values(NameCase{"ptz_irq", 33}, NameCase{"PTZ_IRQ", 33}, NameCase{"first", 0},
                                           // The chip with the lower base answers first.
                                           NameCase{"a", 1}, NameCase{"spare", 35},
                                           // Past the chip's line count.
                                           NameCase{"beyond", -1}, NameCase{"ptz", -1}, NameCase{"ptz_irq2", -1}),
                         [](const auto &info) { return gyrant_test::case_name(info.param.name); });

TEST_F(UgpioSysfsNames, RefusesNamesThatAreNoPathComponent)
{
  // A name can also select a socket under /run/ugpio, so one that is empty, holds a slash or means
  // a folder is refused with EINVAL, not reported as unknown with ENOENT.
  for (const char *name : {"", "..", ".", "a/b"}) {
    SCOPED_TRACE(name);
    errno = 0;
    EXPECT_EQ(ugpio_request_one_named(name, kBothEdges), nullptr);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(ugpio_request_one_named(nullptr, kBothEdges), nullptr);
}

// Many chips, as on a SoC with several GPIO banks and expanders: a name is
// found on every one of them, however the folder's entries are ordered. The
// scan reads the class folder with readdir(); a 32-bit program built without
// 64-bit file offsets gets EOVERFLOW there, and so no chip at all, as soon as
// the file system hands out a 64-bit directory cookie (ext4 on a 64-bit
// kernel), which this test then shows.
TEST_F(UgpioSysfsNames, FindsANameOnEachOfManyChips)
{
  constexpr unsigned int kChips = 48;
  constexpr unsigned int kLines = 8;
  for (unsigned int chip = 2; chip < kChips; chip++) {
    std::string names;
    for (unsigned int offset = 0; offset < kLines; offset++)
      names += "bank" + std::to_string(chip) + "_" + std::to_string(offset) + std::string(1, '\0');
    const unsigned int base = 64 + chip * kLines;
    make_chip("gpiochip" + std::to_string(base), std::to_string(base) + "\n", std::to_string(kLines) + "\n", names);
  }
  for (unsigned int chip = 2; chip < kChips; chip++) {
    SCOPED_TRACE(chip);
    const unsigned int number = 64 + chip * kLines + 5;
    make_line(number);
    errno = 0;
    ugpio_t *gpio = ugpio_request_one_named(("bank" + std::to_string(chip) + "_5").c_str(), kBothEdges);
    ASSERT_NE(gpio, nullptr) << std::strerror(errno);
    EXPECT_EQ(read(line(number, "direction")), "in");
    ugpio_free(gpio);
  }
}

TEST(UgpioSysfsEmpty, FindsNoNameWithoutAGpioClass)
{
  // A bare sysroot without the fixture's files: a missing class folder gives the same ENOENT as a
  // name that no chip has.
  TempSysroot root;
  errno = 0;
  EXPECT_EQ(ugpio_request_one_named("ptz_irq", kBothEdges), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

} // namespace
