// The lock handshake and serial data: wire bytes, the lock-response reader
// with its asynchronous data and capacity rule, and the serial-data reader
// with its pending count and time-outs.

#include <gyrant-ports/ptz-port-protocol.h>

#include "deadline.h"
#include "log_capture.h"
#include "protocol_test_util.h"
#include "ptz-port-protocol-private.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using gyrant_test::Bytes;
using gyrant_test::concat;
using gyrant_test::header_bytes;
using gyrant_test::LogCapture;
using gyrant_test::pattern;
using gyrant_test::PeerScript;
using gyrant_test::read_available;
using gyrant_test::ScriptedPeer;
using gyrant_test::SocketPair;
using gyrant_test::Stopwatch;

constexpr guint requested_lock = 2;
// A gboolean is an integer, so 99 can be stored and equals neither TRUE nor FALSE. That tells a
// flag the reader left alone from one it set to FALSE.
constexpr gboolean flag_untouched = 99;

// The lock type comes first here and the status second, the reverse of header_bytes and of the
// wire, so that grant(5) can name another lock type and keep status 0.
Bytes grant(guint lock_type = requested_lock, guint status = 0)
{
  return header_bytes(MESSAGE_TYPE_LOCK_RESP, 0, status, lock_type);
}

// The announced length is taken from the payload, so these messages are consistent. Tests that
// need a message cut short combine header_bytes with fewer bytes or shorten the result.
Bytes data_message(guint type, const Bytes &payload)
{
  return concat({header_bytes(type, static_cast<guint>(payload.size())), payload});
}

// ------------------------------------------------------------------------
// Lock request and response on the wire

TEST(LockMessages, RequestAndResponseBytes)
{
  SocketPair pair;
  // The request sender returns 0 for success, while the response sender returns TRUE. The two
  // results must not be tested the same way.
  EXPECT_EQ(send_lock_req(pair.near_end(), requested_lock, 1000), 0);
  EXPECT_EQ(read_available(pair.far_end()), (Bytes{0, 1, 1, 2, 0, 0, 0, 2}));
  EXPECT_EQ(send_lock_req(pair.near_end(), LOCK_TYPE_RELEASE, 1000), 0);
  EXPECT_EQ(read_available(pair.far_end()), (Bytes{0, 1, 1, 2, 0, 0, 0, 3}));

  EXPECT_TRUE(send_lock_resp(pair.far_end(), 2, 0));
  EXPECT_EQ(read_available(pair.near_end()), (Bytes{0x00, 0x01, 0x01, 0x03, 0x00, 0x00, 0x00, 0x02}));
  // The call takes lock type 5 before status 4, but the wire has the status first, so the message
  // ends in 4, 5. Two different values make a swap visible.
  EXPECT_TRUE(send_lock_resp(pair.far_end(), 5, 4));
  EXPECT_EQ(read_available(pair.near_end()), (Bytes{0, 1, 1, 3, 0, 0, 4, 5}));
}

TEST(LockMessages, RequestOnNoDescriptorWritesNothing)
{
  LogCapture log;
  EXPECT_EQ(send_lock_req(-1, requested_lock, 1000), 1);
  EXPECT_TRUE(log.texts().empty());

  SocketPair pair;
  pair.close_far();
  // Writing to a closed peer has to come back as a failure value. A SIGPIPE left at its default
  // action would end the test program here instead.
  EXPECT_EQ(send_lock_req(pair.near_end(), requested_lock, 1000), 1);
  EXPECT_FALSE(send_lock_resp(pair.near_end(), requested_lock, 0));
}

TEST(LockMessages, ResponderAndReaderAgree)
{
  SocketPair pair;
  guint pending = 0;
  EXPECT_TRUE(send_lock_resp(pair.far_end(), requested_lock, 0));
  // The reader returns the status of the response itself: 0 for the grant here and 5 for the
  // refusal below.
  EXPECT_EQ(get_lock_resp(pair.near_end(), requested_lock, nullptr, 0, nullptr, &pending, 0, nullptr), 0);
  EXPECT_TRUE(send_lock_resp(pair.far_end(), requested_lock, 5));
  EXPECT_EQ(get_lock_resp(pair.near_end(), requested_lock, nullptr, 0, nullptr, &pending, 0, nullptr), 5);
}

// ------------------------------------------------------------------------
// get_lock_resp

struct LockCase {
  // The defaults below describe a plain success: a 100-byte buffer already holding 10 bytes, no
  // data collected, nothing logged and nothing left over. A case sets only what differs from that.
  const char *name;
  Bytes input;
  // Closing turns missing bytes into an end of stream, so a message cut short fails as such and is
  // not taken for one that is still arriving.
  bool then_close = false;
  // When false, both the buffer and the received count are passed as null, and the reader falls
  // back on a temporary buffer whose content is thrown away.
  bool callers_buffer = true;
  guint capacity = 100;
  guint fill = 10;
  // Payload bytes of an earlier message that are still unread. They stand at the front of the
  // input without a header.
  guint pending = 0;
  // 0 means granted and 1 a failure found by the reader; a refusal returns the status from the
  // message, such as 4.
  gint result = 0;
  guint received_after = 10; // the caller's received length afterwards
  Bytes collected = {};      // what lies behind the initial fill afterwards
  std::vector<std::string> lines = {};
  // The expected flag follows the last data message read in full: TRUE for type 4, FALSE for type
  // 0, and untouched if there was none.
  gboolean flag = flag_untouched;
  guint pending_after = 0;
  // Counts what is still in the socket after the call, which shows how far the reader got before
  // it gave up.
  size_t left_unread = 0;
};

