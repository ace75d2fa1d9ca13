// Connection messages: the bytes each sender puts on the wire, each sender
// paired with its receiver, and each receiver given what a real peer can
// send (wrong version or type, a length that disagrees, a payload cut short,
// a peer that closes, more data than a buffer holds).

#include <gyrant-ports/ptz-port-protocol.h>

#include <gyrant-ports/ptz-common.h>

#include "log_capture.h"
#include "protocol_test_util.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using gyrant_test::Bytes;
using gyrant_test::concat;
using gyrant_test::ConfigPtr;
using gyrant_test::header_bytes;
using gyrant_test::LogCapture;
using gyrant_test::pattern;
using gyrant_test::PeerScript;
using gyrant_test::read_available;
using gyrant_test::ScriptedPeer;
using gyrant_test::SocketPair;
using gyrant_test::Stopwatch;

// A peer that sends these bytes and then either closes or stays silent.
struct Peer {
  // Members are initialised in declaration order, so script is built before peer, which takes it.
  // The far socket is handed over by release_far(), and finish() must succeed here, before the
  // receiver under test gets its turn.
  Peer(SocketPair &pair, const Bytes &bytes, bool then_close)
      : script(then_close ? PeerScript().write(bytes).close() : PeerScript().write(bytes)),
        peer(pair.release_far(), script)
  {
    EXPECT_TRUE(peer.finish()) << peer.failure();
  }
  PeerScript script;
  ScriptedPeer peer;
};

// The bytes are copied out before the array goes, because g_array_free with TRUE releases the
// element data too.
Bytes serialized(const PTZPortConfig *config)
{
  GArray *array = ptz_port_config_serialize(config);
  Bytes bytes(reinterpret_cast<guint8 *>(array->data), reinterpret_cast<guint8 *>(array->data) + array->len);
  g_array_free(array, TRUE);
  return bytes;
}

// ------------------------------------------------------------------------
// Connect request

TEST(ConnectRequest, BytesOnTheWireAndTheReceiver)
{
  // The eight header bytes are the version 0.1.1, the type, a two-byte length with the high byte
  // first, the status and the lock type. read_available takes the first request off the socket, so
  // a second one has to be sent for get_connect_req.
  SocketPair pair;
  EXPECT_EQ(send_connect_req(pair.near_end()), 0);
  EXPECT_EQ(read_available(pair.far_end()), (Bytes{0x00, 0x01, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00}));

  EXPECT_EQ(send_connect_req(pair.near_end()), 0);
  EXPECT_EQ(get_connect_req(pair.far_end()), 0);
}

TEST(ConnectRequest, ReceiverRefusesWhatIsNotAConnectRequest)
{
  // The rows separate two kinds of refusal: a version mismatch gives 6 and one log line, while a
  // wrong type or a closed connection gives 1 in silence. With then_close false the connection
  // stays open, so the receiver must decide from the header alone.
  struct Case {
    const char *name;
    Bytes input;
    bool then_close;
    gint result;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"wrong version",
       header_bytes(5, 0, 0, 0, {0, 1, 2}),
       false,
       6,
       {"check_message_version failed, got 0.1.2, expected 0.1.1"}},
      {"wrong type", header_bytes(MESSAGE_TYPE_LOCK_REQ), false, 1, {}},
      {"closes inside the header", {0, 1, 1, 5, 0}, true, 1, {}},
      {"closes at once", {}, true, 1, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    Peer peer(pair, c.input, c.then_close);
    LogCapture log;
    // The time limit catches a receiver that keeps waiting on a connection that is silent or
    // already closed, when it should give up.
    Stopwatch watch;
    EXPECT_EQ(get_connect_req(pair.near_end()), c.result);
    EXPECT_LT(watch.elapsed_ms(), 2000);
    EXPECT_EQ(log.texts(), c.lines);
  }
}

