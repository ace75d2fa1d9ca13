// The message header as bytes, the version check and the status
// conversions.

#include <gyrant-ports/ptz-port-protocol.h>

#include "log_capture.h"
#include "protocol_test_util.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using gyrant_test::Bytes;
using gyrant_test::LogCapture;

// Copies the whole struct out as raw memory, so one comparison covers every byte and also shows a
// setter that spills into a neighbouring field. The expected arrays hold eight bytes, so padding
// or a new field would fail these tests.
Bytes bytes_of(const PTZPortMessageHeader &header)
{
  const auto *bytes = reinterpret_cast<const guint8 *>(&header);
  return Bytes(bytes, bytes + sizeof(header));
}

PTZPortMessageHeader header_from(const Bytes &bytes)
{
  PTZPortMessageHeader header;
  std::memcpy(&header, bytes.data(), sizeof(header));
  return header;
}

TEST(MessageHeader, InitLeavesOnlyTheVersion)
{
  PTZPortMessageHeader header;
  // Without this fill, bytes that init_message left untouched might happen to be zero already, and
  // the test would pass by luck.
  std::memset(&header, 0xEE, sizeof(header));
  init_message(&header);
  // The first three bytes are the version 0.1.1. After them come the type, two bytes of length,
  // the status and the lock type.
  EXPECT_EQ(bytes_of(header), (Bytes{0, 1, 1, 0, 0, 0, 0, 0}));
}

TEST(MessageHeader, SettersStoreTheLowBitsAtTheirOffsets)
{
  PTZPortMessageHeader header;
  init_message(&header);
  // Three of the values carry bits above the low eight, and these must be dropped: 0x105 is stored
  // as 5, 0x202 as 2 and 0x307 as 7. The length 300 is 0x012C and fits its two bytes as 0x01,
  // 0x2C.
  set_message_type(0x105, &header);
  set_message_length(300, &header);
  set_message_status(0x202, &header);
  set_message_lock_type(0x307, &header);
  EXPECT_EQ(bytes_of(header), (Bytes{0, 1, 1, 5, 0x01, 0x2C, 2, 7}));
  EXPECT_EQ(get_message_type(&header), 5u);
  EXPECT_EQ(get_message_length(&header), 300u);
  EXPECT_EQ(get_message_status(&header), 2u);
  EXPECT_EQ(get_message_lock_type(&header), 7u);
}

TEST(MessageHeader, LengthIsSixteenBitsBigEndian)
{
  struct Case {
    gint length;
    guint8 high;
    guint8 low;
    guint read_back;
  };
  // 65535 is the largest length that survives. 65536 is 0x10000, whose top bit has no byte to go
  // to, so it reads back as 0, and 65537 reads back as 1.
  const Case cases[] = {{0, 0, 0, 0},     {255, 0, 0xFF, 255}, {256, 1, 0, 256}, {65535, 0xFF, 0xFF, 65535},
                        {65536, 0, 0, 0}, {65537, 0, 1, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.length);
    PTZPortMessageHeader header;
    init_message(&header);
    set_message_length(c.length, &header);
    EXPECT_EQ(header.length[0], c.high);
    EXPECT_EQ(header.length[1], c.low);
    EXPECT_EQ(get_message_length(&header), c.read_back);
  }
}

TEST(MessageHeader, GettersReadBytesAsTheyArrive)
{
  // Building the header from bytes keeps the setters out of it, so a matching mistake in a setter
  // and its getter cannot cancel out. All the field values have the high bit set: a getter that
  // went through a signed char would give 0xFFFFFFFE for the type instead of 0xFE.
  const PTZPortMessageHeader header = header_from({0, 1, 1, 0xFE, 0xAB, 0xCD, 0xFD, 0xFC});
  EXPECT_EQ(get_message_type(&header), 0xFEu);
  EXPECT_EQ(get_message_length(&header), 0xABCDu);
  EXPECT_EQ(get_message_status(&header), 0xFDu);
  EXPECT_EQ(get_message_lock_type(&header), 0xFCu);
}