void run_lock_case(const LockCase &c)
{
  SCOPED_TRACE(c.name);
  SocketPair pair;
  ScriptedPeer peer(pair.release_far(),
                    c.then_close ? PeerScript().write(c.input).close() : PeerScript().write(c.input));
  // The peer's script must be done before the reader starts. All input, and the close if there is
  // one, is then in place, and the count of unread bytes at the end does not depend on timing.
  ASSERT_TRUE(peer.finish()) << peer.failure();

  // The caller's buffer, with a guard behind its capacity.
  constexpr size_t guard = 32;
  Bytes buffer(c.capacity + guard, 0xEE);
  guint received = c.fill;
  guint pending = c.pending;
  gboolean flag = flag_untouched;
  LogCapture log;
  const gint result = get_lock_resp(pair.near_end(), requested_lock, c.callers_buffer ? buffer.data() : nullptr,
                                    c.capacity, c.callers_buffer ? &received : nullptr, &pending, 0, &flag);
  EXPECT_EQ(result, c.result);
  if (c.callers_buffer) {
    EXPECT_EQ(received, c.received_after);
    // This compares bytes, not the count, so a case can expect data behind the fill even where the
    // received length stays at its old value, as after a failure.
    EXPECT_EQ(Bytes(buffer.begin() + c.fill, buffer.begin() + c.fill + c.collected.size()), c.collected);
    EXPECT_EQ(Bytes(buffer.begin() + c.capacity, buffer.end()), Bytes(guard, 0xEE));
  }
  EXPECT_EQ(pending, c.pending_after);
  EXPECT_EQ(flag, c.flag);
  EXPECT_EQ(log.texts(), c.lines);
  // Finding the prefix at position 0 picks out the version line, which is logged as an error; the
  // other lines are warnings.
  for (const auto &line : log.lines())
    EXPECT_EQ(line.priority, line.text.rfind("check_message_version", 0) == 0 ? LOG_ERR : LOG_WARNING);
  EXPECT_EQ(read_available(pair.near_end()).size(), c.left_unread);
}

TEST(GetLockResp, CollectsDataBehindTheCallersFill)
{
  LockCase c{"20 bytes then the grant", concat({data_message(0, pattern(20)), grant()})};
  c.received_after = 30;
  c.collected = pattern(20);
  c.flag = FALSE;
  run_lock_case(c);

  // The fill goes 10 + 5 + 6 + 0 = 21. The empty message adds no bytes, but as the last one of
  // type 4 it still turns the flag to TRUE.
  LockCase several{
      "type 4, type 0, empty type 4, then the grant",
      concat({data_message(4, pattern(5)), data_message(0, pattern(6, 50)), data_message(4, {}), grant()})};
  several.received_after = 21;
  several.collected = concat({pattern(5), pattern(6, 50)});
  several.flag = TRUE;
  run_lock_case(several);

  // The flag is not sticky: the type 0 message behind the type 4 one sets it back to FALSE.
  LockCase last_plain{"type 4 then type 0",
                      concat({data_message(4, pattern(3)), data_message(0, pattern(3)), grant()})};
  last_plain.received_after = 16;
  last_plain.collected = concat({pattern(3), pattern(3)});
  last_plain.flag = FALSE;
  run_lock_case(last_plain);
}

// A message is kept only if the fill after it stays below the capacity.
TEST(GetLockResp, CapacityRule)
{
  // 10 + 89 = 99 is below 100 and is kept; one byte more gives 100 and is refused in the next
  // case.
  LockCase fits{"89 bytes fit", concat({data_message(0, pattern(89)), grant()})};
  fits.received_after = 99;
  fits.collected = pattern(89);
  fits.flag = FALSE;
  run_lock_case(fits);

  LockCase full{"90 bytes reach the capacity", concat({data_message(0, pattern(90)), grant()})};
  full.result = 1;
  full.lines = {"get_lock_resp: Async buffer full."};
  // The header has been read by the time the message is refused, but none of its payload: 90 bytes
  // and the 8 of the grant remain.
  full.left_unread = 90 + 8;
  run_lock_case(full);

  LockCase overfull{"more than the whole buffer", concat({data_message(4, pattern(500)), grant()})};
  overfull.result = 1;
  overfull.lines = {"get_lock_resp: Async buffer full."};
  overfull.left_unread = 500 + 8;
  run_lock_case(overfull);

  // With a fill of 20 and a capacity of 8, the unsigned difference capacity - fill would wrap
  // round to 4294967284 and look like plenty of room. Even a single byte must be refused here.
  LockCase fill_beyond{"a fill beyond the capacity", concat({data_message(0, pattern(1)), grant()})};
  fill_beyond.capacity = 8;
  fill_beyond.fill = 20;
  fill_beyond.received_after = 20;
  fill_beyond.result = 1;
  fill_beyond.lines = {"get_lock_resp: Async buffer full."};
  fill_beyond.left_unread = 1 + 8;
  run_lock_case(fill_beyond);
}

