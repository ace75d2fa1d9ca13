// The logging entry point lives in libgyrant_internal alone: the lines of the
// common library, of the ports library and of the program itself reach one
// capture hook, from any thread, and the common library carries no copy of
// its own that a replacement of it would take away.

#include <gyrant-ports/ptz-common.h>
#include <gyrant-ports/ptz-port-protocol.h>

#include "gyrant-log.h"
#include "gyrant-sysroot.h"
#include "log_capture.h"
#include "temp_sysroot.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <syslog.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using gyrant_test::LogCapture;
using gyrant_test::TempSysroot;

// Checks that log lines from two libraries and the program reach one capture hook, that the entry
// points live in a single library, and that logged values come out escaped and limited in length.
// Most tests install a LogCapture, log through the normal calls and compare the captured texts.
// The ownership test instead asks the dynamic linker which file an address belongs to. This helper
// reduces that to the bare file name; a path without a slash stays whole, since the failed search
// plus one gives position 0. An unknown address gives an empty string.
std::string object_of(const void *address)
{
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
    return "";
  std::string path = info.dli_fname;
  return path.substr(path.rfind('/') + 1);
}

TEST(InternalLibrary, EveryLibrarysLinesReachTheOneHook)
{
  TempSysroot sysroot;
  LogCapture log;
  // libgyrant_common
  EXPECT_EQ(ptz_parhand_async_push_set_param("x", "%s", "no-group"), -1);
  // libgyrant_ports
  EXPECT_EQ(ptz_port_protocol_message_status_to_port_status(99), static_cast<guint>(PTZ_PORT_STATUS_FAILED));
  // the program, from a thread of its own
  std::thread([] { gyrant_log(LOG_INFO, "%s: from a thread", "test_log"); }).join();

  const std::vector<std::string> expected = {
      "ptz_parhand_async_push_set_param: Invalid parameter name \"no-group\"",
      "ptz_port_protocol_message_status_to_port_status:Unknown message_status = 99",
      "test_log: from a thread",
  };
  // The whole list is compared, so an extra line or another order fails. The order is fixed
  // because the calls follow one another and the thread is joined before the comparison.
  EXPECT_EQ(log.texts(), expected);
  EXPECT_EQ(log.count(LOG_INFO, "test_log: from a thread"), 1u);
}

TEST(InternalLibrary, EntryPointsAndSysrootAreDefinedInTheInternalLibraryOnly)
{
  // A copy of one of these functions linked into the test program or another library would show up
  // under that file's name.
  for (const void *entry :
       {reinterpret_cast<const void *>(&gyrant_log), reinterpret_cast<const void *>(&gyrant_logv),
        reinterpret_cast<const void *>(&gyrant_log_set_hook), reinterpret_cast<const void *>(&gyrant_sysroot),
        reinterpret_cast<const void *>(&gyrant_sysroot_path)})
    EXPECT_EQ(object_of(entry), "libgyrant_internal.so.1");

  // Looked up in the common library alone (its own symbols and those of the
  // objects it needs), the entry point is still the internal library's.
  void *common = dlopen("libgyrant_common.so.1", RTLD_LAZY | RTLD_NOLOAD);
  // RTLD_NOLOAD gives a handle just for a library that is already in the process. Null therefore
  // means that this program isn't using it, and nothing new is loaded that could blur the result.
  ASSERT_NE(common, nullptr);
  void *found = dlsym(common, "gyrant_log");
  EXPECT_EQ(found, reinterpret_cast<void *>(&gyrant_log));
  EXPECT_EQ(object_of(found), "libgyrant_internal.so.1");
  // Even without loading, the successful dlopen took a reference, which is given back here.
  dlclose(common);
}

// -------------------------------------------------------------------------
// Text from outside

struct EscapeCase {
  const char *name;
  std::string value;
  // The value as it must appear in the line, without the text around it.
  std::string logged;
};

class LogEscaping : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(LogEscaping, ValueReachesTheLogEscapedOnOneLine)
{
  LogCapture log;
  gyrant_log(LOG_WARNING, "%s: Unknown port mode <%s>", "ptz_port_serial_set_property", GetParam().value.c_str());
  // A line break inside the value must not produce a second entry.
  ASSERT_EQ(log.texts().size(), 1u);
  EXPECT_EQ(log.texts()[0], "ptz_port_serial_set_property: Unknown port mode <" + GetParam().logged + ">");
}

