// The I2C port's read: the interrupt line decides whether a response is
// fetched; the request frame, its one retry, the CRC check and the text
// length rule.

#include "emulation.h"
#include "i2c_test_support.h"

#include <linux/i2c.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <thread>

using namespace gyrant_test;
using std::chrono::milliseconds;

namespace {

// Fill value for buffers. It differs from zero and from the expected texts, so any byte the read
// wrote shows up.
constexpr guint8 kUntouched = 0xAA;

using I2cRead = I2cPortTest;

// Takes the whole string by its size, so zeros inside a payload are kept.
std::vector<uint8_t> text(const std::string &characters)
{
  return std::vector<uint8_t>(characters.begin(), characters.end());
}

TEST_F(I2cRead, ALineAlreadyHighFetchesAtOnceWithTheRequestFrame)
{
  ready(1);
  bus_.respond(response_frame(text("ab"), 16));
  guint8 buffer[32];
  std::memset(buffer, kUntouched, sizeof buffer);
  const auto start = std::chrono::steady_clock::now();
  // A poll here would wait out the whole minute.
  EXPECT_EQ(read(buffer, sizeof buffer, 60000), 3);
  // Far below the one-minute time-out, yet loose enough for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  const auto transfers = bus_.transfers();
  ASSERT_EQ(transfers.size(), 1u);
  // Request and response travel as two messages of one transfer, so no other bus traffic can come
  // between them.
  EXPECT_EQ(transfers[0].count, 2u);
  EXPECT_EQ(transfers[0].fd, base()->fd);
  const BusMessage &request = transfers[0].messages[0];
  EXPECT_EQ(request.address, kAddress);
  EXPECT_EQ(request.flags, 0);
  EXPECT_EQ(request.written(), (std::vector<uint8_t>{0x15, 0x00, 0x90}));
  const BusMessage &response = transfers[0].messages[1];
  EXPECT_EQ(response.address, kAddress);
  EXPECT_EQ(response.flags, I2C_M_RD);
  // 16 bytes of read_size plus one for the CRC.
  EXPECT_EQ(response.length, 17);

  EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 3), std::string("ab\0", 3));
  // The result of 3 counts 'a', 'b' and the first zero; the remaining padding of the frame must
  // not reach the caller.
  EXPECT_EQ(buffer[3], kUntouched);
  EXPECT_TRUE(logs_.texts().empty());
}

// Running out of time is not an error: the result is 0, not -1, with no transfer and no log line.
TEST_F(I2cRead, ALowLineWithoutAnEdgeReturnsNothingAfterTheTimeOut)
{
  ready(0);
  guint8 buffer[16];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read(buffer, sizeof buffer, 50), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(50));
  EXPECT_EQ(bus_.transfer_count(), 0u);
  EXPECT_TRUE(logs_.texts().empty());
}

// A time-out of zero must neither block nor fetch when the line is low.
TEST_F(I2cRead, ALowLineWithATimeOutOfZeroLooksOnce)
{
  ready(0);
  guint8 buffer[16];
  EXPECT_EQ(read(buffer, sizeof buffer, 0), 0);
  EXPECT_EQ(bus_.transfer_count(), 0u);
}

// The line rises while the read waits in poll.
TEST_F(I2cRead, AnEdgeDuringTheWaitFetchesTheResponse)
{
  if (const std::string lacking = gyrant_test::lacking_own_syscall_numbers(); !lacking.empty())
    GTEST_SKIP() << lacking;
  ready(0);
  bus_.respond(response_frame(text("ok"), 16));
  const pid_t reader = static_cast<pid_t>(gettid());
  std::thread raiser([&] {
    if (wait_until([&] { return thread_in_poll(reader); }, 10000))
      ugpio_sim_line_set(line_.get(), 1);
  });
  guint8 buffer[16] = {};
  EXPECT_EQ(read(buffer, sizeof buffer, 10000), 3);
  raiser.join();
  EXPECT_STREQ(reinterpret_cast<char *>(buffer), "ok");
  EXPECT_EQ(bus_.transfer_count(), 1u);
}