TEST(GetLockResp, TemporaryBufferHoldsAtMost1023Bytes)
{
  LockCase small{"5 bytes thrown away", concat({data_message(0, pattern(5)), grant()})};
  small.callers_buffer = false;
  small.lines = {"get_lock_resp: Throwing away 5 bytes of async data"};
  small.flag = FALSE;
  run_lock_case(small);

  // The temporary buffer starts empty, so 1023 bytes stay below its capacity of 1024. The flag is
  // reported although the bytes themselves are thrown away.
  LockCase largest{"1023 bytes thrown away", concat({data_message(4, pattern(1023)), grant()})};
  largest.callers_buffer = false;
  largest.lines = {"get_lock_resp: Throwing away 1023 bytes of async data"};
  largest.flag = TRUE;
  run_lock_case(largest);

  LockCase full{"1024 bytes reach the capacity", concat({data_message(0, pattern(1024)), grant()})};
  full.callers_buffer = false;
  full.result = 1;
  full.lines = {"get_lock_resp: Async buffer full."};
  full.left_unread = 1024 + 8;
  run_lock_case(full);

  // The line about throwing away is expected only when there was data, and without a data message
  // the flag stays untouched.
  LockCase none{"no data, nothing thrown away", grant()};
  none.callers_buffer = false;
  run_lock_case(none);
}

TEST(GetLockResp, PendingBytesComeFirstAndObeyTheCapacity)
{
  // The fill becomes 10 + 15 + 4 = 29. The pending bytes have to be taken first: read as a header,
  // they would put the reader out of step with the stream.
  LockCase first{"15 pending bytes, then data, then the grant",
                 concat({pattern(15), data_message(0, pattern(4, 90)), grant()})};
  first.pending = 15;
  first.received_after = 29;
  first.collected = concat({pattern(15), pattern(4, 90)});
  first.flag = FALSE;
  run_lock_case(first);

  // Pending bytes are measured before any is read, since 10 + 90 reaches 100. The count stays at
  // 90 and all 98 bytes remain in the socket, so the caller still knows where the stream stands.
  LockCase reaching{"pending bytes reaching the capacity", concat({pattern(90), grant()})};
  reaching.pending = 90;
  reaching.result = 1;
  reaching.lines = {"get_lock_resp: Async buffer full."};
  reaching.pending_after = 90;
  reaching.left_unread = 90 + 8;
  run_lock_case(reaching);

  // 10 + 150 is more than the 132 bytes of buffer and guard together, so reading before checking
  // would write outside the allocation.
  LockCase beyond{"pending bytes beyond the buffer and its guard", concat({pattern(150), grant()})};
  beyond.pending = 150;
  beyond.result = 1;
  beyond.lines = {"get_lock_resp: Async buffer full."};
  beyond.pending_after = 150;
  beyond.left_unread = 150 + 8;
  run_lock_case(beyond);

  LockCase temporary{"pending bytes beyond the temporary buffer", concat({pattern(1024), grant()})};
  temporary.callers_buffer = false;
  temporary.pending = 1024;
  temporary.result = 1;
  temporary.lines = {"get_lock_resp: Async buffer full."};
  temporary.pending_after = 1024;
  temporary.left_unread = 1024 + 8;
  run_lock_case(temporary);

  // Only 5 of the 15 pending bytes arrive before the end of the stream. The read fails as a whole:
  // the pending count and the received length keep their values.
  LockCase cut{"pending bytes cut short", pattern(5), true};
  cut.pending = 15;
  cut.result = 1;
  cut.pending_after = 15;
  run_lock_case(cut);
}

TEST(GetLockResp, RefusedOrWrongResponses)
{
  // Type 0 is refused even with status 0, and with a line of its own instead of the one about
  // different lock types.
  LockCase undefined{"lock type 0", grant(0)};
  undefined.result = 1;
  undefined.lines = {"get_lock_resp: lock type undefined"};
  run_lock_case(undefined);

  LockCase other{"another lock type", grant(5)};
  other.result = 1;
  other.lines = {"get_lock_resp, different lock types, req:2 rsp:5"};
  run_lock_case(other);

  // The 3 bytes were placed before the refusal arrived, so they lie in the buffer and the flag is
  // set. The received length still stays at 10, because it is raised only when the lock is
  // granted.
  LockCase refused{"status 4 after some data", concat({data_message(0, pattern(3)), grant(requested_lock, 4)})};
  refused.result = 4;
  refused.lines = {"get_lock_resp: failed with message_status: 4"};
  refused.collected = pattern(3);
  refused.flag = FALSE;
  run_lock_case(refused);

  // Serial data of type 1 is not accepted while waiting for the lock. The header is consumed and
  // the call fails without a line, leaving 4 + 8 bytes.
  LockCase serial{"a message of type 1", concat({data_message(1, pattern(4)), grant()})};
  serial.result = 1;
  serial.left_unread = 4 + 8;
  run_lock_case(serial);

  LockCase version{"wrong version", header_bytes(3, 0, 0, requested_lock, {0, 1, 2})};
  version.result = 1;
  version.lines = {"check_message_version failed, got 0.1.2, expected 0.1.1"};
  run_lock_case(version);
}