// Complete UTF-8 sequences pass unchanged, while a lone lead byte such as \xc3 is written as four
// characters. A newline becomes a backslash and an n. The literals are split before the "e"
// because a hex escape would otherwise swallow it as another digit.
INSTANTIATE_TEST_SUITE_P(Values, LogEscaping,
                         ::testing::Values(EscapeCase{"Plain", "RS485_4", "RS485_4"},
                                           EscapeCase{"Utf8Kept",
                                                      "Gr\xc3\xbc\xc3\x9f"
                                                      "e \xe2\x82\xac",
                                                      "Gr\xc3\xbc\xc3\x9f"
                                                      "e \xe2\x82\xac"},
                                           EscapeCase{"NewlineCannotForgeALine", "x>\nptz_port_serial_open: forged <",
                                                      "x>\\nptz_port_serial_open: forged <"},
                                           EscapeCase{"CarriageReturnAndTab", "a\rb\tc", "a\\rb\\tc"},
                                           EscapeCase{"TerminalEscapeAndDelete", "\x1b[2J\x7f", "\\x1b[2J\\x7f"},
                                           EscapeCase{"BytesThatAreNotUtf8", "\xff\xfe\xc3", "\\xff\\xfe\\xc3"}),
                         [](const ::testing::TestParamInfo<EscapeCase> &info) { return std::string(info.param.name); });

TEST(LogLength, AHugeValueIsCutWithANoteOfWhatWasLeftOut)
{
  LogCapture log;
  const std::string huge(100 * 1024, 'E');
  gyrant_log(LOG_WARNING, "%s: Unknown parity <%s>", "ptz_port_serial_set_property", huge.c_str());
  ASSERT_EQ(log.texts().size(), 1u);
  const std::string prefix = "ptz_port_serial_set_property: Unknown parity <";
  const std::string line = log.texts()[0];
  // The limit of 2048 counts the whole line, prefix included. The prefix is 46 characters, so 2002
  // of the value are kept.
  const gsize kept = 2048 - prefix.size();
  // The added 1 is the closing bracket, which is cut off as well: 102400 + 1 - 2002 gives 100399
  // bytes in the note. The note itself comes on top of the 2048.
  EXPECT_EQ(line, prefix + std::string(kept, 'E') + " [" + std::to_string(huge.size() + 1 - kept) +
                      " more bytes not logged]");
}

// -------------------------------------------------------------------------
// errno

// A failure path sets errno and logs on its way out: the line, whatever it
// costs (escaping, cutting, a hook whose own calls fail), leaves errno as
// it was.
struct LineCase {
  const char *name;
  std::string value;
};

void PrintTo(const LineCase &value, std::ostream *out)
{
  *out << value.name;
}

class LogErrno : public ::testing::TestWithParam<LineCase> {};

TEST_P(LogErrno, ALineLeavesErrnoAsItWas)
{
  LogCapture log;
  log.set_errno_after_each_line(EAGAIN);
  errno = ETIMEDOUT;
  gyrant_log(LOG_ERR, "%s: cannot open <%s>", "test_log", GetParam().value.c_str());
  const int error = errno;
  EXPECT_EQ(error, ETIMEDOUT) << g_strerror(error);
  EXPECT_EQ(log.texts().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Lines, LogErrno,
                         ::testing::Values(LineCase{"Plain", "RS485_4"}, LineCase{"Escaped", "a\rb\x1b[2J\xff"},
                                           LineCase{"Cut", std::string(100 * 1024, 'E')}),
                         [](const ::testing::TestParamInfo<LineCase> &info) { return std::string(info.param.name); });

TEST(LogLength, ALineOfTheLimitIsKeptWhole)
{
  LogCapture log;
  // The limit is inclusive: exactly 2048 bytes pass uncut and without a note.
  const std::string text(2048, 'a');
  gyrant_log(LOG_INFO, "%s", text.c_str());
  ASSERT_EQ(log.texts().size(), 1u);
  EXPECT_EQ(log.texts()[0], text);
}

} // namespace