// A wake-up that is no change of the line (the line's owner went away)
// fetches without looking at the level.
TEST_F(I2cRead, AWakeUpWithoutAChangeFetchesWithoutTheLevel)
{
  if (const std::string lacking = gyrant_test::lacking_own_syscall_numbers(); !lacking.empty())
    GTEST_SKIP() << lacking;
  ready(0);
  bus_.respond(response_frame(text("hup"), 16));
  const pid_t reader = static_cast<pid_t>(gettid());
  std::thread ender([&] {
    if (wait_until([&] { return thread_in_poll(reader); }, 10000))
      line_.reset();
  });
  guint8 buffer[16] = {};
  EXPECT_EQ(read(buffer, sizeof buffer, 10000), 4);
  ender.join();
  EXPECT_EQ(bus_.transfer_count(), 1u);
}

TEST_F(I2cRead, AWrongCrcFailsAndLeavesTheBufferUntouched)
{
  ready(1);
  std::vector<uint8_t> frame = response_frame(text("ab"), 16);
  // Flips one bit of the last byte, the CRC, and leaves the payload intact.
  frame.back() ^= 0x01;
  bus_.respond(frame);
  guint8 buffer[32];
  std::memset(buffer, kUntouched, sizeof buffer);
  EXPECT_EQ(read(buffer, sizeof buffer, 100), -1);
  // The whole buffer is checked, since the CRC has to be verified before anything is copied out.
  for (guint8 byte : buffer)
    ASSERT_EQ(byte, kUntouched);
  EXPECT_EQ(logs_.texts(), std::vector<std::string>{"i2c_read: CRC NOK!"});
  EXPECT_TRUE(logs_.contains(LOG_ERR, "i2c_read: CRC NOK!"));
}

TEST_F(I2cRead, AFirstFailedTransferIsRetriedOnceAfterOneMillisecond)
{
  ready(1);
  bus_.respond(response_frame(text("x"), 16));
  bus_.fail_next(1, EIO);
  guint8 buffer[16] = {};
  EXPECT_EQ(read(buffer, sizeof buffer, 100), 2);
  const auto transfers = bus_.transfers();
  ASSERT_EQ(transfers.size(), 2u);
  // Only a lower limit is tested, because the scheduler may stretch the pause. Both times are
  // taken by the bus as it serves the transfers.
  EXPECT_GE(transfers[1].at - transfers[0].at, milliseconds(1));
  EXPECT_EQ(transfers[1].messages[0].written(), transfers[0].messages[0].written());
  EXPECT_EQ(logs_.texts(), std::vector<std::string>{"i2c_read: Failed to read, retrying.."});
  EXPECT_TRUE(logs_.contains(LOG_ERR, "i2c_read: Failed to read, retrying.."));
}

TEST_F(I2cRead, ASecondFailedTransferFails)
{
  ready(1);
  // Exactly two failures are scripted, so a third attempt would be served and would show in the
  // transfer count.
  bus_.fail_next(2, EREMOTEIO);
  guint8 buffer[16];
  std::memset(buffer, kUntouched, sizeof buffer);
  EXPECT_EQ(read(buffer, sizeof buffer, 100), -1);
  EXPECT_EQ(bus_.transfer_count(), 2u);
  EXPECT_EQ(logs_.texts(), (std::vector<std::string>{"i2c_read: Failed to read, retrying..",
                                                     "i2c_read: Failed to read, remote error cause: " +
                                                         std::string(g_strerror(EREMOTEIO))}));
  EXPECT_EQ(buffer[0], kUntouched);
}

// Covers both ways to have no line: never opened, and closed again. The message still names pin 17
// after the close, since closing keeps the settings.
TEST_F(I2cRead, AReadWithoutTheLineFails)
{
  configure("17");
  guint8 buffer[16];
  EXPECT_EQ(read(buffer, sizeof buffer, 0), -1);
  EXPECT_EQ(logs_.texts(), std::vector<std::string>{"i2c_read: irq 17 not allocated"});
  ASSERT_GE(open_port(), 0);
  ASSERT_EQ(close_port(), 0);
  logs_.clear();
  EXPECT_EQ(read(buffer, sizeof buffer, 0), -1);
  EXPECT_EQ(logs_.texts(), std::vector<std::string>{"i2c_read: irq 17 not allocated"});
  EXPECT_EQ(bus_.transfer_count(), 0u);
}