TEST(GetLockResp, PeerThatClosesMidMessage)
{
  LockCase payload{"data payload cut short", data_message(0, pattern(20)), true};
  // The 28-byte message is cut to its header and 12 of the 20 payload bytes. Those 12 reach the
  // buffer but are not counted, and the flag is not set for an unfinished message.
  payload.input.resize(8 + 12);
  payload.result = 1;
  payload.collected = pattern(12);
  run_lock_case(payload);

  // Four bytes are half a header. The call fails without logging, just as it does when the peer
  // closes before sending anything.
  LockCase header{"header cut short", {0, 1, 1, 3}, true};
  header.result = 1;
  run_lock_case(header);

  LockCase nothing{"closes before the response", {}, true};
  nothing.callers_buffer = false;
  nothing.result = 1;
  run_lock_case(nothing);
}

// ------------------------------------------------------------------------
// Serial data on the wire

TEST(SerialData, SenderBytesAndReceiver)
{
  SocketPair pair;
  const Bytes data = pattern(5, 40);
  // The result counts payload only: 5, although 13 bytes go out.
  EXPECT_EQ(send_serial_data(pair.near_end(), data.data(), 5, 1000, MESSAGE_TYPE_SERIAL_DATA), 5);
  EXPECT_EQ(read_available(pair.far_end()), concat({{0, 1, 1, 1, 0, 5, 0, 0}, data}));

  EXPECT_EQ(send_serial_data(pair.near_end(), nullptr, 0, 1000, MESSAGE_TYPE_SERIAL_DATA), 0);
  EXPECT_EQ(read_available(pair.far_end()), (Bytes{0, 1, 1, 1, 0, 0, 0, 0}));

  // Type 4 is what makes the receiver set the flag. The buffer has exactly the size of the
  // payload, so nothing stays pending.
  EXPECT_EQ(send_serial_data(pair.far_end(), data.data(), 5, 1000, MESSAGE_TYPE_CONFIG_REQ), 5);
  guint8 buffer[5] = {};
  guint pending = 0;
  gboolean flag = FALSE;
  EXPECT_EQ(get_serial_data(pair.near_end(), buffer, sizeof(buffer), 1000, &pending, &flag), 5);
  EXPECT_EQ(Bytes(buffer, buffer + 5), data);
  EXPECT_EQ(pending, 0u);
  EXPECT_TRUE(flag);
}

TEST(SerialData, SenderRefusesWhatTheLengthFieldCannotCarry)
{
  SocketPair pair;
  const Bytes data = pattern(65536);
  LogCapture log;
  // One byte too many and a negative length are refused by the same check, each with the value in
  // the log; a missing buffer has its own line.
  EXPECT_EQ(send_serial_data(pair.near_end(), data.data(), 65536, 1000, 1), -1);
  EXPECT_EQ(send_serial_data(pair.near_end(), data.data(), -1, 1000, 1), -1);
  EXPECT_EQ(send_serial_data(pair.near_end(), nullptr, 4, 1000, 1), -1);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"send_serial_data: data length 65536 does not fit a message",
                                                   "send_serial_data: data length -1 does not fit a message",
                                                   "send_serial_data failed - no buffer"}));
  // The refusal has to come before the header is written, or the peer would wait for a payload
  // that never follows.
  EXPECT_TRUE(read_available(pair.far_end()).empty());

  // The send returns before anything is read, so the 65543 bytes must fit into the socket's
  // buffers as they are.
  EXPECT_EQ(send_serial_data(pair.near_end(), data.data(), 65535, 1000, 1), 65535);
  EXPECT_EQ(gyrant_test::read_exactly(pair.far_end(), 8 + 65535).size(), 8u + 65535u);
}

TEST(SerialData, SenderFailsOnAClosedPeer)
{
  SocketPair pair;
  pair.close_far();
  const Bytes data = pattern(4);
  EXPECT_EQ(send_serial_data(pair.near_end(), data.data(), 4, 200, 1), -1);
}

// The clock of the time-outs under the test's hand: it stands still unless
// the test moves it, and counts how often it was read.
std::atomic<gint64> fake_now_us{0};
std::atomic<int> fake_clock_reads{0};

gint64 fake_clock()
{
  fake_clock_reads++;
  return fake_now_us.load();
}

class FakeClock {
public:
  FakeClock()
  {
    fake_now_us = 0;
    fake_clock_reads = 0;
    gyrant_protocol::set_clock_source(fake_clock);
  }
  ~FakeClock()
  {
    gyrant_protocol::set_clock_source(nullptr);
  }
  FakeClock(const FakeClock &) = delete;
  FakeClock &operator=(const FakeClock &) = delete;

  void set_ms(gint64 ms)
  {
    fake_now_us = ms * 1000;
  }
  bool wait_for_reads(int count) const
  {
    return gyrant_test::wait_until([count] { return fake_clock_reads.load() >= count; });
  }
};

