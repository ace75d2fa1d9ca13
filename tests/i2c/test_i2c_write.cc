// The I2C port's write: frames, chunks, pauses, retries, the reopen with its
// warn-once report, and settings outside the frame format.

#include "i2c_test_support.h"

#include <linux/i2c.h>

#include <cerrno>
#include <cstring>
#include <ostream>

using namespace gyrant_test;
using std::chrono::microseconds;
using std::chrono::milliseconds;

namespace {

// Byte i is i * 7 + 1 modulo 256: 1, 8, 15 and so on. As 7 is odd, no value repeats within 256
// bytes, so a chunk taken from a nearby wrong offset compares unequal.
std::vector<uint8_t> counting_bytes(size_t length)
{
  std::vector<uint8_t> data(length);
  for (size_t i = 0; i < length; i++)
    data[i] = static_cast<uint8_t>(i * 7 + 1);
  return data;
}

// The frame of one chunk as the bus must see it (without the address byte,
// which goes out as the message's address).
std::vector<uint8_t> expected_frame(const uint8_t *data, size_t length)
{
  std::vector<uint8_t> covered = {static_cast<uint8_t>(kAddress << 1), 0x15, 0x00};
  covered.insert(covered.end(), data, data + length);
  // The CRC has to cover the address byte, but the message must not hold it, so the copy starts at
  // the second byte. A 32-byte chunk gives 2 + 32 + 1 = 35 bytes here, 36 with the address.
  std::vector<uint8_t> frame(covered.begin() + 1, covered.end());
  frame.push_back(reference_crc8(covered.data(), covered.size()));
  return frame;
}

using I2cWrite = I2cPortTest;

TEST(I2cCrc, ReferenceMatchesTheCatalogueCheckValue)
{
  const char digits[] = "123456789";
  EXPECT_EQ(reference_crc8(reinterpret_cast<const uint8_t *>(digits), 9), 0xF4);
}

TEST_F(I2cWrite, OneByteGoesOutAsOneFrameWithHeaderAndCrc)
{
  ready();
  EXPECT_EQ(write({0x41}), 1);
  const auto transfers = bus_.transfers();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].count, 1u);
  EXPECT_EQ(transfers[0].fd, base()->fd);
  const BusMessage &message = transfers[0].messages[0];
  EXPECT_EQ(message.address, kAddress);
  EXPECT_EQ(message.flags, 0);
  // Spelled out instead of built with expected_frame, so that a mistake in that helper cannot hide
  // here. 0x39 is the CRC over the shifted address, 0x15, 0x00 and 0x41.
  EXPECT_EQ(message.written(), (std::vector<uint8_t>{0x15, 0x00, 0x41, 0x39}));
  EXPECT_TRUE(logs_.texts().empty());
}

// chunks holds the data bytes of each expected frame in order. Address, two header bytes and CRC
// take four bytes of max_write_size, so 70 bytes at 36 go out as 32, 32 and 6.
struct ChunkCase {
  guint32 max_write_size;
  size_t length;
  std::vector<size_t> chunks;
};

void PrintTo(const ChunkCase &value, std::ostream *out)
{
  *out << value.length << " bytes, max_write_size " << value.max_write_size;
}

class I2cWriteChunks : public I2cPortTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(I2cWriteChunks, DataGoesOutInFramesOfAtMostMaxWriteSizeLessFour)
{
  const ChunkCase &param = GetParam();
  ready(0, param.max_write_size);
  const std::vector<uint8_t> data = counting_bytes(param.length);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(write(data), static_cast<gint>(param.length));
  const auto elapsed = std::chrono::steady_clock::now() - start;

  const auto transfers = bus_.transfers();
  // Has to stop the test on a mismatch, since the loop indexes param.chunks by transfer.
  ASSERT_EQ(transfers.size(), param.chunks.size());
  size_t offset = 0;
  for (size_t i = 0; i < transfers.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(transfers[i].count, 1u);
    EXPECT_EQ(transfers[i].messages[0].written(), expected_frame(data.data() + offset, param.chunks[i]));
    offset += param.chunks[i];
    if (i > 0) {
      EXPECT_GE(transfers[i].at - transfers[i - 1].at, microseconds(500));
    }
  }
  EXPECT_EQ(offset, param.length);
  // The pause follows the last frame too.
  EXPECT_GE(elapsed, microseconds(500) * param.chunks.size());
}