TEST(ConnectRequest, SendersFailOnADeadConnection)
{
  // An invalid descriptor and a closed peer must both be reported to the caller. The two response
  // senders return a boolean, so their failure is false, where the request and gap time senders
  // return 1.
  EXPECT_EQ(send_connect_req(-1), 1);
  SocketPair pair;
  pair.close_far();
  EXPECT_EQ(send_connect_req(pair.near_end()), 1);
  EXPECT_FALSE(send_connect_resp(pair.near_end(), 0, nullptr));
  EXPECT_FALSE(send_link_resp(pair.near_end(), 0));
  EXPECT_EQ(send_gap_time(pair.near_end(), 10), 1);
}

// ------------------------------------------------------------------------
// Connect response

TEST(ConnectResponse, StatusZeroWithPayloadIs72Bytes)
{
  SocketPair pair;
  // 72 bytes are the 8-byte header plus the 64-byte payload. The header carries 0, 64 as its
  // length and 0 as its status.
  const Bytes challenge = pattern(64, 9);
  EXPECT_TRUE(send_connect_resp(pair.near_end(), 0, challenge.data()));
  const Bytes wire = read_available(pair.far_end());
  ASSERT_EQ(wire.size(), 72u);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 8), (Bytes{0, 1, 1, 6, 0, 64, 0, 0}));
  EXPECT_EQ(Bytes(wire.begin() + 8, wire.end()), challenge);

  EXPECT_TRUE(send_connect_resp(pair.near_end(), 0, challenge.data()));
  void *payload = nullptr;
  guint payload_length = 0;
  // On success the receiver hands over a buffer that the caller owns and must release with g_free.
  // The length is stored alongside it.
  EXPECT_EQ(get_connect_resp(pair.far_end(), &payload, &payload_length, 0), 0);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload_length, 64u);
  EXPECT_EQ(Bytes(static_cast<guint8 *>(payload), static_cast<guint8 *>(payload) + 64), challenge);
  g_free(payload);
}

// A payload goes out only when the status is 0 and a pointer is given. Status 2 with 64 bytes at
// hand still yields length 0.
TEST(ConnectResponse, OtherStatusOrNoPayloadIsAHeaderOnly)
{
  SocketPair pair;
  const Bytes challenge = pattern(64);
  EXPECT_TRUE(send_connect_resp(pair.near_end(), 2, challenge.data()));
  EXPECT_EQ(read_available(pair.far_end()), (Bytes{0, 1, 1, 6, 0, 0, 2, 0}));
  EXPECT_TRUE(send_connect_resp(pair.near_end(), 0, nullptr));
  EXPECT_EQ(read_available(pair.far_end()), (Bytes{0, 1, 1, 6, 0, 0, 0, 0}));

  // Without a payload the receiver accepts null for both output places. A non-zero status such as
  // 5 comes back as the result, and the final empty read shows that no payload bytes trailed
  // behind it.
  EXPECT_TRUE(send_connect_resp(pair.near_end(), 0, nullptr));
  EXPECT_EQ(get_connect_resp(pair.far_end(), nullptr, nullptr, 0), 0);
  EXPECT_TRUE(send_connect_resp(pair.near_end(), 5, challenge.data()));
  EXPECT_EQ(get_connect_resp(pair.far_end(), nullptr, nullptr, 0), 5);
  EXPECT_TRUE(read_available(pair.far_end()).empty());
}