// A send whose header waits for room and whose payload then waits again:
// each wait has the whole time-out from its own start. The header gets out
// 9 s (on the clock of the time-outs) after the send began, the payload
// 9 s after that: 18 s in all, beyond the 10 s time-out of a single wait.
TEST(SerialData, SenderMeasuresTheWaitOfThePayloadFromTheHeadersEnd)
{
  SocketPair pair;
  constexpr int kSmallBuffer = 4096;
  setsockopt(pair.near_end(), SOL_SOCKET, SO_SNDBUF, &kSmallBuffer, sizeof kSmallBuffer);
  setsockopt(pair.far_end(), SOL_SOCKET, SO_RCVBUF, &kSmallBuffer, sizeof kSmallBuffer);
  // No room for a byte more: the header has to wait.
  size_t filler = 0;
  const Bytes chunk = pattern(512);
  for (;;) {
    const ssize_t sent = send(pair.near_end(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (sent <= 0)
      break;
    filler += static_cast<size_t>(sent);
  }
  ASSERT_GT(filler, 0u);

  FakeClock clock;
  const Bytes payload = pattern(65535, 3);
  std::atomic<gint> result{-2};
  std::thread sender([&] {
    result = send_serial_data(pair.near_end(), payload.data(), static_cast<gint>(payload.size()), 10000,
                              MESSAGE_TYPE_SERIAL_DATA);
  });
  // The send found no room and started its clock; the header's wait runs.
  EXPECT_TRUE(clock.wait_for_reads(1));
  clock.set_ms(9000);
  EXPECT_EQ(gyrant_test::read_exactly(pair.far_end(), filler, 10000).size(), filler);
  EXPECT_EQ(gyrant_test::read_exactly(pair.far_end(), 8, 10000), header_bytes(MESSAGE_TYPE_SERIAL_DATA, 65535));
  // The header is out; the payload's wait has begun (or begins now).
  clock.set_ms(18000);
  const Bytes received = gyrant_test::read_exactly(pair.far_end(), payload.size(), 10000);
  sender.join();
  EXPECT_EQ(result.load(), 65535);
  EXPECT_TRUE(received == payload) << received.size() << " of " << payload.size() << " payload bytes arrived";
}

// A payload up to the stack limit goes out joined to its header, a longer
// one from the caller's buffer; both give the same bytes, also when the
// socket takes the message in pieces (a send buffer this small takes about
// 4000 bytes per call).
TEST(SerialData, SenderOnEitherSideOfTheStackLimit)
{
  constexpr gsize limit = gyrant_protocol::kGatherLimit;
  for (const gsize size : {gsize{1}, limit, limit + 1, gsize{65535}}) {
    for (const bool small_buffer : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (small_buffer ? " bytes, in pieces" : " bytes"));
      SocketPair pair;
      if (small_buffer) {
        constexpr int kSmallBuffer = 4096;
        setsockopt(pair.near_end(), SOL_SOCKET, SO_SNDBUF, &kSmallBuffer, sizeof kSmallBuffer);
      }
      const Bytes payload = pattern(size, static_cast<guint8>(size));
      std::atomic<gint> result{-2};
      std::thread sender(
          [&] { result = send_serial_data(pair.near_end(), payload.data(), static_cast<gint>(size), 10000, 4); });
      const Bytes wire = gyrant_test::read_exactly(pair.far_end(), 8 + size, 10000);
      sender.join();
      EXPECT_EQ(result.load(), static_cast<gint>(size));
      EXPECT_TRUE(wire == data_message(4, payload)) << wire.size() << " bytes arrived";
    }
  }
}

// ------------------------------------------------------------------------
// get_serial_data

TEST(GetSerialData, MessageLongerThanTheBufferIsReadAcrossCalls)
{
  SocketPair pair;
  const Bytes first = pattern(25);
  const Bytes second = pattern(3, 200);
  ASSERT_TRUE(gyrant_test::write_all(pair.far_end(), concat({data_message(4, first), data_message(0, second)})));

  // The reader is told about 10 bytes; the 16 behind them are a guard that must keep its 0xEE.
  Bytes buffer(10 + 16, 0xEE);
  guint pending = 0;
  gboolean flag = flag_untouched;
  EXPECT_EQ(get_serial_data(pair.near_end(), buffer.data(), 10, 1000, &pending, &flag), 10);
  // 25 - 10 = 15 bytes remain. The caller has to pass this count to the next call unchanged, since
  // it is the only sign that the stream continues inside a payload.
  EXPECT_EQ(pending, 15u);
  // No flag is written by this call, which ends with the payload unfinished.
  EXPECT_EQ(flag, flag_untouched);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 10), Bytes(first.begin(), first.begin() + 10));
  EXPECT_EQ(Bytes(buffer.begin() + 10, buffer.end()), Bytes(16, 0xEE));

  // The rest of the first payload comes before anything of the next message.
  Bytes rest(100);
  // There is room for 100 bytes, so the call takes the 15 pending ones, goes on to the next
  // message and returns 15 + 3 = 18. The flag then comes from that second message, of type 0.
  EXPECT_EQ(get_serial_data(pair.near_end(), rest.data(), 100, 0, &pending, &flag), 18);
  EXPECT_EQ(pending, 0u);
  EXPECT_EQ(Bytes(rest.begin(), rest.begin() + 18), concat({Bytes(first.begin() + 10, first.end()), second}));
  EXPECT_FALSE(flag);
}

