// --trace output: hex bytes with a timestamp, split into lines of 32 bytes.

#include "pmd-trace.h"

#include <gtest/gtest.h>

#include <syslog.h>

#include <regex>
#include <vector>

#include "log_capture.h"

namespace {

// The enabled flag is set to off here, not assumed to be off, because it is a process-wide setting
// that other tests in this binary switch on.
TEST(PmdTrace, LogsNothingUnlessEnabled)
{
  gyrant_test::LogCapture log;
  const guint8 bytes[] = {1, 2, 3};
  pmd_trace_set_enabled(FALSE);
  pmd_trace_bytes(0, "client 1", "in", bytes, sizeof(bytes));
  EXPECT_TRUE(log.texts().empty());
}

TEST(PmdTrace, LogsEveryByteAsHexWithTimestampAndOffset)
{
  gyrant_test::LogCapture log;
  std::vector<guint8> bytes(40);
  // The cast wraps at 256: byte 15 is ff, byte 16 is 00, byte 31 is 0f and byte 32 is 10. So the
  // first line must end in 0f and the second, at offset 32, must start with 10.
  for (size_t i = 0; i < bytes.size(); i++)
    bytes[i] = static_cast<guint8>(0xf0 + i);
  pmd_trace_set_enabled(TRUE);
  pmd_trace_bytes(3, "client 7", "out", bytes.data(), bytes.size());
  // Switched off before the checks, since a failing ASSERT returns at once and would leave tracing
  // on for later tests.
  pmd_trace_set_enabled(FALSE);

  auto lines = log.texts();
  ASSERT_EQ(lines.size(), 2u);
  std::regex first("trace \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6} P3 client 7 out \\+0: f0 f1 f2 .* 0f$");
  EXPECT_TRUE(std::regex_search(lines[0], first)) << lines[0];
  EXPECT_NE(lines[1].find(" P3 client 7 out +32: 10 11 12 13 14 15 16 17"), std::string::npos) << lines[1];
  for (const auto &line : log.lines())
    EXPECT_EQ(line.priority, LOG_DEBUG);
}

TEST(PmdTrace, LockEventsWithEitherTraceOption)
{
  struct Case {
    gboolean bytes;
    gboolean locks;
    bool logged;
  };
  constexpr Case kCases[] = {{FALSE, FALSE, false}, {TRUE, FALSE, true}, {FALSE, TRUE, true}};
  for (const Case &c : kCases) {
    gyrant_test::LogCapture log;
    pmd_trace_set_enabled(c.bytes);
    pmd_trace_set_locks_enabled(c.locks);
    // Logged before the bytes, so when both lines appear the lock event is lines[0].
    pmd_trace_lock(2, "client 4", "granted lock type %u, grant %d", 5u, 17);
    const guint8 bytes[] = {1};
    pmd_trace_bytes(2, "client 4", "in", bytes, sizeof(bytes));
    pmd_trace_set_enabled(FALSE);
    pmd_trace_set_locks_enabled(FALSE);

    auto lines = log.texts();
    SCOPED_TRACE(testing::Message() << "bytes " << c.bytes << " locks " << c.locks);
    // Bytes alone gives 1 + 1 = 2 lines, as it also turns on lock events; locks alone gives 1 + 0
    // = 1.
    ASSERT_EQ(lines.size(), (c.logged ? 1u : 0u) + (c.bytes ? 1u : 0u));
    if (c.logged) {
      std::regex line(
          "^trace-lock \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6} P2 client 4: granted lock type 5, "
          "grant 17$");
      EXPECT_TRUE(std::regex_search(lines[0], line)) << lines[0];
    }
  }
}

TEST(PmdTrace, HexFormIsLowerCaseSpaceSeparated)
{
  const guint8 bytes[] = {0x00, 0xab, 0x7f};
  g_autofree gchar *hex = pmd_trace_hex(bytes, sizeof(bytes));
  EXPECT_STREQ(hex, "00 ab 7f");
  // Zero length must give an empty string and not NULL, which EXPECT_STREQ tells apart.
  g_autofree gchar *empty = pmd_trace_hex(bytes, 0);
  EXPECT_STREQ(empty, "");
}

} // namespace