TEST(ConnectResponse, ReceiverGivenWhatAPeerCanSend)
{
  const Bytes payload = pattern(64);
  // left_unread counts the bytes still in the socket after the call. It shows whether the receiver
  // stopped at the header, as when 64 payload bytes follow a refusal, or went on to read the
  // payload.
  struct Case {
    const char *name;
    Bytes input;
    bool then_close;
    bool payload_place;
    gint result;
    bool payload_handed_over;
    std::vector<std::string> lines;
    size_t left_unread;
  };
  // Results 1, 2 and 6 are the receiver's own failures, while 4 is the peer's status passed
  // through. The status is judged before the payload, so a refusal with 64 bytes behind it gives 4
  // and leaves them unread. A length of 32 gives 2 and is not read either. In the cut-short row
  // the 30 bytes are consumed and the result is 1, yet the buffer has already been handed over.
  const Case cases[] = {
      {"64 bytes but no place for them", concat({header_bytes(6, 64), payload}), false, false, 2, false, {}, 64},
      {"a lock response",
       header_bytes(MESSAGE_TYPE_LOCK_RESP, 0, 0, 2),
       false,
       true,
       1,
       false,
       {"get_connect_resp: Got unexpected message=3"},
       0},
      {"wrong version",
       header_bytes(6, 0, 0, 0, {1, 1, 1}),
       false,
       true,
       6,
       false,
       {"check_message_version failed, got 1.1.1, expected 0.1.1"},
       0},
      {"refused", header_bytes(6, 0, 4), false, true, 4, false, {}, 0},
      {"refused with a payload", concat({header_bytes(6, 64, 4), payload}), false, true, 4, false, {}, 64},
      {"length that disagrees", concat({header_bytes(6, 32), pattern(32)}), false, true, 2, false, {}, 32},
      {"payload cut short", concat({header_bytes(6, 64), pattern(30)}), true, true, 1, true, {}, 0},
      {"closes before the header", {}, true, true, 1, false, {}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    Peer peer(pair, c.input, c.then_close);
    LogCapture log;
    void *received = nullptr;
    // 12345 is a marker that no row may change: the length is stored only when the whole response
    // succeeds.
    guint received_length = 12345;
    EXPECT_EQ(get_connect_resp(pair.near_end(), c.payload_place ? &received : nullptr, &received_length, 0), c.result);
    EXPECT_EQ(received != nullptr, c.payload_handed_over);
    EXPECT_EQ(received_length, 12345u);
    // The release is unconditional because a failed call may still have handed over a buffer, as
    // the cut-short row does. g_free accepts null for the other rows.
    g_free(received);
    EXPECT_EQ(log.texts(), c.lines);
    for (const auto &line : log.lines())
      EXPECT_EQ(line.priority, LOG_ERR);
    EXPECT_EQ(read_available(pair.near_end()).size(), c.left_unread);
  }
}

TEST(ConnectResponse, RetriesWaitForALateResponse)
{
  // ScriptedPeer is used directly because Peer calls finish() in its constructor, before the
  // receiver could start waiting. The response comes 1200 ms late, and two retries must outlast
  // that without logging anything.
  SocketPair pair;
  ScriptedPeer peer(pair.release_far(), PeerScript().wait_ms(1200).write(header_bytes(6, 0, 0)));
  LogCapture log;
  EXPECT_EQ(get_connect_resp(pair.near_end(), nullptr, nullptr, 2), 0);
  EXPECT_TRUE(log.texts().empty());
}

// ------------------------------------------------------------------------
// Link request and response

TEST(LinkRequest, BytesOnTheWireAndTheReceiver)
{
  SocketPair pair;
  // Here the receiver is told how many bytes to expect, 20, and hands over a buffer that the
  // caller frees. This differs from get_connect_resp, which reports the length itself.
  const Bytes payload = pattern(20, 3);
  EXPECT_EQ(send_link_req(pair.near_end(), 20, payload.data()), 0);
  EXPECT_EQ(read_available(pair.far_end()), concat({{0, 1, 1, 7, 0, 20, 0, 0}, payload}));

  EXPECT_EQ(send_link_req(pair.near_end(), 20, payload.data()), 0);
  void *received = nullptr;
  EXPECT_EQ(get_link_req(pair.far_end(), &received, 20), 0);
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(Bytes(static_cast<guint8 *>(received), static_cast<guint8 *>(received) + 20), payload);
  g_free(received);

  // A zero length with a null payload is a valid request and produces just the header.
  EXPECT_EQ(send_link_req(pair.near_end(), 0, nullptr), 0);
  EXPECT_EQ(read_available(pair.far_end()), (Bytes{0, 1, 1, 7, 0, 0, 0, 0}));
}

TEST(LinkRequest, ReceiverGivenWhatAPeerCanSend)
{
  // In contrast to get_connect_resp, no row leaves a buffer behind: received stays null even when
  // the payload breaks off midway, and also when an empty request is accepted with result 0.
  struct Case {
    const char *name;
    Bytes input;
    bool then_close;
    guint expected_length;
    gint result;
    std::vector<std::string> lines;
    size_t left_unread;
  };
  // 276 is 256 + 20, so its low length byte equals the expected 20. A receiver that compared just
  // that byte would accept the message; both bytes must count, and the 276 payload bytes stay
  // unread. In the cut-short row the 12 bytes that arrived are consumed and the result is 2, the
  // same as for a wrong length.
  const Case cases[] = {
      {"length that disagrees", concat({header_bytes(7, 276), pattern(276)}), false, 20, 2, {}, 276},
      {"no payload expected", header_bytes(7, 0), false, 0, 0, {}, 0},
      {"wrong type", header_bytes(MESSAGE_TYPE_LINK_RESP), false, 20, 1, {}, 0},
      {"wrong version",
       header_bytes(7, 20, 0, 0, {0, 2, 1}),
       false,
       20,
       6,
       {"check_message_version failed, got 0.2.1, expected 0.1.1"},
       0},
      {"payload cut short", concat({header_bytes(7, 20), pattern(12)}), true, 20, 2, {}, 0},
      {"closes inside the header", {0, 1, 1}, true, 20, 1, {}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    Peer peer(pair, c.input, c.then_close);
    LogCapture log;
    void *received = nullptr;
    EXPECT_EQ(get_link_req(pair.near_end(), &received, c.expected_length), c.result);
    EXPECT_EQ(received, nullptr);
    EXPECT_EQ(log.texts(), c.lines);
    EXPECT_EQ(read_available(pair.near_end()).size(), c.left_unread);
  }
}

// The missing output place is noticed before anything is read, so all 12 bytes, header 8 and
// payload 4, are still in the socket.
TEST(LinkRequest, NoPlaceForThePayloadReadsNothing)
{
  SocketPair pair;
  EXPECT_EQ(send_link_req(pair.near_end(), 4, pattern(4).data()), 0);
  EXPECT_EQ(get_link_req(pair.far_end(), nullptr, 4), 1);
  EXPECT_EQ(read_available(pair.far_end()).size(), 12u);
}

TEST(LinkRequest, PayloadBeyondTheLengthFieldIsNotSent)
{
  SocketPair pair;
  // The length field has 16 bits and ends at 65535. 65536 would wrap to 0 and announce an empty
  // message with 64 KiB behind it, so the sender must refuse before writing even the header.
  const Bytes payload = pattern(65536);
  LogCapture log;
  EXPECT_NE(send_link_req(pair.near_end(), 65536, payload.data()), 0);
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"send_link_req: payload of 65536 bytes exceeds the message length field"});
  EXPECT_TRUE(read_available(pair.far_end()).empty());
}