TEST(GetSerialData, FinishingAnEarlierPayloadIsNotFlagged)
{
  SocketPair pair;
  ASSERT_TRUE(gyrant_test::write_all(pair.far_end(), data_message(4, pattern(6))));
  guint8 buffer[6] = {};
  guint pending = 0;
  gboolean flag = flag_untouched;
  EXPECT_EQ(get_serial_data(pair.near_end(), buffer, 4, 0, &pending, &flag), 4);
  EXPECT_EQ(pending, 2u);
  // The type 4 header was consumed by the first call. This one sees just the 2 pending bytes,
  // without their type, and so reports FALSE.
  EXPECT_EQ(get_serial_data(pair.near_end(), buffer, 6, 0, &pending, &flag), 2);
  EXPECT_FALSE(flag);
}

TEST(GetSerialData, TimeoutZeroTakesWhatIsThere)
{
  SocketPair pair;
  guint8 buffer[64] = {};
  guint pending = 0;
  Stopwatch watch;
  // With nothing in the socket and a time-out of 0, the call returns 0 bytes at once and does not
  // wait for a first message.
  EXPECT_EQ(get_serial_data(pair.near_end(), buffer, sizeof(buffer), 0, &pending, nullptr), 0);
  EXPECT_LT(watch.elapsed_ms(), 100);

  // Any type, and no version check: the payload is what counts.
  ASSERT_TRUE(gyrant_test::write_all(
      pair.far_end(),
      concat({data_message(1, pattern(3)), data_message(3, pattern(2, 30)),
              concat({header_bytes(0, 4, 0, 0, {9, 9, 9}), pattern(4, 60)}), header_bytes(1, 6), pattern(2, 90)})));
  // The result is 3 + 2 + 4 + 2 = 11. The last header announces 6 bytes of which 2 have arrived,
  // so the remaining 4 become the pending count.
  EXPECT_EQ(get_serial_data(pair.near_end(), buffer, sizeof(buffer), 0, &pending, nullptr), 11);
  EXPECT_EQ(Bytes(buffer, buffer + 11), concat({pattern(3), pattern(2, 30), pattern(4, 60), pattern(2, 90)}));
  EXPECT_EQ(pending, 4u);
}

// A room up to the stack limit is read through the stack and handed out, a
// larger one straight into the buffer: both place the same payloads, keep
// the same pending count, hand the bytes read ahead to the next pass and
// write nothing behind the room.
TEST(GetSerialData, ReadsAlikeOnEitherSideOfTheStackLimit)
{
  constexpr guint limit = gyrant_protocol::kGatherLimit;
  struct Case {
    const char *name;
    guint room;
    std::vector<gsize> payloads;
  };
  const Case cases[] = {
      {"one message filling a room at the limit", limit, {limit}},
      {"one message filling a room above it", limit + 1, {limit + 1}},
      {"the next message read ahead, at the limit", limit, {4000, 200}},
      {"the next message read ahead, above it", limit + 1, {4000, 200}},
      {"a message longer than a room at the limit", limit, {5000}},
      {"many messages in a large room", 65535, {100, 0, 7, 65428}},
      {"a small room", 16, {5, 3, 30}},
  };
  constexpr gsize guard = 64;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    Bytes wire;
    Bytes payloads;
    for (gsize i = 0; i < c.payloads.size(); i++) {
      const Bytes payload = pattern(c.payloads[i], static_cast<guint8>(i * 50 + 1));
      wire = concat({wire, data_message(i % 2 == 0 ? 0 : 4, payload)});
      payloads = concat({payloads, payload});
    }
    ASSERT_GE(payloads.size(), c.room);
    std::thread peer([&] { EXPECT_TRUE(gyrant_test::write_all(pair.far_end(), wire, 10000)); });

    Bytes buffer(c.room + guard, 0xEE);
    guint pending = 0;
    const gint placed = get_serial_data(pair.near_end(), buffer.data(), c.room, 10000, &pending, nullptr);
    EXPECT_EQ(placed, static_cast<gint>(c.room));
    EXPECT_TRUE(Bytes(buffer.begin(), buffer.begin() + c.room) == Bytes(payloads.begin(), payloads.begin() + c.room));
    EXPECT_EQ(Bytes(buffer.end() - guard, buffer.end()), Bytes(guard, 0xEE));

    // The rest comes out of the next call, pending bytes first.
    const auto missing = static_cast<guint>(payloads.size() - c.room);
    Bytes rest(missing);
    if (missing != 0) {
      EXPECT_EQ(get_serial_data(pair.near_end(), rest.data(), missing, 10000, &pending, nullptr),
                static_cast<gint>(missing));
    }
    peer.join();
    EXPECT_EQ(pending, 0u);
    EXPECT_TRUE(rest == Bytes(payloads.begin() + c.room, payloads.end()));
  }
}

// A call whose first read brings all it needs does not read the clock; one
// with a time-out of 0 never does.
TEST(GetSerialData, ReadsTheClockOnlyWhenItHasToWait)
{
  SocketPair pair;
  ASSERT_TRUE(
      gyrant_test::write_all(pair.far_end(), concat({data_message(0, pattern(20)), data_message(4, pattern(3))})));
  FakeClock clock;
  guint8 buffer[20] = {};
  guint pending = 0;
  EXPECT_EQ(get_serial_data(pair.near_end(), buffer, 20, 1000, &pending, nullptr), 20);
  EXPECT_EQ(get_serial_data(pair.near_end(), buffer, 20, 0, &pending, nullptr), 3);
  EXPECT_EQ(get_serial_data(pair.near_end(), buffer, 20, 0, &pending, nullptr), 0);
  EXPECT_EQ(fake_clock_reads.load(), 0);
}

