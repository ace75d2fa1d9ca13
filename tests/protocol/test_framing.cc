// The framing core: headers and messages parsed where they lie in memory,
// and the builders, whose bytes must be the very bytes the descriptor
// senders put on the wire, since the port manager answers with them.

#include <gyrant-ports/ptz-port-protocol.h>

#include "log_capture.h"
#include "protocol_test_util.h"
#include "ptz-port-framing.h"
#include "ptz-port-protocol-private.h"

#include <gtest/gtest.h>

#include <functional>

#include <sys/socket.h>

namespace {

using gyrant_protocol::HeaderView;
using gyrant_protocol::MessageView;
using gyrant_protocol::parse_header;
using gyrant_protocol::parse_message;
using gyrant_test::Bytes;
using gyrant_test::concat;
using gyrant_test::header_bytes;
using gyrant_test::LogCapture;
using gyrant_test::pattern;
using gyrant_test::read_available;
using gyrant_test::SocketPair;

// ------------------------------------------------------------------------
// Parsing

TEST(ParseHeader, FewerThanEightBytesAreNoHeader)
{
  // Type, length, status and lock type are all non-zero here, so a field taken from a partial
  // header would show up against the zeros expected below.
  const Bytes header = header_bytes(MESSAGE_TYPE_LOCK_RESP, 0x1234, 2, 7);
  // The length claims a full header, so it is the null pointer alone that must be refused.
  EXPECT_FALSE(parse_header(nullptr, 8).complete);
  for (gsize length = 0; length < 8; length++) {
    SCOPED_TRACE(length);
    const HeaderView view = parse_header(header.data(), length);
    EXPECT_FALSE(view.complete);
    EXPECT_FALSE(view.version_ok);
    EXPECT_EQ(view.type, 0u);
    EXPECT_EQ(view.payload_length, 0u);
  }
}

TEST(ParseHeader, ReadsEveryFieldAndChecksTheVersion)
{
  struct Case {
    const char *name;
    Bytes bytes;
    bool version_ok;
    guint type, length, status, lock_type;
  };
  // The bytes are three of version, one of type, two of length, one of status and one of lock
  // type. The rows with 0xFF check that single bytes are read unsigned, as 255, and the last three
  // rows each change one part of version 0.1.1.
  const Case cases[] = {
      {"lock response", header_bytes(MESSAGE_TYPE_LOCK_RESP, 0, 4, 2), true, 3, 0, 4, 2},
      {"length big-endian", header_bytes(MESSAGE_TYPE_SERIAL_DATA, 0x1234), true, 1, 0x1234, 0, 0},
      {"largest length", header_bytes(MESSAGE_TYPE_UNDEFINED, 0xFFFF, 0xFF, 0xFF), true, 0, 0xFFFF, 0xFF, 0xFF},
      {"major differs", header_bytes(MESSAGE_TYPE_CONNECT_REQ, 0, 0, 0, {1, 1, 1}), false, 5, 0, 0, 0},
      {"minor differs", header_bytes(MESSAGE_TYPE_CONNECT_REQ, 0, 0, 0, {0, 2, 1}), false, 5, 0, 0, 0},
      {"patch differs", header_bytes(MESSAGE_TYPE_CONNECT_REQ, 0, 0, 0, {0, 1, 0}), false, 5, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const HeaderView view = parse_header(c.bytes.data(), c.bytes.size());
    // Completeness depends on the eight bytes being there, not on their content. A wrong version
    // still gives a complete view with readable fields, and an announced payload of 0x1234 bytes
    // need not be present.
    EXPECT_TRUE(view.complete);
    EXPECT_EQ(view.version_ok, c.version_ok);
    EXPECT_EQ(view.version_major, c.bytes[0]);
    EXPECT_EQ(view.version_minor, c.bytes[1]);
    EXPECT_EQ(view.version_patch, c.bytes[2]);
    EXPECT_EQ(view.type, c.type);
    EXPECT_EQ(view.payload_length, c.length);
    EXPECT_EQ(view.status, c.status);
    EXPECT_EQ(view.lock_type, c.lock_type);
  }
}

TEST(ParseMessage, CompleteOnlyWithTheWholePayloadAndTakesNoMore)
{
  const Bytes payload = pattern(5);
  const Bytes message = concat({header_bytes(MESSAGE_TYPE_SERIAL_DATA, 5), payload});
  const Bytes followed = concat({message, header_bytes(MESSAGE_TYPE_LOCK_RESP)});

  // The message has 13 bytes, so lengths 8 to 12 hold the header and part of the payload. The size
  // stays 0 until the last byte is there, so a reader that advances by it does not move past an
  // unfinished message.
  for (gsize length = 8; length < message.size(); length++) {
    SCOPED_TRACE(length);
    const MessageView view = parse_message(message.data(), length);
    // The header is known early, so a reader can refuse it before the rest.
    EXPECT_TRUE(view.header.complete);
    EXPECT_EQ(view.header.payload_length, 5u);
    EXPECT_FALSE(view.complete);
    EXPECT_EQ(view.size, 0u);
  }
  EXPECT_FALSE(parse_message(message.data(), 7).header.complete);

  const MessageView view = parse_message(followed.data(), followed.size());
  ASSERT_TRUE(view.complete);
  // Of the 21 bytes given, 13 belong to this message. The size is therefore the offset at which
  // the next header starts.
  EXPECT_EQ(view.size, message.size());
  // The view points into the caller's memory and copies nothing, so it can be used only as long as
  // that buffer lives and stays unchanged.
  EXPECT_EQ(view.payload, followed.data() + 8);
  EXPECT_EQ(Bytes(view.payload, view.payload + view.header.payload_length), payload);

  const Bytes empty = header_bytes(MESSAGE_TYPE_LOCK_REQ, 0, 0, 3);
  const MessageView bare = parse_message(empty.data(), empty.size());
  EXPECT_TRUE(bare.complete);
  EXPECT_EQ(bare.size, 8u);
  // Without a payload the pointer is null, although the message is complete and 8 bytes long. Code
  // using the view has to go by the payload length before it reads through the pointer.
  EXPECT_EQ(bare.payload, nullptr);
}

// ------------------------------------------------------------------------
// Building: the bytes the descriptor senders write

Bytes built(gsize room, const std::function<gsize(guint8 *, gsize)> &build)
{
  // The builder is told about room bytes, but the buffer has 4 more. All of it starts as 0xEE, so
  // a write past the room or past the reported size changes a byte that is checked below.
  Bytes out(room + 4, 0xEE);
  const gsize size = build(out.data(), room);
  EXPECT_LE(size, room);
  // Nothing beyond the message is touched.
  for (gsize i = size; i < out.size(); i++)
    EXPECT_EQ(out[i], 0xEE) << "byte " << i;
  // A refused build reports size 0. The loop above has then checked the whole buffer, and the
  // result is empty, which is what the case with one byte too little room compares against.
  out.resize(size);
  return out;
}

TEST(BuildMessage, SameBytesAsTheSenders)
{
  const Bytes challenge = pattern(PTZ_PORT_CHALLENGE_SIZE);
  const Bytes data = pattern(300);
  const Bytes largest = pattern(gyrant_protocol::kMaxPayloadLength);
  // Each row gives the builder and the descriptor sender the same arguments, with one expected
  // byte string for both. The lambdas hold the payloads above by reference, so those must outlive
  // the table.
  struct Case {
    const char *name;
    std::function<gsize(guint8 *, gsize)> build;
    std::function<bool(int fd)> send;
    Bytes expected;
  };
  // A connect response carries the challenge only with status 0 and a challenge given: 8 + 64 = 72
  // bytes. With status 3, or with a null challenge, the bare 8-byte header is expected.
  const Case cases[] = {
      {"lock response granted",
       [](guint8 *out, gsize room) { return gyrant_protocol::build_lock_resp(out, room, 2, 0); },
       [](int fd) { return send_lock_resp(fd, 2, 0) == TRUE; }, header_bytes(MESSAGE_TYPE_LOCK_RESP, 0, 0, 2)},
      {"lock response refused",
       [](guint8 *out, gsize room) { return gyrant_protocol::build_lock_resp(out, room, 7, 4); },
       [](int fd) { return send_lock_resp(fd, 7, 4) == TRUE; }, header_bytes(MESSAGE_TYPE_LOCK_RESP, 0, 4, 7)},
      {"connect response with challenge",
       [&](guint8 *out, gsize room) { return gyrant_protocol::build_connect_resp(out, room, 0, challenge.data()); },
       [&](int fd) { return send_connect_resp(fd, 0, challenge.data()) == TRUE; },
       concat({header_bytes(MESSAGE_TYPE_CONNECT_RESP, 64), challenge})},
      {"connect response without challenge",
       [](guint8 *out, gsize room) { return gyrant_protocol::build_connect_resp(out, room, 0, nullptr); },
       [](int fd) { return send_connect_resp(fd, 0, nullptr) == TRUE; }, header_bytes(MESSAGE_TYPE_CONNECT_RESP)},
      {"connect response refused drops the challenge",
       [&](guint8 *out, gsize room) { return gyrant_protocol::build_connect_resp(out, room, 3, challenge.data()); },
       [&](int fd) { return send_connect_resp(fd, 3, challenge.data()) == TRUE; },
       header_bytes(MESSAGE_TYPE_CONNECT_RESP, 0, 3)},
      {"empty data message",
       [](guint8 *out, gsize room) {
         // A null pointer is accepted together with length 0 and gives a header alone; with length
         // 1 it is refused, as a later test shows.
         return gyrant_protocol::build_serial_data(out, room, MESSAGE_TYPE_UNDEFINED, nullptr, 0);
       },
       [](int fd) { return send_serial_data(fd, nullptr, 0, 1000, MESSAGE_TYPE_UNDEFINED) == 0; },
       header_bytes(MESSAGE_TYPE_UNDEFINED)},
      {"data message of type 4",
       [&](guint8 *out, gsize room) {
         // The two sides count differently: the builder returns the whole message, 308 bytes here,
         // while the sender returns the 300 bytes of payload.
         return gyrant_protocol::build_serial_data(out, room, MESSAGE_TYPE_CONFIG_REQ, data.data(), data.size());
       },
       [&](int fd) { return send_serial_data(fd, data.data(), 300, 1000, MESSAGE_TYPE_CONFIG_REQ) == 300; },
       concat({header_bytes(MESSAGE_TYPE_CONFIG_REQ, 300), data})},
      {"largest data message",
       [&](guint8 *out, gsize room) {
         return gyrant_protocol::build_serial_data(out, room, MESSAGE_TYPE_UNDEFINED, largest.data(), largest.size());
       },
       [&](int fd) {
         return send_serial_data(fd, largest.data(), static_cast<gint>(largest.size()), 1000, MESSAGE_TYPE_UNDEFINED) ==
                static_cast<gint>(largest.size());
       },
       concat({header_bytes(MESSAGE_TYPE_UNDEFINED, 0xFFFF), largest})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly the room the message needs is enough.
    EXPECT_EQ(built(c.expected.size(), c.build), c.expected);
    // One byte less is refused and nothing is written.
    EXPECT_EQ(built(c.expected.size() - 1, c.build), Bytes{});

    SocketPair pair;
    // Sending and reading follow each other in this thread, so nothing drains the socket during
    // the send. The buffers are enlarged to let the largest message, 8 + 65535 = 65543 bytes, go
    // in at once.
    int size = 1 << 20;
    setsockopt(pair.near_end(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(pair.far_end(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ASSERT_TRUE(c.send(pair.near_end()));
    EXPECT_EQ(read_available(pair.far_end()), c.expected);
  }
}

TEST(BuildMessage, RefusesWhatTheLengthFieldCannotAnnounce)
{
  // 65536 is one more than the 16-bit length field can hold; cut to 16 bits it would read as 0.
  // The output has 16 bytes beyond the payload, so lack of room cannot be what causes the refusal.
  const Bytes data = pattern(gyrant_protocol::kMaxPayloadLength + 1);
  Bytes out(data.size() + 16, 0xEE);
  EXPECT_EQ(
      gyrant_protocol::build_serial_data(out.data(), out.size(), MESSAGE_TYPE_UNDEFINED, data.data(), data.size()), 0u);
  EXPECT_EQ(gyrant_protocol::build_serial_data(out.data(), out.size(), MESSAGE_TYPE_UNDEFINED, nullptr, 1), 0u);
  // Neither refused call may leave a partial message behind, not even a header.
  EXPECT_EQ(out, Bytes(out.size(), 0xEE));
}

TEST(BuildMessage, RoundTripsThroughTheParser)
{
  // 1000 is 0x03E8, so both length bytes are non-zero and swapping them on either side would break
  // the round trip. The parser is given the 1008 bytes built, not the 1100 of the buffer.
  const Bytes data = pattern(1000);
  Bytes out(1100);
  const gsize size =
      gyrant_protocol::build_serial_data(out.data(), out.size(), MESSAGE_TYPE_SERIAL_DATA, data.data(), data.size());
  const MessageView view = parse_message(out.data(), size);
  ASSERT_TRUE(view.complete);
  EXPECT_TRUE(view.header.version_ok);
  EXPECT_EQ(view.header.type, static_cast<guint>(MESSAGE_TYPE_SERIAL_DATA));
  EXPECT_EQ(view.size, size);
  EXPECT_EQ(Bytes(view.payload, view.payload + view.header.payload_length), data);
}

// The port manager refuses a wrong version with the receivers' own line.
TEST(CheckVersion, LogsLikeTheReceivers)
{
  // Two parts of the version are wrong, yet one line is expected for the whole check, naming the
  // version received and the one required.
  const Bytes wrong = header_bytes(MESSAGE_TYPE_CONNECT_REQ, 0, 0, 0, {0, 2, 9});
  LogCapture log;
  EXPECT_FALSE(gyrant_protocol::check_version(parse_header(wrong.data(), wrong.size())));
  EXPECT_EQ(log.count(LOG_ERR, "check_message_version failed, got 0.2.9, expected 0.1.1"), 1u);
  EXPECT_EQ(log.texts().size(), 1u);

  // Without clearing, the line from the wrong version would still be there and the check for
  // silence below would fail.
  log.clear();
  const Bytes right = header_bytes(MESSAGE_TYPE_CONNECT_REQ);
  EXPECT_TRUE(gyrant_protocol::check_version(parse_header(right.data(), right.size())));
  EXPECT_TRUE(log.texts().empty());
}

} // namespace