TEST(LinkResponse, BytesOnTheWireAndTheReceiver)
{
  SocketPair pair;
  EXPECT_TRUE(send_link_resp(pair.near_end(), 5));
  EXPECT_EQ(read_available(pair.far_end()), (Bytes{0, 1, 1, 8, 0, 0, 5, 0}));
  // The status travels in the seventh header byte and comes back unchanged as the result, zero
  // meaning success.
  for (const guint status : {0u, 2u, 5u}) {
    EXPECT_TRUE(send_link_resp(pair.near_end(), status));
    EXPECT_EQ(get_link_resp(pair.far_end(), 0), static_cast<gint>(status));
  }
}

TEST(LinkResponse, ReceiverGivenWhatAPeerCanSend)
{
  struct Case {
    const char *name;
    Bytes input;
    bool then_close;
    gint result;
  };
  // A link response consists of a header alone, so each row is settled there: 1 for a wrong type
  // or an early close, 6 for a wrong version.
  const Case cases[] = {
      {"wrong type", header_bytes(MESSAGE_TYPE_CONNECT_RESP, 0, 0), false, 1},
      {"wrong version", header_bytes(8, 0, 0, 0, {0, 1, 0}), false, 6},
      {"closes", {0, 1, 1, 8}, true, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    Peer peer(pair, c.input, c.then_close);
    EXPECT_EQ(get_link_resp(pair.near_end(), 0), c.result);
  }
}

// ------------------------------------------------------------------------
// Config request

TEST(ConfigRequest, SerialRecordOnTheWireAndBack)
{
  // The casts only satisfy the gchar * fields. The strings are literals, so this record must never
  // be written to or freed as if it owned them.
  PTZPortConfig config = {};
  config.serial.type = PTZ_PORT_CONFIG_TYPE_SERIAL;
  config.serial.port_mode = const_cast<gchar *>("RS485_4");
  config.serial.baud_rate = 19200;
  config.serial.data_bits = 7;
  config.serial.stop_bits = 2;
  config.serial.parity = const_cast<gchar *>("Mark");
  // Two flags are set and two are left false, so a flag that is swapped or shifted on the way
  // shows up in the checks at the end.
  config.serial.flow_control_rtscts = TRUE;
  config.serial.termination = TRUE;
  // The expected payload comes from the serializer itself, so the wire check covers the framing:
  // type, length and an unaltered record. The field checks after the receive cover the contents.
  const Bytes record = serialized(&config);

  SocketPair pair;
  EXPECT_EQ(send_config_req(pair.near_end(), &config), 0);
  EXPECT_EQ(read_available(pair.far_end()),
            concat({header_bytes(MESSAGE_TYPE_CONFIG_REQ, static_cast<guint>(record.size())), record}));

  EXPECT_EQ(send_config_req(pair.near_end(), &config), 0);
  // ConfigPtr takes the returned record, so it is released even when an assertion ends the test
  // early.
  ConfigPtr received(get_config_req(pair.far_end(), 1000));
  ASSERT_TRUE(received);
  EXPECT_EQ(received->type, PTZ_PORT_CONFIG_TYPE_SERIAL);
  EXPECT_STREQ(received->serial.port_mode, "RS485_4");
  EXPECT_EQ(received->serial.baud_rate, 19200);
  EXPECT_EQ(received->serial.data_bits, 7);
  EXPECT_EQ(received->serial.stop_bits, 2);
  EXPECT_STREQ(received->serial.parity, "Mark");
  EXPECT_TRUE(received->serial.flow_control_rtscts);
  EXPECT_FALSE(received->serial.flow_control_xonxoff);
  EXPECT_FALSE(received->serial.bias);
  EXPECT_TRUE(received->serial.termination);
}

// A null config is sent as a header with length 0, and the receiver answers it with null. Null
// from get_config_req therefore covers an empty request as well as the failures further down.
TEST(ConfigRequest, NoRecordIsAnEmptyRequest)
{
  SocketPair pair;
  EXPECT_EQ(send_config_req(pair.near_end(), nullptr), 0);
  EXPECT_EQ(read_available(pair.far_end()), (Bytes{0, 1, 1, 4, 0, 0, 0, 0}));
  EXPECT_EQ(send_config_req(pair.near_end(), nullptr), 0);
  EXPECT_EQ(get_config_req(pair.far_end(), 1000), nullptr);
}

// Serialization has to succeed before anything is written. A type it does not implement gives 3,
// set apart from the 1 for an oversized record, and the socket stays empty.
TEST(ConfigRequest, RecordWithoutSerializedFormIsNotSent)
{
  PTZPortConfig config = {};
  config.i2c.type = PTZ_PORT_CONFIG_TYPE_I2C;
  SocketPair pair;
  LogCapture log;
  EXPECT_EQ(send_config_req(pair.near_end(), &config), 3);
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{"Unknown PTZPortConfigType: 3",
                                      "ptz_port_config_serialize: PTZPortConfigType 3 - not implemented"}));
  EXPECT_EQ(log.lines().at(0).priority, LOG_ERR);
  EXPECT_TRUE(read_available(pair.far_end()).empty());
}