// The system's clock, counting how often it was read: time-outs run as
// they would, and a test learns that a reader has come to its first wait.
std::atomic<int> counted_clock_reads{0};

gint64 counted_clock()
{
  counted_clock_reads++;
  return g_get_monotonic_time();
}

class CountedClock {
public:
  CountedClock()
  {
    counted_clock_reads = 0;
    gyrant_protocol::set_clock_source(counted_clock);
  }
  ~CountedClock()
  {
    gyrant_protocol::set_clock_source(nullptr);
  }
  CountedClock(const CountedClock &) = delete;
  CountedClock &operator=(const CountedClock &) = delete;

  bool wait_for_reads(int count) const
  {
    return gyrant_test::wait_until([count] { return counted_clock_reads.load() >= count; });
  }
};

// A first read that finds too little (nothing, a part of a header, a part
// of the payload) goes on waiting for the rest within the time-out. The
// rest is written once the reader has read the clock, which it does only
// after its first read, to start its wait.
TEST(GetSerialData, AFirstReadThatFindsTooLittleWaitsForTheRest)
{
  struct Case {
    const char *name;
    guint room;
    gsize first; // bytes of the message in the socket before the call
  };
  constexpr guint large = gyrant_protocol::kGatherLimit + 904;
  const Case cases[] = {
      {"nothing", 10, 0},
      {"a part of the header", 10, 3},
      {"the header and a part", 10, 10},
      {"nothing, large", large, 0},
      {"a part of the header, large", large, 5},
      {"the header and a part, large", large, 100},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    const Bytes payload = pattern(c.room, 9);
    const Bytes wire = data_message(4, payload);
    ASSERT_TRUE(gyrant_test::write_all(pair.far_end(), Bytes(wire.begin(), wire.begin() + c.first)));
    CountedClock clock;
    Bytes buffer(c.room + 8, 0xEE);
    guint pending = 0;
    gboolean flag = flag_untouched;
    std::atomic<gint> placed{-2};
    std::thread reader(
        [&] { placed = get_serial_data(pair.near_end(), buffer.data(), c.room, 10000, &pending, &flag); });
    EXPECT_TRUE(clock.wait_for_reads(1));
    EXPECT_TRUE(gyrant_test::write_all(pair.far_end(), Bytes(wire.begin() + c.first, wire.end())));
    reader.join();
    EXPECT_EQ(placed.load(), static_cast<gint>(c.room));
    EXPECT_TRUE(Bytes(buffer.begin(), buffer.begin() + c.room) == payload);
    EXPECT_EQ(Bytes(buffer.end() - 8, buffer.end()), Bytes(8, 0xEE));
    EXPECT_EQ(pending, 0u);
    EXPECT_TRUE(flag);
  }
}

TEST(GetSerialData, TimedReadGathersMessagesUntilTheBufferIsFull)
{
  SocketPair pair;
  // The first payload comes in two parts, 3 and 2 bytes; the start value 3 * 7 + 1 continues the
  // pattern where the first part ends, so together they equal pattern(5).
  ScriptedPeer peer(pair.release_far(), PeerScript()
                                            .write(concat({header_bytes(0, 5), pattern(3)}))
                                            .wait_ms(50)
                                            .write(pattern(2, 3 * 7 + 1))
                                            .wait_ms(50)
                                            .write(data_message(0, pattern(3, 100))));
  guint8 buffer[8] = {};
  guint pending = 0;
  Stopwatch watch;
  EXPECT_EQ(get_serial_data(pair.near_end(), buffer, sizeof(buffer), 2000, &pending, nullptr), 8);
  // The call has to return as soon as its 8 bytes are full. The peer's pauses add up to 100 ms,
  // far less than the time-out of 2000.
  EXPECT_LT(watch.elapsed_ms(), 1500);
  EXPECT_EQ(Bytes(buffer, buffer + 8), concat({pattern(5), pattern(3, 100)}));
  EXPECT_EQ(pending, 0u);
}

TEST(GetSerialData, TimeRunningOutKeepsTheRestPending)
{
  SocketPair pair;
  // The peer sends 4 of the 10 announced bytes and stays open. Running out of time is no failure:
  // the 4 bytes are returned and the other 6 are left pending.
  ScriptedPeer peer(pair.release_far(), PeerScript().write(concat({header_bytes(0, 10), pattern(4)})));
  Bytes buffer(10 + 8, 0xEE);
  guint pending = 0;
  Stopwatch watch;
  EXPECT_EQ(get_serial_data(pair.near_end(), buffer.data(), 10, 300, &pending, nullptr), 4);
  EXPECT_GE(watch.elapsed_ms(), 290);
  EXPECT_EQ(pending, 6u);
  EXPECT_EQ(Bytes(buffer.begin() + 4, buffer.end()), Bytes(14, 0xEE));
}