// The sizes sit on the edges: 32 fills one frame, 33 spills a single byte into a second, 5 leaves
// room for one data byte per frame, and 256 allows 252, so 300 splits into 252 and 48.
INSTANTIATE_TEST_SUITE_P(Sizes, I2cWriteChunks,
                         ::testing::Values(ChunkCase{36, 70, {32, 32, 6}}, ChunkCase{36, 32, {32}},
                                           ChunkCase{36, 33, {32, 1}}, ChunkCase{5, 3, {1, 1, 1}},
                                           ChunkCase{256, 300, {252, 48}}, ChunkCase{256, 252, {252}}),
                         [](const auto &info) {
                           return "max_" + std::to_string(info.param.max_write_size) + "_length_" +
                                  std::to_string(info.param.length);
                         });

// The second call runs after the unlock and still returns 0, where a write of one byte without the
// lock returns -1: an empty write does not depend on the lock.
TEST_F(I2cWrite, NothingIsWrittenOrLoggedForZeroBytes)
{
  ready();
  const guint8 byte = 1;
  EXPECT_EQ(klass()->write(base(), &byte, 0, nullptr, 0), 0);
  EXPECT_TRUE(base()->locked);
  klass()->unlock(base());
  EXPECT_EQ(klass()->write(base(), &byte, 0, nullptr, 0), 0);
  EXPECT_FALSE(base()->locked);
  EXPECT_EQ(bus_.transfer_count(), 0u);
  EXPECT_TRUE(logs_.texts().empty());
}

TEST_F(I2cWrite, AWriteWithoutTheLockSendsNothing)
{
  ready();
  klass()->unlock(base());
  EXPECT_EQ(write({0x41}), -1);
  EXPECT_EQ(bus_.transfer_count(), 0u);
  EXPECT_TRUE(logs_.texts().empty());
}

// A single failure stays inside the port: the retry carries the same bytes, nothing is logged, and
// the lack of a new slave-address binding shows that there was no reopen.
TEST_F(I2cWrite, AFailedFrameIsSentAgainAfterTenMilliseconds)
{
  ready();
  bus_.fail_next(1, EIO);
  EXPECT_EQ(write({0x41}), 1);
  const auto transfers = bus_.transfers();
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_TRUE(transfers[0].failed);
  EXPECT_FALSE(transfers[1].failed);
  EXPECT_EQ(transfers[1].messages[0].written(), transfers[0].messages[0].written());
  EXPECT_GE(transfers[1].at - transfers[0].at, milliseconds(10));
  EXPECT_TRUE(logs_.texts().empty());
  EXPECT_EQ(bus_.slave_force_calls().size(), 0u);
}

// Six transfers are expected: transfer 0 carries the first 32 bytes, 1 and 2 are the failed tries
// of the second frame, and 3 to 5 send all 70 bytes anew. The first 32 bytes thus go out twice.
TEST_F(I2cWrite, AFrameThatFailsTwiceReopensThePortAndSendsEverythingAgain)
{
  ready();
  const int first_fd = base()->fd;
  const std::vector<uint8_t> data = counting_bytes(70);
  // The second frame fails twice: the first stays sent.
  bus_.on_transfer([&](size_t index) {
    // Armed at transfer 0 only, so that the two failures use up both tries of the second frame and
    // the frames after the reopen go through.
    if (index == 0)
      bus_.fail_next(2, EIO);
  });
  EXPECT_EQ(write(data), 70);
  EXPECT_EQ(logs_.count(LOG_ERR, "i2c_write_limited_size: Error: " + std::string(g_strerror(EIO)) + " "), 1u);
  EXPECT_EQ(logs_.texts().size(), 1u);

  const auto transfers = bus_.transfers();
  ASSERT_EQ(transfers.size(), 6u);
  EXPECT_TRUE(transfers[1].failed && transfers[2].failed);
  for (size_t i = 3; i < 6; i++)
    EXPECT_FALSE(transfers[i].failed);
  EXPECT_EQ(transfers[3].messages[0].written(), expected_frame(data.data(), 32));
  EXPECT_EQ(transfers[5].messages[0].written(), expected_frame(data.data() + 64, 6));
  // Reopened: a new slave-address binding on the new descriptor.
  const auto bindings = bus_.slave_force_calls();
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_EQ(bindings[0].first, base()->fd);
  EXPECT_EQ(bindings[0].second, kAddress);
  EXPECT_EQ(transfers[3].fd, base()->fd);
  (void)first_fd;
  EXPECT_EQ(klass()->get_port_status(base()), 1u);
}