TEST(ConfigRequest, RecordBeyondTheLengthFieldIsNotSent)
{
  // The string must outlive config, which merely points into it. The record is a 4-byte type, a
  // 4-byte string length and 70000 characters, 70008 bytes in all, which is more than the 65535
  // the length field can express.
  const std::string huge(70000, 'x');
  PTZPortConfig config = {};
  config.coax.type = PTZ_PORT_CONFIG_TYPE_COAX;
  config.coax.port_mode = const_cast<gchar *>(huge.c_str());
  SocketPair pair;
  LogCapture log;
  EXPECT_EQ(send_config_req(pair.near_end(), &config), 1);
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"send_config_req: payload of 70008 bytes exceeds the message length field"});
  EXPECT_TRUE(read_available(pair.far_end()).empty());
}

TEST(ConfigRequest, ReceiverGivenWhatAPeerCanSend)
{
  // The record holds type 2 in four bytes, string length 5 in four bytes and the five characters
  // of RS485, 13 bytes in total. Cutting it at 10 leaves both numbers whole and just two
  // characters.
  const Bytes coax = {0, 0, 0, 2, 0, 0, 0, 5, 'R', 'S', '4', '8', '5'};
  const Bytes coax_cut(coax.begin(), coax.begin() + 10);
  struct Case {
    const char *name;
    Bytes input;
    bool then_close;
    std::vector<std::string> lines;
  };
  // The same 10 bytes fail at two different depths. Under a header that says 13, the read itself
  // falls short and nothing is logged. Under a header that says 10, the message is complete, but
  // the record promises 5 characters and has 2, so the deserializer reports it. The first two rows
  // carry a valid record, which leaves the header as the sole reason to refuse.
  const Case cases[] = {
      {"wrong type", concat({header_bytes(MESSAGE_TYPE_SERIAL_DATA, 13), coax}), false, {}},
      {"wrong version",
       concat({header_bytes(4, 13, 0, 0, {0, 0, 1}), coax}),
       false,
       {"check_message_version failed, got 0.0.1, expected 0.1.1"}},
      {"payload cut short", concat({header_bytes(4, 13), coax_cut}), true, {}},
      {"record cut short",
       concat({header_bytes(4, 10), coax_cut}),
       false,
       {"ptz_port_config_deserialize: PTZPortConfigType 2 - record cut short"}},
      {"closes inside the header", {0, 1}, true, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    Peer peer(pair, c.input, c.then_close);
    LogCapture log;
    EXPECT_EQ(get_config_req(pair.near_end(), 1000), nullptr);
    EXPECT_EQ(log.texts(), c.lines);
  }
}

TEST(ConfigRequest, ReceiverWaitsTheGivenTimeForTheHeader)
{
  // The far end stays open and silent, so only the timeout can end the call. The lower bound of 90
  // leaves some slack for timer rounding below 100 ms, and the upper one allows for a busy
  // machine.
  SocketPair pair;
  Stopwatch watch;
  EXPECT_EQ(get_config_req(pair.near_end(), 100), nullptr);
  EXPECT_GE(watch.elapsed_ms(), 90);
  EXPECT_LT(watch.elapsed_ms(), 1000);
}

// ------------------------------------------------------------------------
// Gap time

TEST(GapTime, OneSerializedValue)
{
  SocketPair pair;
  // Four different byte values make the order visible: the value is sent with its highest byte
  // first.
  EXPECT_EQ(send_gap_time(pair.near_end(), 0x01020304), 0);
  EXPECT_EQ(read_available(pair.far_end()), (Bytes{0, 1, 1, 9, 0, 4, 0, 0, 1, 2, 3, 4}));
}

// ------------------------------------------------------------------------
// Generic request

TEST(GenericRequest, TakesWhateverComesNext)
{
  // Both messages are queued before the first read, so the receiver must consume exactly one
  // message per call. Reading past the 12 bytes of the gap time would spoil the lock request
  // behind it.
  SocketPair pair;
  EXPECT_EQ(send_gap_time(pair.near_end(), 250), 0);
  EXPECT_EQ(send_lock_req(pair.near_end(), 7, 1000), 0);

  guint8 buffer[16] = {};
  // 99 is a marker that neither message carries, which proves that both outputs are written, the
  // lock type even when it is 0.
  guint type = 99;
  guint lock_type = 99;
  EXPECT_EQ(get_generic_req(pair.far_end(), buffer, sizeof(buffer), &type, &lock_type), 4);
  EXPECT_EQ(type, static_cast<guint>(MESSAGE_TYPE_GAP_TIME));
  EXPECT_EQ(lock_type, 0u);
  EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0, 0, 0, 250}));

  // The result is the payload size, so 0 is a success here: the lock request has no payload and
  // its lock type 7 sits in the header.
  EXPECT_EQ(get_generic_req(pair.far_end(), buffer, sizeof(buffer), &type, &lock_type), 0);
  EXPECT_EQ(type, static_cast<guint>(MESSAGE_TYPE_LOCK_REQ));
  EXPECT_EQ(lock_type, 7u);
}