TEST(MessageHeader, VersionCheckAcceptsOnlyZeroOneOne)
{
  struct Case {
    Bytes version;
    bool accepted;
    const char *line;
  };
  const Case cases[] = {
      {{0, 1, 1}, true, nullptr},
      {{0, 1, 2}, false, "check_message_version failed, got 0.1.2, expected 0.1.1"},
      {{1, 1, 1}, false, "check_message_version failed, got 1.1.1, expected 0.1.1"},
      {{0, 2, 1}, false, "check_message_version failed, got 0.2.1, expected 0.1.1"},
      {{255, 0, 0}, false, "check_message_version failed, got 255.0.0, expected 0.1.1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line ? c.line : "0.1.1");
    LogCapture log;
    Bytes bytes = c.version;
    // header_from copies sizeof(header) bytes, so the three version bytes must be padded to eight
    // or it would read past the end of the vector.
    bytes.insert(bytes.end(), {5, 0, 0, 0, 0});
    const PTZPortMessageHeader header = header_from(bytes);
    EXPECT_EQ(check_message_version(&header), c.accepted ? TRUE : FALSE);
    if (c.line != nullptr) {
      // Comparing the whole list proves that this is the sole line; the count below adds its
      // priority.
      EXPECT_EQ(log.texts(), std::vector<std::string>{c.line});
      EXPECT_EQ(log.count(LOG_ERR, c.line), 1u);
    } else {
      EXPECT_TRUE(log.texts().empty());
    }
  }
}

TEST(StatusConversion, MessageToPort)
{
  // Port status 2 has no message counterpart, so the values above 0 shift by two: 1 becomes 3 and
  // 5 becomes 7.
  const std::pair<guint, guint> known[] = {{0, 1}, {1, 3}, {2, 4}, {3, 5}, {4, 6}, {5, 7}};
  for (const auto &[message_status, port_status] : known) {
    LogCapture log;
    EXPECT_EQ(ptz_port_protocol_message_status_to_port_status(message_status), port_status);
    EXPECT_TRUE(log.texts().empty());
  }
  for (const guint unknown : {6u, 7u, 255u}) {
    LogCapture log;
    // An unknown status falls back to 3, the same result as for message status 1, so the log line
    // is what tells the two apart.
    EXPECT_EQ(ptz_port_protocol_message_status_to_port_status(unknown), 3u);
    const std::string line =
        "ptz_port_protocol_message_status_to_port_status:Unknown message_status = " + std::to_string(unknown);
    EXPECT_EQ(log.count(LOG_ERR, line), 1u) << line;
    EXPECT_EQ(log.texts().size(), 1u);
  }
}

TEST(StatusConversion, PortToMessage)
{
  const std::pair<guint, guint> known[] = {{1, 0}, {3, 1}, {4, 2}, {5, 3}, {6, 4}, {7, 5}};
  for (const auto &[port_status, message_status] : known) {
    LogCapture log;
    EXPECT_EQ(ptz_port_protocol_port_status_to_message_status(port_status), message_status);
    EXPECT_TRUE(log.texts().empty());
  }
  // The value 2 is the gap inside the port statuses, while 0 and 8 lie just outside them. The
  // fallback 1 converts back to port status 3, which agrees with the fallback of the other
  // direction.
  for (const guint unknown : {0u, 2u, 8u}) {
    LogCapture log;
    EXPECT_EQ(ptz_port_protocol_port_status_to_message_status(unknown), 1u);
    const std::string line =
        "ptz_port_protocol_port_status_to_message_status: Unknown port_status = " + std::to_string(unknown);
    EXPECT_EQ(log.count(LOG_ERR, line), 1u) << line;
    EXPECT_EQ(log.texts().size(), 1u);
  }
}

TEST(StatusConversion, TheTwoAreInverse)
{
  for (guint message_status = 0; message_status <= 5; message_status++)
    EXPECT_EQ(ptz_port_protocol_port_status_to_message_status(
                  ptz_port_protocol_message_status_to_port_status(message_status)),
              message_status);
  // Port status 2 is left out because it would not return to itself: it falls back to message
  // status 1, which converts to 3.
  for (const guint port_status : {1u, 3u, 4u, 5u, 6u, 7u})
    EXPECT_EQ(
        ptz_port_protocol_message_status_to_port_status(ptz_port_protocol_port_status_to_message_status(port_status)),
        port_status);
}

} // namespace