// The end of the stream fails the read of the payload as a whole: what came
// before it is not counted, and nothing lands outside the buffer.
TEST(GetSerialData, PeerThatClosesMidPayload)
{
  SocketPair pair;
  ScriptedPeer peer(pair.release_far(), PeerScript().write(concat({header_bytes(0, 10), pattern(4)})).close());
  // Waiting for the script makes sure the close is already in place, so the reader meets the end
  // of the stream and not a pause.
  ASSERT_TRUE(peer.finish());
  Bytes buffer(10 + 8, 0xEE);
  guint pending = 0;
  Stopwatch watch;
  EXPECT_EQ(get_serial_data(pair.near_end(), buffer.data(), 10, 200, &pending, nullptr), 0);
  EXPECT_LT(watch.elapsed_ms(), 1000);
  // Only the guard is checked, since the first 10 bytes may hold what arrived before the end.
  EXPECT_EQ(Bytes(buffer.begin() + 10, buffer.end()), Bytes(8, 0xEE));
}

} // namespace

// A header is read together with what follows it in the socket. Bytes that
// belong to the next messages are handed out exactly as if each had been
// read on its own: none lost, none twice, the pending count and the flag as
// the messages say, and a time-out of 0 still leaves what follows an empty
// message in the socket.
Bytes tail(const Bytes &bytes, size_t from)
{
  // Gives the part of a payload for which the first call had no room. The start must not lie
  // beyond the end of the bytes.
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
}

TEST(GetSerialData, MessagesReadTogetherComeOutAsIfReadOneByOne)
{
  struct Case {
    const char *name;
    Bytes wire;
    guint length;
    guint timeout_ms;
    gint placed;
    guint pending;
    // Compared only if nothing is left pending.
    gboolean flag;
    Bytes then; // what a second call with room for 100 bytes and time-out 0 places
  };
  // Room is counted in payload bytes, without headers. With 9 the first message takes 5 and the
  // second gets 4, leaving 6 of its 10 pending; with 12 it gets 7 and leaves 3. With a time-out of
  // 100 an empty message is passed over, so the first row places 5 + 0 + 3 = 8. With 0 the call
  // ends there, and the flag is that of the empty type 0 message, not of the type 4 one before it.
  const Case cases[] = {
      {"several whole messages",
       concat({data_message(0, pattern(5)), data_message(0, {}), data_message(4, pattern(3, 50))}),
       100,
       100,
       8,
       0,
       TRUE,
       {}},
      {"the room ends inside the next header", concat({data_message(0, pattern(5)), data_message(0, pattern(10, 80))}),
       9, 100, 9, 6, FALSE, tail(pattern(10, 80), 4)},
      {"the room ends inside the next payload", concat({data_message(4, pattern(5)), data_message(0, pattern(10, 80))}),
       12, 100, 12, 3, FALSE, tail(pattern(10, 80), 7)},
      {"a message cut short by the peer",
       concat({data_message(0, pattern(5)), header_bytes(0, 10), pattern(4, 80)}),
       100,
       100,
       9,
       6,
       FALSE,
       {}},
      {"time-out 0 stops at an empty message",
       concat({data_message(4, pattern(5)), data_message(0, {}), data_message(4, pattern(3, 50))}), 100, 0, 5, 0, FALSE,
       pattern(3, 50)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    ASSERT_TRUE(gyrant_test::write_all(pair.far_end(), c.wire));
    LogCapture log;
    Bytes buffer(c.length);
    guint pending = 0;
    gboolean flag = flag_untouched;
    // A wrong count ends the test, because the ranges below are built from the expected one.
    ASSERT_EQ(get_serial_data(pair.near_end(), buffer.data(), c.length, c.timeout_ms, &pending, &flag), c.placed);
    EXPECT_EQ(pending, c.pending);
    if (c.pending == 0) {
      EXPECT_EQ(flag, c.flag);
    }
    // The payloads in order, without their headers.
    Bytes payloads;
    // Walks the wire bytes header by header to work out the payloads independently of the reader.
    // Each step moves on by at least the 8 header bytes, so an empty message cannot stall the
    // loop.
    for (gsize at = 0; at + 8 <= c.wire.size();) {
      const gsize size = (gsize{c.wire[at + 4]} << 8) | c.wire[at + 5];
      // A message cut short ends with the input: its header starts at 13 and announces 10 bytes,
      // which would reach 31, but the wire stops at 25.
      const gsize end = MIN(at + 8 + size, c.wire.size());
      payloads.insert(payloads.end(), c.wire.begin() + static_cast<std::ptrdiff_t>(at + 8),
                      c.wire.begin() + static_cast<std::ptrdiff_t>(end));
      at = end;
    }
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.placed), Bytes(payloads.begin(), payloads.begin() + c.placed));

    Bytes rest(100);
    // The second call continues with the pending count of the first, so a byte lost or handed out
    // twice between the calls would show here.
    const gint more = get_serial_data(pair.near_end(), rest.data(), 100, 0, &pending, nullptr);
    // A negative result would make an invalid range, so it is treated as no bytes.
    EXPECT_EQ(Bytes(rest.begin(), rest.begin() + MAX(more, 0)), c.then);
    EXPECT_TRUE(log.texts().empty());
  }
}