// Failing transfers drive each write into a reopen, and failing bindings make that reopen fail.
// The warning count stays at 1 while reopens keep failing and through the one that succeeds, then
// reaches 2 at the next failure.
TEST_F(I2cWrite, FailedReopensReportOnceUntilAReopenSucceeds)
{
  ready();
  const std::string warning = "COM Port not correctly configured";
  bus_.fail_always(EIO);
  bus_.fail_slave_force(EIO);
  EXPECT_EQ(write({0x41}), -1);
  EXPECT_EQ(logs_.count(LOG_WARNING, warning), 1u);
  EXPECT_TRUE(logs_.contains(LOG_ERR, "ptz_port_i2c_open_device: Setting ioctl for i2c failed"));
  EXPECT_TRUE(logs_.contains(LOG_WARNING, "ptz_port_i2c_open: Failed to open_socket"));
  EXPECT_EQ(base()->fd, -1);
  EXPECT_EQ(klass()->get_port_status(base()), 3u);
  // The lock outlives the close.
  EXPECT_TRUE(base()->locked);

  EXPECT_EQ(write({0x41}), -1);
  EXPECT_EQ(write({0x41}), -1);
  EXPECT_EQ(logs_.count(LOG_WARNING, warning), 1u);

  // One reopen succeeds (its second run still fails): the report is armed.
  bus_.fail_slave_force(0);
  // Still -1, because fail_always stays in force: the binding works now, but the transfers after
  // it do not.
  EXPECT_EQ(write({0x41}), -1);
  EXPECT_EQ(logs_.count(LOG_WARNING, warning), 1u);
  bus_.fail_slave_force(EIO);
  EXPECT_EQ(write({0x41}), -1);
  EXPECT_EQ(logs_.count(LOG_WARNING, warning), 2u);
}

// The running pass keeps its chunk size of 32 while the limit is already 20 - 4 = 16, so its
// second frame is refused before it reaches the bus. The pass after the reopen cuts the 70 bytes
// into four frames of 16 and one of 6.
TEST_F(I2cWrite, ASmallerSettingDuringTheWriteEndsItAndTheReopenSendsInTheNewSize)
{
  ready();
  const std::vector<uint8_t> data = counting_bytes(70);
  bus_.on_transfer([&](size_t index) {
    if (index == 0)
      port_->max_write_size = 20;
  });
  EXPECT_EQ(write(data), 70);
  EXPECT_EQ(logs_.count(LOG_ERR, "i2c_write_limited_size:  data size to big: 32 (max: 16) "), 1u);
  const auto transfers = bus_.transfers();
  // One frame of 32, then again from the start in frames of 16.
  ASSERT_EQ(transfers.size(), 6u);
  EXPECT_EQ(transfers[1].messages[0].written(), expected_frame(data.data(), 16));
  EXPECT_EQ(transfers[5].messages[0].written(), expected_frame(data.data() + 64, 6));
}

struct RefusedWriteCase {
  guint32 max_write_size;
};

void PrintTo(const RefusedWriteCase &value, std::ostream *out)
{
  *out << "max_write_size " << value.max_write_size;
}

class I2cWriteRefused : public I2cPortTest, public ::testing::WithParamInterface<RefusedWriteCase> {};

// The unchanged descriptor and the missing binding show that no reopen was tried, and comparing
// the whole log shows that the refusal is reported exactly once.
TEST_P(I2cWriteRefused, SettingsOutsideTheFrameFormatSendNothingAndDoNotReopen)
{
  ready(0, GetParam().max_write_size);
  const int fd = base()->fd;
  EXPECT_EQ(write(counting_bytes(300)), -1);
  EXPECT_EQ(bus_.transfer_count(), 0u);
  EXPECT_EQ(bus_.slave_force_calls().size(), 0u);
  EXPECT_EQ(base()->fd, fd);
  EXPECT_EQ(logs_.texts(),
            std::vector<std::string>{"ptz_port_i2c_write: max_write_size " + std::to_string(GetParam().max_write_size) +
                                     " is outside 5 to 256"});
}

// 4 and 257 are the nearest values outside the range. With 4 no data byte fits, and for 0 and 3 an
// unsigned max_write_size - 4 would wrap to a huge chunk size.
INSTANTIATE_TEST_SUITE_P(Sizes, I2cWriteRefused,
                         ::testing::Values(RefusedWriteCase{0}, RefusedWriteCase{3}, RefusedWriteCase{4},
                                           RefusedWriteCase{257}, RefusedWriteCase{100000}),
                         [](const auto &info) { return "max_" + std::to_string(info.param.max_write_size); });

} // namespace