TEST_F(I2cRead, ReadDoesNotLookAtTheLock)
{
  ready(1);
  // Read works on an unlocked port, so it gives no protection against a caller that forgot to take
  // the lock.
  klass()->unlock(base());
  bus_.respond(response_frame(text("u"), 16));
  guint8 buffer[16] = {};
  EXPECT_EQ(read(buffer, sizeof buffer, 100), 2);
}

struct TextCase {
  const char *name;
  guint32 read_size;
  std::string payload; // read_size bytes
  guint length;        // the caller's buffer
  // Includes the zero when one is copied, so its size is also the expected return value.
  std::string expected;
};

void PrintTo(const TextCase &value, std::ostream *out)
{
  *out << value.name;
}

class I2cReadText : public I2cPortTest, public ::testing::WithParamInterface<TextCase> {};

// Checks the copying rule: stop after the first zero found, and never write more than the caller's
// length.
TEST_P(I2cReadText, TheResponseIsCopiedUpToAndWithItsFirstZero)
{
  const TextCase &param = GetParam();
  ready(1, 36, param.read_size);
  // response_frame would quietly pad a short payload with zeros and so change what the case tests.
  ASSERT_EQ(param.payload.size(), param.read_size);
  bus_.respond(response_frame(text(param.payload), param.read_size));
  // Eight spare bytes follow the length passed to read. They reveal an overrun, and give the check
  // after the text a byte to look at even when the text fills the buffer.
  std::vector<guint8> buffer(param.length + 8, kUntouched);
  EXPECT_EQ(read(buffer.data(), param.length, 100), static_cast<gint>(param.expected.size()));
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + param.expected.size()), param.expected);
  EXPECT_EQ(buffer[param.expected.size()], kUntouched);
  EXPECT_EQ(bus_.transfers().at(0).messages[1].length, param.read_size + 1);
}

// "ab", zero, "d" with read_size 4 has its zero at index 2, so 3 bytes are copied. In zero_last
// the search covers only "abc" and finds nothing, so all 4 bytes are copied, the zero among them.
// With size_one nothing is searched and the single byte is returned. A length of 2 cuts "abcd" to
// "ab", and a length of 0 returns 0.
INSTANTIATE_TEST_SUITE_P(
    Responses, I2cReadText,
    ::testing::Values(TextCase{"ab_zero", 16, std::string("ab\0", 3) + std::string(13, 'z'), 32,
                               std::string("ab\0", 3)},
                      TextCase{"no_zero", 4, "abcd", 32, "abcd"},
                      // Only the first read_size - 1 bytes are searched.
                      TextCase{"zero_last", 4, std::string("abc\0", 4), 32, std::string("abc\0", 4)},
                      TextCase{"zero_before_last", 4, std::string("ab\0d", 4), 32, std::string("ab\0", 3)},
                      TextCase{"zero_first", 4, std::string("\0bcd", 4), 32, std::string("\0", 1)},
                      TextCase{"short_buffer", 4, "abcd", 2, "ab"}, TextCase{"no_buffer", 4, "abcd", 0, ""},
                      TextCase{"size_one", 1, "x", 32, "x"},
                      TextCase{"size_254", 254, std::string(254, 'm'), 300, std::string(254, 'm')}),
    [](const auto &info) { return case_name(info.param.name); });

class I2cReadRefused : public I2cPortTest, public ::testing::WithParamInterface<guint32> {};

// The line is high, so only the size check can stop the fetch. It must come before the transfer
// and leave the buffer alone.
TEST_P(I2cReadRefused, ReadSizesOutsideTheFrameFormatTransferNothing)
{
  ready(1, 36, GetParam());
  guint8 buffer[300];
  std::memset(buffer, kUntouched, sizeof buffer);
  EXPECT_EQ(read(buffer, sizeof buffer, 100), -1);
  EXPECT_EQ(bus_.transfer_count(), 0u);
  EXPECT_EQ(logs_.texts(),
            std::vector<std::string>{"i2c_read: read_size " + std::to_string(GetParam()) + " is outside 1 to 254"});
  EXPECT_EQ(buffer[0], kUntouched);
}

// 0 and 255 lie just outside the range. 100000 would become 160 if cut to eight bits and pass, so
// the check has to use the full value.
INSTANTIATE_TEST_SUITE_P(Sizes, I2cReadRefused, ::testing::Values(0u, 255u, 256u, 100000u),
                         [](const auto &info) { return "read_size_" + std::to_string(info.param); });

} // namespace