TEST(GenericRequest, ReceiverGivenWhatAPeerCanSend)
{
  struct Case {
    const char *name;
    Bytes input;
    bool then_close;
    gint result;
    // A stored_type of 99 means the outputs were left alone because the header was never accepted.
    // Once it is accepted, type and lock type are stored even if the payload then fails.
    guint stored_type;
    std::vector<std::string> lines;
    int priority;
    size_t left_unread;
  };
  // Sizes 16 and 17 sit on either side of the buffer limit. An oversized payload is refused whole,
  // not truncated, so its 17 or 20 bytes remain in the socket and the next read would start inside
  // them, not at a header. Each failure gives -1, including the wrong version that other receivers
  // report as 6. Rows without log lines have priority 0, which is never compared.
  const Case cases[] = {
      {"more than the buffer holds",
       concat({header_bytes(1, 20, 0, 6), pattern(20)}),
       false,
       -1,
       1,
       {"get_generic_req: Data size exceeds read buffer size"},
       LOG_WARNING,
       20},
      {"one byte more than the buffer holds",
       concat({header_bytes(1, 17, 0, 6), pattern(17)}),
       false,
       -1,
       1,
       {"get_generic_req: Data size exceeds read buffer size"},
       LOG_WARNING,
       17},
      {"exactly the buffer", concat({header_bytes(1, 16, 0, 6), pattern(16)}), false, 16, 1, {}, 0, 0},
      {"payload cut short",
       concat({header_bytes(1, 10, 0, 6), pattern(4)}),
       true,
       -1,
       1,
       {"get_generic_req: Failed to read data"},
       LOG_WARNING,
       0},
      {"wrong version",
       concat({header_bytes(1, 4, 0, 6, {0, 1, 3}), pattern(4)}),
       false,
       -1,
       99,
       {"check_message_version failed, got 0.1.3, expected 0.1.1"},
       LOG_ERR,
       4},
      {"closes inside the header", {0, 1, 1, 1, 0, 4}, true, -1, 99, {}, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    Peer peer(pair, c.input, c.then_close);
    LogCapture log;
    // 16 usable bytes and a guard behind them that must stay untouched.
    Bytes buffer(24, 0xEE);
    guint type = 99;
    guint lock_type = 99;
    // The size passed is 16 although the buffer has 24 bytes, so a write beyond the stated limit
    // lands in the guard and does not corrupt other memory.
    EXPECT_EQ(get_generic_req(pair.near_end(), buffer.data(), 16, &type, &lock_type), c.result);
    EXPECT_EQ(type, c.stored_type);
    EXPECT_EQ(lock_type, c.stored_type == 99 ? 99u : 6u);
    EXPECT_EQ(Bytes(buffer.begin() + 16, buffer.end()), Bytes(8, 0xEE));
    // Only a positive result is a byte count. Converting -1 to size_t would give a huge length, so
    // failures must skip this comparison.
    if (c.result > 0) {
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.result), pattern(static_cast<size_t>(c.result)));
    }
    EXPECT_EQ(log.texts(), c.lines);
    for (const auto &line : log.lines())
      EXPECT_EQ(line.priority, c.priority);
    EXPECT_EQ(read_available(pair.near_end()).size(), c.left_unread);
  }
}

} // namespace
