// The real daemon, driven with raw protocol messages on plain sockets; its
// owned port is a pseudo-terminal whose other side the test holds.

#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "case_name.h"
#include "daemon_test.h"
#include "wire_bytes.h"

namespace {

using gyrant_test::DaemonProcess;
using gyrant_test::kDeviceTimeoutMs;
using gyrant_test::PtyPair;
using gyrant_test::RawClient;
using gyrant_test::TempSysroot;

// Checks how the daemon shares one device among several clients: who may write, in what order the
// lock moves on, what becomes of queued bytes, and which failures end a client, an outage or the
// daemon itself. A test writes a configuration, starts the daemon, sets up clients and then judges
// by three things: the answers on the sockets, the bytes at the device and the log. Clients are
// numbered in the order they connect, so the log texts depend on the order of the set-up lines.
// Messages on different sockets have no order between them; where it matters, a test waits for a
// log line before it sends the next one.
constexpr guint kLockType = 2;
// A second type, so that an answer can be told from one meant for the first. It is not 3, because
// a release goes out as a type 2 message with 3 in the lock type byte.
constexpr guint kOtherLockType = 5;
// What the daemon queues for a device at most.
constexpr size_t kDeviceQueueCapacity = 128 * 1024;

// A header as the text that RawClient::send_raw takes.
std::string header(guint type, guint length = 0, guint status = 0, guint lock_type = 0, guint8 patch = 1)
{
  // Gives eight bytes: three of version, the type, two of length with the high byte first, the
  // status and the lock type. header(MESSAGE_TYPE_LOCK_REQ, 0, 0, 2) is 00 01 01 02 00 00 00 02.
  // The string is built from a range, so the zero bytes stay in it. Another patch value gives a
  // header of the wrong version.
  const gyrant_test::Bytes bytes = gyrant_test::header_bytes(type, length, status, lock_type, {0, 1, patch});
  return std::string(bytes.begin(), bytes.end());
}

class PortManager : public gyrant_test::DaemonTest {};

// ------------------------------------------------------------------------
// Connection, lock, data

TEST_F(PortManager, ConnectLockWriteReadRelease)
{
  start();
  RawClient client(0);
  ASSERT_TRUE(client.connected());
  PTZPortConfigSerial config = gyrant_test::make_serial_config(9600);
  EXPECT_EQ(client.handshake(reinterpret_cast<PTZPortConfig *>(&config)), 0) << daemon_->log_text();
  ASSERT_EQ(client.lock(kLockType), 0);

  // A Pelco-D command and the camera's answer, zero bytes included.
  const std::string command("\xff\x01\x00\x02\x20\x00\x23", 7);
  // The length 7 has to be given: from the pointer alone the string would end before its first
  // zero byte, after ff 01. The last byte is the sum of those after ff: 01 + 00 + 59 + 12 + 34 =
  // a0.
  const std::string answer("\xff\x01\x00\x59\x12\x34\xa0", 7);
  ASSERT_TRUE(client.write(command));
  EXPECT_EQ(from_device(7), command);
  pty_.write_to_slave(answer);
  EXPECT_EQ(client.read(7, kDeviceTimeoutMs), answer);

  ASSERT_TRUE(client.release());
  // The first client stays connected, so only its release can have freed the lock for this one.
  RawClient second(0);
  ASSERT_EQ(second.handshake(), 0);
  EXPECT_EQ(second.lock(kOtherLockType), 0) << "the release freed the lock";
}

TEST_F(PortManager, CarriesTheLargestDataMessageWhole)
{
  start();
  auto client = connected_client();
  ASSERT_EQ(client->lock(kLockType), 0);
  // 65535 is the most that the two length bytes of a header can announce.
  std::string block(65535, '\0');
  // Steps of 7 run through all 256 byte values before they repeat, zero included, so bytes lost or
  // shifted within the block change the comparison.
  for (size_t i = 0; i < block.size(); i++)
    block[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(client->write(block));
  EXPECT_EQ(from_device(block.size(), 10000), block);
  // A short message right behind the large one shows that the daemon found the message boundary
  // again.
  ASSERT_TRUE(client->write("next"));
  EXPECT_EQ(from_device(4), "next");
}

TEST_F(PortManager, ADeviceThatTakesNothingHoldsBackOnlyItsHolder)
{
  start("DeviceStallTimeout=0\n");
  auto holder = connected_client();
  ASSERT_EQ(holder->lock(kLockType), 0);
  // Far more than the daemon queues for a device, so that it must stop
  // reading the holder until the device takes bytes again.
  std::string stream(400 * 1024, '\0');
  for (size_t i = 0; i < stream.size(); i++)
    stream[i] = static_cast<char>(i % 251);
  bool all_sent = true;
  std::thread writer([&] {
    for (size_t offset = 0; offset < stream.size(); offset += 4096)
      all_sent = holder->write(stream.substr(offset, 4096), 30000) && all_sent;
  });

  auto other = connected_client();
  ASSERT_TRUE(other->request_lock(kLockType));
  EXPECT_FALSE(other->readable_within(200)) << "queued behind the holder";

  EXPECT_EQ(from_device(stream.size(), 30000) == stream, true) << "every byte, in order";
  writer.join();
  EXPECT_TRUE(all_sent);
  ASSERT_TRUE(holder->release());
  EXPECT_EQ(other->lock_answer(kLockType), 0);
}

// ------------------------------------------------------------------------
// A holder held back by a device that takes nothing

class PortManagerHeldBack : public PortManager {
protected:
  // Sends 4 KB data messages until the socket takes no more within a short
  // wait: the daemon has stopped reading the holder, whose bytes wait for
  // room at the device (the test never reads the pseudo-terminal). The
  // bytes sent, at most 4 MB.
  size_t fill_until_held_back(RawClient &holder)
  {
    const std::string block(4096, 'A');
    size_t sent = 0;
    // Counts only blocks whose write succeeded. The first one that fails within 300 ms ends the
    // loop; 4 MB, or 1024 blocks, is the bound in case the daemon never stops reading.
    while (sent < 4 * 1024 * 1024 && holder.write(block, 300))
      sent += block.size();
    return sent;
  }

  // The byte count of the one line that says what client's bytes were
  // dropped; 0, with a test failure, without exactly that one line.
  size_t dropped_bytes(int client)
  {
    const std::string drop_line = " data bytes it sent were dropped unwritten";
    EXPECT_TRUE(daemon_->wait_for_log(drop_line)) << daemon_->log_text();
    EXPECT_EQ(daemon_->count_log(drop_line), 1u) << daemon_->log_text();
    const std::string who = "P0 client " + std::to_string(client) + ": ";
    for (const std::string &line : daemon_->log_lines()) {
      size_t at = line.find(who);
      if (at != std::string::npos && line.find(drop_line) != std::string::npos)
        return std::stoul(line.substr(at + who.size()));
    }
    ADD_FAILURE() << "no drop line for " << who << "\n" << daemon_->log_text();
    return 0;
  }

  // What the device got up to and without marker, once marker came.
  std::string device_bytes_before(const std::string &marker)
  {
    std::string bytes;
    const auto deadline = gyrant_test::deadline_in(kDeviceTimeoutMs);
    // Searches everything read so far, not just the latest piece, so a marker split between two
    // reads, such as "MA" and "RK", is still found. Each read waits 100 ms at most, which keeps
    // the overall deadline effective.
    while (bytes.find(marker) == std::string::npos && gyrant_test::remaining_ms(deadline) > 0)
      bytes += pty_.read_from_slave(64 * 1024, 100);
    size_t at = bytes.find(marker);
    EXPECT_NE(at, std::string::npos) << "the marker reached the device";
    // If the marker never came, at is npos and the whole text is returned, after the failed
    // expectation above.
    return bytes.substr(0, at);
  }
};

TEST_F(PortManagerHeldBack, AHolderThatHangsUpLosesTheLockAtOnceAndItsBytesAreDropped)
{
  start("DeviceStallTimeout=0\n", "LockLease=2000\n");
  auto holder = connected_client();
  ASSERT_EQ(holder->lock(kLockType), 0);
  const size_t sent = fill_until_held_back(*holder);
  ASSERT_GT(sent, kDeviceQueueCapacity) << "more than the daemon queues for a device";

  auto waiter = connected_client();
  ASSERT_TRUE(waiter->request_lock(kLockType));
  holder->close();
  // Well within the lease, which counts a held-back holder as active.
  EXPECT_EQ(waiter->lock_answer(kLockType, 1), 0) << daemon_->log_text();
  EXPECT_TRUE(logged_once("P0 client 1 (pid " + std::to_string(getpid()) + "): disconnected while holding the lock"));
  EXPECT_TRUE(logged_once("data bytes it sent were dropped unwritten")) << "one line says what was dropped";
  EXPECT_TRUE(logged_once("P0 client 1: ")) << "and whose it was";

  // Once the device takes bytes again the waiter's come right after what the
  // device had taken before the hang-up; nothing of the queue follows.
  ASSERT_TRUE(waiter->write("MARK"));
  std::string before = device_bytes_before("MARK");
  EXPECT_LT(before.size(), kDeviceQueueCapacity) << "the daemon's queue for the device was not written";
  EXPECT_EQ(before.find_first_not_of('A'), std::string::npos);
}

TEST_F(PortManagerHeldBack, ALiveHolderHeldBackKeepsItsLockAndIsNotDroppedForHalfAMessage)
{
  start("DeviceStallTimeout=0\n", "LockLease=300\n");
  auto holder = connected_client();
  ASSERT_EQ(holder->lock(kLockType), 0);
  fill_until_held_back(*holder);
  auto waiter = connected_client();
  ASSERT_TRUE(waiter->request_lock(kLockType));
  // Longer than the lease and than the wait for the rest of a message.
  EXPECT_FALSE(waiter->readable_within(2500)) << "a holder held back is active";
  EXPECT_EQ(daemon_->count_log("silent for"), 0u) << daemon_->log_text();
  EXPECT_EQ(daemon_->count_log("half a message"), 0u) << daemon_->log_text();
  EXPECT_EQ(daemon_->count_log("P0 client 1 (pid"), 0u) << daemon_->log_text();
}

TEST_F(PortManager, AHoldersIncomingBytesRenewItsLease)
{
  start("", "LockLease=600\n");
  auto holder = connected_client();
  auto waiter = connected_client();
  ASSERT_EQ(holder->lock(kLockType), 0);
  ASSERT_TRUE(waiter->request_lock(kLockType));
  // One byte every 200 ms for three leases.
  for (int i = 0; i < 9; i++) {
    // Also serves as the 200 ms pause between two bytes, and would notice at once if the waiter
    // were granted the lock too early.
    EXPECT_FALSE(waiter->readable_within(200)) << "round " << i;
    ASSERT_TRUE(holder->write("x"));
  }
  EXPECT_EQ(from_device(9), std::string(9, 'x'));
  EXPECT_EQ(daemon_->count_log("silent for"), 0u) << daemon_->log_text();
  // No more bytes come from the holder after the loop, so the 600 ms lease now runs out and the
  // queued request is granted.
  EXPECT_EQ(waiter->lock_answer(kLockType, 2), 0) << "once it falls silent the lease frees it";
  EXPECT_TRUE(logged_once("P0 client 1: silent for 600 ms; its lock is freed"));
}

// ------------------------------------------------------------------------
// The wait for the rest of a message

TEST_F(PortManager, AWriterThatAlwaysBeginsTheNextMessageEarlyIsKept)
{
  start();
  auto writer = connected_client();
  ASSERT_EQ(writer->lock(kLockType), 0);
  // Seven 4-byte data messages; each is completed 600 ms after it began,
  // together with the start of the next, so the buffer is never empty.
  const int kMessages = 7;
  std::string expected;
  // The first message is left half sent: its header announces 4 bytes, but only "m0" follows.
  ASSERT_TRUE(writer->send_raw(header(MESSAGE_TYPE_SERIAL_DATA, 4) + "m0"));
  for (int i = 0; i < kMessages; i++) {
    // A negative descriptor is ignored by poll(), so this is a plain wait of 600 ms.
    struct pollfd none = {-1, 0, 0};
    poll(&none, 1, 600);
    const char digit = static_cast<char>('0' + i);
    // Completes the current message. In round 0 "!0" ends "m0!0", and the header of the next
    // message with its "m1" goes out in the same send.
    std::string rest = {'!', digit};
    // The last round begins no new message, so the stream ends on a message boundary and nothing
    // is left to time out.
    if (i + 1 < kMessages)
      rest += header(MESSAGE_TYPE_SERIAL_DATA, 4) + std::string{'m', static_cast<char>(digit + 1)};
    ASSERT_TRUE(writer->send_raw(rest));
    expected += std::string{'m', digit, '!', digit};
  }
  EXPECT_EQ(from_device(expected.size()), expected) << daemon_->log_text();
  // Seven rounds of 600 ms make 4200 ms during which the buffer was never empty, more than the
  // 2000 ms allowed for one message. The wait therefore has to start anew with each message.
  EXPECT_EQ(daemon_->count_log("half a message"), 0u) << daemon_->log_text();
}

TEST_F(PortManager, AHeaderDribbledOneByteAtATimeIsDropped)
{
  start();
  auto slow = connected_client();
  // Eight bytes at 400 ms apiece: the sixth goes out about 2000 ms after the first, the eighth
  // only would at 2800 ms.
  const std::string lock_request = header(MESSAGE_TYPE_LOCK_REQ, 0, 0, kLockType);
  // One byte every 400 ms: arriving bytes do not restart the wait, so the
  // header is not complete when its first byte has waited 2000 ms.
  size_t sent = 0;
  while (sent < lock_request.size() && daemon_->count_log("half a message") == 0) {
    // Only the first byte has to go out. The daemon may close the connection between the look at
    // the log and a later send, and that send may then fail.
    ASSERT_TRUE(slow->send_raw(lock_request.substr(sent, 1)) || sent > 0);
    sent++;
    struct pollfd none = {-1, 0, 0};
    poll(&none, 1, 400);
  }
  ASSERT_TRUE(daemon_->wait_for_log("half a message: ")) << daemon_->log_text();
  EXPECT_TRUE(slow->wait_closed(kDeviceTimeoutMs));
  EXPECT_LT(sent, lock_request.size()) << "dropped before the header was whole";
}

TEST_F(PortManager, AcceptsAConnectionWithoutRecordAndLogsThePeer)
{
  start();
  auto client = connected_client();
  // The clients live inside the test process, so the peer that the daemon sees on the socket has
  // the test's own pid and uid.
  std::string expected = "P0 client 1 connected: pid " + std::to_string(getpid()) + " uid " + std::to_string(getuid());
  EXPECT_TRUE(logged_once(expected));
}

TEST_F(PortManager, ServesWithoutASystemBus)
{
  start();
  EXPECT_TRUE(logged_once("pmd_bus_connect: no system bus ("));
  auto client = connected_client();
  // Locking works without the bus, so a missing bus costs only the D-Bus object and not the port.
  EXPECT_EQ(client->lock(kLockType), 0);
}

TEST_F(PortManager, RefusesConnectionsWhilePtzServerIsDisabled)
{
  start("", "PtzServerEnabled=false\n");
  RawClient client(0);
  // The client gets a proper answer before the connection is closed, so it can tell a refusal from
  // a daemon that went away.
  EXPECT_EQ(client.handshake(), MESSAGE_STATUS_FAILED);
  EXPECT_TRUE(client.wait_closed(kDeviceTimeoutMs)) << "a refused connection is closed";
  EXPECT_TRUE(logged_once("P0 client 1: PtzServerEnabled is false; connection refused"));
}

TEST_F(PortManager, RefusesARecordItCannotRead)
{
  start();
  RawClient client(0);
  // The connect request and the record go out together. The record's four payload bytes hold only
  // its type, with the high byte first.
  ASSERT_TRUE(client.connected());
  // A record of type 7, which has no serialized form.
  ASSERT_TRUE(client.send_raw(header(MESSAGE_TYPE_CONNECT_REQ) + header(MESSAGE_TYPE_CONFIG_REQ, 4) +
                              std::string("\x00\x00\x00\x07", 4)));
  // The status differs from the MESSAGE_STATUS_FAILED of a disabled port, so a client can tell a
  // bad record from a refusal.
  EXPECT_EQ(get_connect_resp(client.fd(), nullptr, nullptr, 3), MESSAGE_STATUS_BAD_CONFIG);
  EXPECT_TRUE(client.wait_closed(kDeviceTimeoutMs));
}

TEST_F(PortManager, TheHolderIsGrantedItsLockTypeAgain)
{
  start();
  auto client = connected_client();
  ASSERT_EQ(client->lock(kLockType), 0);
  // A request from the holder itself is granted again and not queued behind its own lock, where it
  // would wait for ever.
  EXPECT_EQ(client->lock(kLockType, 0), 0);
  EXPECT_EQ(client->lock(kOtherLockType, 0), 0) << "the holder may change its lock type";
}

TEST_F(PortManager, ALockRequestWithoutLockTypeIsRefused)
{
  start();
  auto client = connected_client();
  ASSERT_TRUE(client->request_lock(LOCK_TYPE_UNDEFINED));
  // Reads the answer's header directly, to check that a refusal comes as an ordinary lock response
  // with a failed status and not as a closed connection.
  PTZPortMessageHeader answer;
  ASSERT_TRUE(read_message_header(client->fd(), &answer, 1000, 2));
  EXPECT_EQ(get_message_type(&answer), static_cast<guint>(MESSAGE_TYPE_LOCK_RESP));
  EXPECT_EQ(get_message_status(&answer), static_cast<guint>(MESSAGE_STATUS_FAILED));
  EXPECT_EQ(client->lock(kLockType), 0) << "the port stays free";
}

TEST_F(PortManager, WaitersAreGrantedInArrivalOrderAndBytesNeverMix)
{
  // The trace is what makes the arrival of a single request visible in the log.
  start("", "", {"--trace"});
  auto first = connected_client();
  auto second = connected_client();
  auto third = connected_client();
  ASSERT_EQ(first->lock(kLockType), 0);
  // The third client asks before the second, so a queue ordered by client number instead of by
  // arrival would grant the wrong one below.
  ASSERT_TRUE(third->request_lock(kOtherLockType));
  // Arrival order is the order in which the daemon reads the requests.
  ASSERT_TRUE(daemon_->wait_for_log("P0 client 3 in +0: 00 01 01 02 00 00 00 05"));
  ASSERT_TRUE(second->request_lock(kLockType));
  EXPECT_FALSE(second->readable_within(300)) << "no answer while the lock is held";

  ASSERT_TRUE(first->write("one"));
  // Data from a waiter is discarded while another client holds the lock; it is not kept for the
  // waiter's own turn. The later read of "two" would show it if it were.
  ASSERT_TRUE(second->write("XX"));
  EXPECT_EQ(from_device(3), "one");
  EXPECT_TRUE(device_silent()) << "a waiter's data does not reach the device";
  EXPECT_TRUE(daemon_->wait_for_log("P0 client 2: data without the lock discarded"));
  pty_.write_to_slave("r1");
  EXPECT_EQ(first->read(2, kDeviceTimeoutMs), "r1");
  // What the device sends goes to the holder alone; neither waiter gets a copy.
  EXPECT_FALSE(second->readable_within(100));
  EXPECT_FALSE(third->readable_within(100));

  ASSERT_TRUE(first->release());
  // The answer carries the third client's own lock type, 5.
  ASSERT_EQ(third->lock_answer(kOtherLockType), 0) << "the earlier waiter comes first";
  EXPECT_FALSE(second->readable_within(300));
  ASSERT_TRUE(third->write("three"));
  EXPECT_EQ(from_device(5), "three");
  pty_.write_to_slave("r3");
  EXPECT_EQ(third->read(2, kDeviceTimeoutMs), "r3");
  EXPECT_FALSE(first->readable_within(100));

  // Hangs up without a release. The first client is still connected but has no request pending, so
  // the second is next.
  third->close();
  ASSERT_EQ(second->lock_answer(kLockType), 0) << "a disconnect frees the lock";
  ASSERT_TRUE(second->write("two"));
  EXPECT_EQ(from_device(3), "two");
}

TEST_F(PortManager, AWaiterThatGivesUpLeavesTheQueue)
{
  start("", "", {"--trace"});
  auto holder = connected_client();
  auto quitter = connected_client();
  auto patient = connected_client();
  ASSERT_EQ(holder->lock(kLockType), 0);
  ASSERT_TRUE(quitter->request_lock(kLockType));
  ASSERT_TRUE(daemon_->wait_for_log("P0 client 2 in +0: 00 01 01 02 00 00 00 02"));
  ASSERT_TRUE(patient->request_lock(kLockType));
  // A release from a client that only waits withdraws its request.
  ASSERT_TRUE(quitter->release());
  // Only the quitter has sent a release so far.
  ASSERT_TRUE(daemon_->wait_for_log("00 01 01 02 00 00 00 03"));
  // Sent only after the daemon has logged the quitter's release; otherwise the quitter could still
  // be first in the queue and be granted the lock.
  ASSERT_TRUE(holder->release());
  EXPECT_EQ(patient->lock_answer(kLockType), 0);
  // A withdrawn request gets no answer at all, not even a refusal.
  EXPECT_FALSE(quitter->readable_within(300));
}

TEST_F(PortManager, AHolderThatDisconnectsPassesTheLockOn)
{
  start();
  auto holder = connected_client();
  auto waiter = connected_client();
  ASSERT_EQ(holder->lock(kLockType), 0);
  ASSERT_TRUE(waiter->request_lock(kLockType));
  // Closing the socket is all the holder does; no release message precedes it.
  holder->close();
  EXPECT_EQ(waiter->lock_answer(kLockType), 0);
  EXPECT_TRUE(logged_once("P0 client 1 (pid " + std::to_string(getpid()) + "): disconnected while holding the lock"));
}

TEST_F(PortManager, DataWithoutALockOnAFreePortTakesTheLock)
{
  start();
  auto client = connected_client();
  // No lock request goes first. The daemon takes the lock on behalf of the client, so tools that
  // only write still keep others off the port.
  ASSERT_TRUE(client->write("free"));
  EXPECT_EQ(from_device(4), "free");
  EXPECT_TRUE(logged_once("P0 client 1: data without a lock on a free port; the lock is taken for it"));
  auto other = connected_client();
  ASSERT_TRUE(other->request_lock(kLockType));
  EXPECT_FALSE(other->readable_within(300)) << "the port is held for the first client now";
  // A lock taken this way ends with an ordinary release.
  ASSERT_TRUE(client->release());
  EXPECT_EQ(other->lock_answer(kLockType), 0);
}

TEST_F(PortManager, DeviceDataWithoutAHolderIsDropped)
{
  start("", "", {"--trace"});
  auto client = connected_client();
  pty_.write_to_slave("nobody");
  ASSERT_TRUE(daemon_->wait_for_log("P0 device in +0: 6e 6f 62 6f 64 79")) << daemon_->log_text();
  EXPECT_FALSE(client->readable_within(300));
  // Asked for only after the log shows that "nobody" was read. If the lock came first, those bytes
  // would belong to this client.
  ASSERT_EQ(client->lock(kLockType), 0);
  pty_.write_to_slave("mine");
  // Room for 10 bytes is given on purpose: had the 6 of "nobody" been kept, they would come out in
  // front of the 4 of "mine".
  EXPECT_EQ(client->read(10, 1000), "mine") << "only data that arrived under the lock";
}

TEST_F(PortManager, GapTimeSeparatesTheHoldersWrites)
{
  start();
  auto client = connected_client();
  ASSERT_EQ(client->lock(kLockType), 0);
  ASSERT_TRUE(client->gap_time(400));
  // The three writes are sent at once; the daemon has to keep the later ones back until the gap
  // after the one before has run.
  ASSERT_TRUE(client->write("ab"));
  ASSERT_TRUE(client->write("cd"));
  ASSERT_TRUE(client->write("ef"));
  EXPECT_EQ(from_device(2), "ab");
  auto first = std::chrono::steady_clock::now();
  EXPECT_EQ(from_device(2), "cd");
  auto second = std::chrono::steady_clock::now();
  EXPECT_EQ(from_device(2), "ef");
  auto third = std::chrono::steady_clock::now();
  // The gap runs from the daemon's write, a little before the test reads
  // the bytes; without a gap the chunks follow within a few milliseconds.
  EXPECT_GE(second - first, std::chrono::milliseconds(300));
  // The bound is 300 ms for a gap of 400 ms, because a late read of one chunk shortens the
  // distance measured to the next.
  EXPECT_GE(third - second, std::chrono::milliseconds(300));

  // While the gap runs, other clients are served at once.
  auto other = connected_client();
  ASSERT_TRUE(other->request_lock(kLockType));
  // This write falls into the gap after "ef", so its bytes still wait in the daemon when the
  // release arrives.
  ASSERT_TRUE(client->write("gh"));
  ASSERT_TRUE(client->release());
  EXPECT_EQ(other->lock_answer(kLockType), 0);
  // The lock has moved on already, yet the bytes of the former holder are still written: a release
  // does not drop what was sent before it.
  EXPECT_EQ(from_device(2), "gh");
}

TEST_F(PortManager, AGapAboveTheLimitIsCut)
{
  start("MaxGapTime=200\n");
  auto client = connected_client();
  ASSERT_EQ(client->lock(kLockType), 0);
  // Asks for 100 seconds. If the gap were not cut, the read of "b" below would give up long before
  // the byte came.
  ASSERT_TRUE(client->gap_time(100000));
  ASSERT_TRUE(client->write("a"));
  ASSERT_TRUE(client->write("b"));
  EXPECT_EQ(from_device(1), "a");
  auto first = std::chrono::steady_clock::now();
  EXPECT_EQ(from_device(1), "b") << "the cut gap, not the asked one";
  // Measured from the test's read of "a", a little after the gap started.
  EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(120));
  // The client gets no error for the cut; the log line is where it shows.
  EXPECT_TRUE(logged_once("P0 client 1: gap time 100000 ms is above the limit; 200 ms used"));
}

TEST_F(PortManager, LockLeaseFreesASilentHolder)
{
  start("", "LockLease=300\n");
  auto silent = connected_client();
  auto waiter = connected_client();
  ASSERT_EQ(silent->lock(kLockType), 0);
  ASSERT_TRUE(waiter->request_lock(kLockType));
  EXPECT_EQ(waiter->lock_answer(kLockType, 3), 0);
  EXPECT_TRUE(logged_once("P0 client 1: silent for 300 ms; its lock is freed"));
  // The client that lost its lock stays connected and can still send, but its data is discarded
  // because the waiter holds the lock now.
  ASSERT_TRUE(silent->write("late"));
  ASSERT_TRUE(waiter->write("now"));
  EXPECT_EQ(from_device(3), "now");
  EXPECT_TRUE(device_silent());
}

TEST_F(PortManager, WithoutLeaseASilentHolderKeepsTheLock)
{
  start();
  auto silent = connected_client();
  auto waiter = connected_client();
  ASSERT_EQ(silent->lock(kLockType), 0);
  ASSERT_TRUE(waiter->request_lock(kLockType));
  // 1500 ms is five times the lease of the test before; without a LockLease key, silence alone
  // frees nothing.
  EXPECT_FALSE(waiter->readable_within(1500));
}

// ------------------------------------------------------------------------
// Whose answer a device byte is

// The trace line that says the daemon has queued client N for the lock.
std::string queued_line(int client)
{
  // Appended, not a chain of +: GCC 12 misreads that chain as an
  // overlapping copy in an optimised 32-bit build.
  std::string line = "P0 client ";
  line += std::to_string(client);
  line += ": queued for lock type";
  return line;
}

// holder takes the lock, then waiter (client 2) asks for it: done once the
// daemon has queued the waiter.
::testing::AssertionResult holds_with_one_waiting(DaemonProcess &daemon, RawClient &holder, RawClient &waiter)
{
  if (holder.lock(kLockType) != 0)
    return ::testing::AssertionFailure() << "the holder was not granted the lock";
  if (!waiter.request_lock(kLockType))
    return ::testing::AssertionFailure() << "the waiter's request was not sent";
  if (!daemon.wait_for_log(queued_line(2)))
    return ::testing::AssertionFailure() << "the waiter was not queued: " << daemon.log_text();
  return ::testing::AssertionSuccess();
}

TEST_F(PortManager, AnswersAfterAReleaseGoToTheClientThatAskedNotToTheNextHolder)
{
  start("", "", {"--trace-locks"});
  auto first = connected_client();
  auto second = connected_client();
  ASSERT_TRUE(holds_with_one_waiting(*daemon_, *first, *second));

  // A query and the release in one send: the next holder is granted before
  // the answer comes.
  ASSERT_TRUE(first->send_raw(header(MESSAGE_TYPE_SERIAL_DATA, 2) + "q1" + header(MESSAGE_TYPE_LOCK_REQ, 0, 0, 3)));
  ASSERT_EQ(second->lock_answer(kLockType), 0);
  EXPECT_EQ(from_device(2), "q1");
  pty_.write_to_slave("a1");
  EXPECT_EQ(first->read(2, kDeviceTimeoutMs), "a1") << "a client reads its answer without the lock";

  // Once the next holder's bytes have reached the device the answers are its.
  ASSERT_TRUE(second->write("q2"));
  EXPECT_EQ(from_device(2), "q2");
  pty_.write_to_slave("a2");
  EXPECT_EQ(second->read(2, kDeviceTimeoutMs), "a2") << "nothing of the first holder's answer came first";
  EXPECT_FALSE(first->readable_within(200));
}

TEST_F(PortManager, AnEchoOfBytesReleasedInTheSameSendGoesBackToTheirSender)
{
  start_with_groups(port_group(0, "echo"), "", {"--trace-locks"});
  auto first = connected_client();
  auto second = connected_client();
  ASSERT_TRUE(holds_with_one_waiting(*daemon_, *first, *second));

  std::string query(2000, '\0');
  for (size_t i = 0; i < query.size(); i++)
    query[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(first->send_raw(header(MESSAGE_TYPE_SERIAL_DATA, static_cast<guint>(query.size())) + query +
                              header(MESSAGE_TYPE_LOCK_REQ, 0, 0, 3)));
  ASSERT_EQ(second->lock_answer(kLockType), 0);
  EXPECT_EQ(first->read(query.size(), kDeviceTimeoutMs), query) << daemon_->log_text();
  ASSERT_TRUE(second->write("!"));
  EXPECT_EQ(second->read(1, kDeviceTimeoutMs), "!") << "its own echo, and none of the first one's";
}

TEST_F(PortManager, TheGapOfAHolderSeparatesItsLastBytesFromTheNextHoldersFirst)
{
  start("", "", {"--trace-locks"});
  auto first = connected_client();
  auto second = connected_client();
  ASSERT_TRUE(holds_with_one_waiting(*daemon_, *first, *second));
  ASSERT_TRUE(first->gap_time(600));
  ASSERT_TRUE(first->write("ab"));
  ASSERT_TRUE(first->release());
  ASSERT_EQ(second->lock_answer(kLockType), 0);
  ASSERT_TRUE(second->write("cd"));
  EXPECT_EQ(from_device(2), "ab");
  auto first_read = std::chrono::steady_clock::now();
  EXPECT_EQ(from_device(2), "cd");
  // The gap runs from the daemon's write of "ab", a little before the test
  // read it; without it "cd" follows within milliseconds.
  EXPECT_GE(std::chrono::steady_clock::now() - first_read, std::chrono::milliseconds(450));
}

// ------------------------------------------------------------------------
// A client that shuts its sending side

TEST_F(PortManager, AClientThatShutsItsSendingSideGetsItsAnswerAndGivesTheLockBack)
{
  start("", "", {"--trace-locks"});
  auto asker = connected_client();
  auto waiter = connected_client();
  ASSERT_TRUE(holds_with_one_waiting(*daemon_, *asker, *waiter));
  ASSERT_TRUE(asker->write("query"));
  ASSERT_EQ(shutdown(asker->fd(), SHUT_WR), 0);

  EXPECT_EQ(from_device(5), "query");
  EXPECT_EQ(waiter->lock_answer(kLockType), 0) << "its lock is given back once its bytes are out";
  pty_.write_to_slave("answer");
  EXPECT_EQ(asker->read(6, kDeviceTimeoutMs), "answer") << daemon_->log_text();
  EXPECT_TRUE(logged_once("P0 client 1: sends nothing more; closed once what it sent is done"));
  EXPECT_EQ(daemon_->count_log("P0 client 1 (pid"), 0u) << "not dropped\n" << daemon_->log_text();

  // Another client's bytes at the device end the wait for answers.
  ASSERT_TRUE(waiter->write("next"));
  EXPECT_EQ(from_device(4), "next");
  EXPECT_TRUE(asker->wait_closed(kDeviceTimeoutMs));
  EXPECT_TRUE(logged_once("P0 client 1: what it sent is done; closed"));
  pty_.write_to_slave("mine");
  EXPECT_EQ(waiter->read(4, kDeviceTimeoutMs), "mine");
}

TEST_F(PortManagerHeldBack, AClientThatShutsItsSendingSideHasAllItsBytesWrittenBeforeTheLockMoves)
{
  // The holder is silent only once it has shut its side; the test then
  // waits longer than the lease, which must not free its lock.
  start("DeviceStallTimeout=0\n", "LockLease=1000\n", {"--trace-locks"});
  auto holder = connected_client();
  auto waiter = connected_client();
  ASSERT_EQ(holder->lock(kLockType), 0);
  // More than the terminal takes while nobody reads it, less than the
  // daemon queues: the rest waits in the daemon.
  std::string sent;
  for (int i = 0; i < 32; i++) {
    const std::string block(4096, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(holder->write(block, 2000));
    sent += block;
  }
  ASSERT_EQ(shutdown(holder->fd(), SHUT_WR), 0);
  ASSERT_TRUE(daemon_->wait_for_log("P0 client 1: sends nothing more")) << daemon_->log_text();
  ASSERT_TRUE(waiter->request_lock(kLockType));
  EXPECT_FALSE(waiter->readable_within(1500)) << "the lock stays while its bytes wait for the device";

  EXPECT_TRUE(from_device(sent.size()) == sent) << "every byte, in order";
  EXPECT_EQ(waiter->lock_answer(kLockType), 0);
  EXPECT_EQ(daemon_->count_log("dropped unwritten"), 0u) << daemon_->log_text();
  // Nobody else writes: the wait for its answers ends it.
  EXPECT_TRUE(holder->wait_closed(5000 + kDeviceTimeoutMs));
  EXPECT_TRUE(logged_once("P0 client 1: what it sent is done; closed"));
}

// ------------------------------------------------------------------------
// A device that takes nothing

TEST_F(PortManagerHeldBack, ADeviceThatTakesNoByteForTheStallTimeFailsAsAHangUpDoes)
{
  start("DeviceStallTimeout=500\n", "", {"--trace-locks"});
  auto holder = connected_client();
  auto waiter = connected_client();
  ASSERT_TRUE(holds_with_one_waiting(*daemon_, *holder, *waiter));
  const std::string block(4096, 'S');
  for (int i = 0; i < 32; i++)
    ASSERT_TRUE(holder->write(block, 2000));

  EXPECT_EQ(waiter->lock_answer(kLockType), MESSAGE_STATUS_FAILED) << daemon_->log_text();
  const std::string device = "the pty device " + pty_.slave_path();
  EXPECT_TRUE(logged_once("P0: " + device + " failed (took no byte for 500 ms); closing it and reopening it"));
  EXPECT_TRUE(logged_once("P0 client 1: " + device + " is not open any more; its lock is freed"));
  const size_t dropped = dropped_bytes(1);
  EXPECT_GT(dropped, 0u);

  // Opened again, the device gets nothing of the old queue.
  ASSERT_TRUE(daemon_->wait_for_log("P0: " + device + " is open again")) << daemon_->log_text();
  ASSERT_EQ(holder->lock(kLockType), 0);
  ASSERT_TRUE(holder->write("MARK"));
  std::string before = device_bytes_before("MARK");
  EXPECT_EQ(before.size() + dropped, 32u * block.size()) << "what the device took, and none of the queue";
  EXPECT_EQ(before.find_first_not_of('S'), std::string::npos);
}

TEST_F(PortManagerHeldBack, AHolderThatOutlivesItsLeaseWhileTheDeviceHoldsItsBytesBackLosesThem)
{
  start("DeviceStallTimeout=0\n", "LockLease=500\n", {"--trace-locks"});
  auto holder = connected_client();
  auto waiter = connected_client();
  ASSERT_TRUE(holds_with_one_waiting(*daemon_, *holder, *waiter));
  // Fits the daemon's queue: the holder is never held back, only silent.
  const size_t blocks = 24;
  const std::string block(4096, 'L');
  for (size_t i = 0; i < blocks; i++)
    ASSERT_TRUE(holder->write(block, 2000));

  EXPECT_EQ(waiter->lock_answer(kLockType, 3), 0) << daemon_->log_text();
  EXPECT_TRUE(logged_once("P0 client 1: silent for 500 ms; its lock is freed"));
  const size_t dropped = dropped_bytes(1);
  EXPECT_GT(dropped, 0u);

  ASSERT_TRUE(waiter->write("MARK"));
  std::string before = device_bytes_before("MARK");
  EXPECT_EQ(before.size() + dropped, blocks * block.size()) << "what the device took, and none of the rest";
  EXPECT_EQ(before.find_first_not_of('L'), std::string::npos);
}

TEST_F(PortManagerHeldBack, ARecordQueuedBehindBytesTheDeviceDoesNotTakeSurvivesItsHangUpAndReopen)
{
  auto replacement_pty = std::make_unique<PtyPair>();
  auto failing_pty = std::make_unique<PtyPair>();
  std::string link = root_.path("/dev/ptz0");
  ASSERT_EQ(symlink(failing_pty->slave_path().c_str(), link.c_str()), 0);
  root_.write_file("/usr/share/serial/serial_port.conf",
                   "[General]\nSerialPorts=1\n[SerialPort0]\nDevice=" + link +
                       "\nRS232=true\nRS485_2W=false\nRS485_4W=false\nRS422=false\nRTS_CTS=false\nXONXOFF=false\n"
                       "RS485Bias=false\nRS485Termination=false\nRS485RTS_Active_High=false\n");
  write_config("[Daemon]\nPtzServerEnabled=true\nDeviceStallTimeout=0\n[Port 0]\nKind=serial\nSerialIndex=0\n");
  start_daemon();
  RawClient holder(0);
  PTZPortConfigSerial first = gyrant_test::make_serial_config(9600);
  ASSERT_EQ(holder.handshake(reinterpret_cast<PTZPortConfig *>(&first)), 0) << daemon_->log_text();
  ASSERT_EQ(holder.lock(kLockType), 0);
  ASSERT_EQ(failing_pty->slave_speed(), 9600u);

  // More than the terminal takes while nobody reads it, then a record.
  const std::string block(4096, 'R');
  for (int i = 0; i < 24; i++)
    ASSERT_TRUE(holder.write(block, 2000));
  PTZPortConfigSerial second = gyrant_test::make_serial_config(2400);
  ASSERT_EQ(send_config_req(holder.fd(), reinterpret_cast<PTZPortConfig *>(&second)), 0);
  ASSERT_TRUE(gyrant_test::wait_until([&] {
    int unread = -1;
    return ioctl(holder.fd(), SIOCOUTQ, &unread) == 0 && unread == 0;
  }));
  EXPECT_EQ(failing_pty->slave_speed(), 9600u) << "the record waits behind the bytes";

  // Gone: the daemon's next write or read fails.
  failing_pty.reset();
  ASSERT_TRUE(daemon_->wait_for_log("P0: the serial device " + link + " failed (")) << daemon_->log_text();
  ASSERT_EQ(symlink(replacement_pty->slave_path().c_str(), (link + ".new").c_str()), 0);
  ASSERT_EQ(rename((link + ".new").c_str(), link.c_str()), 0);
  ASSERT_TRUE(daemon_->wait_for_log("P0: the serial device " + link + " is open again")) << daemon_->log_text();
  EXPECT_EQ(replacement_pty->slave_speed(), 2400u) << "the holder's last record holds on the new device";
  ASSERT_EQ(holder.lock(kLockType), 0);
  ASSERT_TRUE(holder.write("again"));
  EXPECT_EQ(replacement_pty->read_from_slave(5, kDeviceTimeoutMs), "again");
}

// ------------------------------------------------------------------------
// Bad input ends only the client that sent it

struct BadInput {
  const char *what;
  // False for input that has to arrive in place of the connect request, or that carries its own.
  bool connect_first; // set the connection up before the bad bytes
  std::string bytes;
  bool then_close;    // disconnect right after the bytes
  const char *logged; // the one line the daemon logs
};

void PrintTo(const BadInput &input, std::ostream *out)
{
  *out << input.what;
}

// The daemon judges a header before any payload arrives: the oversized config announces 60000
// bytes and sends none. In the garbage case the first three letters, h, e and l, are read as
// version 104.101.108. In the half message 8 header bytes and the 3 of "abc" make the 11 in the
// log, while 7 of the 10 announced are still due.
const BadInput kBadInputs[] = {
    {"garbage", false, "hello world!", false, "wrong protocol version 104.101.108 (expected 0.1.1)"},
    {"wrong version", true, header(MESSAGE_TYPE_LOCK_REQ, 0, 0, kLockType, 2), false,
     "wrong protocol version 0.1.2 (expected 0.1.1)"},
    {"connect request with a payload", false, header(MESSAGE_TYPE_CONNECT_REQ, 10), false,
     "message type 5 announces 10 payload bytes, at most 0 are accepted"},
    {"lock request with a payload", true, header(MESSAGE_TYPE_LOCK_REQ, 3, 0, kLockType), false,
     "message type 2 announces 3 payload bytes, at most 0 are accepted"},
    {"oversized config", false, header(MESSAGE_TYPE_CONNECT_REQ) + header(MESSAGE_TYPE_CONFIG_REQ, 60000), false,
     "message type 4 announces 60000 payload bytes, at most 4096 are accepted"},
    {"lock before connect", false, header(MESSAGE_TYPE_LOCK_REQ, 0, 0, kLockType), false,
     "unexpected message type 2 before the connection was set up"},
    {"response type from a client", true, header(MESSAGE_TYPE_CONNECT_RESP), false,
     "unexpected message type 6 on an open connection"},
    {"connect twice", true, header(MESSAGE_TYPE_CONNECT_REQ), false, "unexpected message type 5 on an open connection"},
    {"gap time of two bytes", true, header(MESSAGE_TYPE_GAP_TIME, 2) + std::string("\x00\x01", 2), false,
     "gap time message with 2 payload bytes instead of 4"},
    {"half a message", true, header(MESSAGE_TYPE_SERIAL_DATA, 10) + "abc", false,
     "half a message: 11 bytes have waited 2000 ms for the rest"},
    {"half a header", true, std::string("\x00\x01\x01", 3), false,
     "half a message: 3 bytes have waited 2000 ms for the rest"},
    {"disconnect inside a message", true, header(MESSAGE_TYPE_SERIAL_DATA, 10) + "abc", true,
     "disconnected in the middle of a message (11 bytes)"},
};

class PortManagerBadInput : public PortManager, public ::testing::WithParamInterface<BadInput> {};

TEST_P(PortManagerBadInput, EndsThatConnectionWithOneLineAndNothingElse)
{
  const BadInput &input = GetParam();
  start();
  // Connected first, so the good client is number 1 and the bad one number 2, which the log check
  // below relies on.
  auto good = connected_client();
  ASSERT_EQ(good->lock(kLockType), 0);

  RawClient bad(0);
  ASSERT_TRUE(bad.connected());
  // Kept apart from the bad bytes, so that a failed handshake is not taken for the expected end of
  // the connection.
  if (input.connect_first) {
    ASSERT_EQ(bad.handshake(), 0);
  }
  ASSERT_TRUE(bad.send_raw(input.bytes));
  // In this case the test hangs up by itself, so there is no close by the daemon to wait for and
  // only the log line tells the outcome.
  if (input.then_close)
    bad.close();
  else
    EXPECT_TRUE(bad.wait_closed(kDeviceTimeoutMs)) << "the daemon ends the connection";
  ASSERT_TRUE(daemon_->wait_for_log(input.logged, kDeviceTimeoutMs)) << daemon_->log_text();
  // The text stops before the reason, so a second line of any wording about this client would make
  // the count wrong.
  EXPECT_TRUE(logged_once("P0 client 2 (pid"));

  // Both directions and the lock are tried on the good client, as the bad one shared the daemon
  // and the port with it.
  ASSERT_TRUE(good->write("still here"));
  EXPECT_EQ(from_device(10), "still here");
  pty_.write_to_slave("ok");
  EXPECT_EQ(good->read(2, kDeviceTimeoutMs), "ok") << daemon_->log_text();
  EXPECT_EQ(good->lock(kLockType, 0), 0) << "the good client still holds the lock";
}

INSTANTIATE_TEST_SUITE_P(Cases, PortManagerBadInput, ::testing::ValuesIn(kBadInputs),
                         [](const auto &info) { return gyrant_test::case_name(info.param.what); });

TEST_F(PortManager, ASilentConnectionIsEndedAfterTheHandshakeTime)
{
  start();
  // Connects and sends nothing. It is client 1, although the other one is served first.
  RawClient silent(0);
  ASSERT_TRUE(silent.connected());
  auto client = connected_client();
  ASSERT_EQ(client->lock(kLockType), 0) << "served while the other one says nothing";
  // The wait covers the whole handshake time and then leaves the usual margin for a slow machine.
  EXPECT_TRUE(silent.wait_closed(5000 + kDeviceTimeoutMs)) << "the handshake time is 5000 ms";
  EXPECT_TRUE(
      logged_once("P0 client 1 (pid " + std::to_string(getpid()) + "): no connect and config request within 5000 ms"));
}

TEST_F(PortManager, AHolderThatDoesNotReadIsDroppedAndTheLockMovesOn)
{
  start();
  auto deaf = connected_client();
  auto waiter = connected_client();
  ASSERT_EQ(deaf->lock(kLockType), 0);
  ASSERT_TRUE(waiter->request_lock(kLockType));

  // Far more than the socket and the daemon's queue hold together.
  std::string flood(4096, 'z');
  const auto deadline = gyrant_test::deadline_in(20000);
  // Stops at the first sign in the log; the 20 seconds only bound the loop should the line never
  // come.
  while (daemon_->count_log("does not read") == 0 && gyrant_test::remaining_ms(deadline) > 0) {
    // Waits for room in the terminal first, in steps of 100 ms, so that the log is looked at
    // regularly. A short or failed write does not matter here, as only the amount of unread data
    // counts, and the cast drops its result.
    if (gyrant_test::poll_until(pty_.master_fd(), POLLOUT, gyrant_test::deadline_in(100)))
      (void)!::write(pty_.master_fd(), flood.data(), flood.size());
  }
  ASSERT_EQ(daemon_->count_log("P0 client 1 (pid " + std::to_string(getpid()) + "): does not read;"), 1u)
      << daemon_->log_text();
  EXPECT_EQ(waiter->lock_answer(kLockType), 0);
}

TEST_F(PortManager, RefusesConnectionsBeyondMaxClients)
{
  start("MaxClients=1\n");
  auto first = connected_client();
  RawClient second(0);
  ASSERT_TRUE(second.connected()) << "the kernel accepts the connection";
  // The daemon closes the surplus connection by itself; no handshake is needed to be turned away.
  EXPECT_TRUE(second.wait_closed(kDeviceTimeoutMs));
  EXPECT_TRUE(logged_once("P0: 1 clients connected already; refusing pid " + std::to_string(getpid())));
  EXPECT_EQ(first->lock(kLockType), 0);
}

// ------------------------------------------------------------------------
// The owned device

TEST_F(PortManager, ReopensAFailedDeviceAndKeepsItsClients)
{
  // Both terminals exist at the same time, so the replacement cannot be given the slave path of
  // the failing one.
  auto replacement_pty = std::make_unique<PtyPair>();
  auto failing_pty = std::make_unique<PtyPair>();
  std::string link = root_.path("/dev/ptz0");
  // The configuration names the link, not the terminal, so the device behind it can be changed
  // while the daemon runs.
  ASSERT_EQ(symlink(failing_pty->slave_path().c_str(), link.c_str()), 0);
  write_config("[Daemon]\nPtzServerEnabled=true\n[Port 0]\nKind=pty\nDevice=" + link + "\n");
  start_daemon();

  auto client = connected_client();
  ASSERT_EQ(client->lock(kLockType), 0);
  ASSERT_TRUE(client->write("before"));
  EXPECT_EQ(failing_pty->read_from_slave(6, kDeviceTimeoutMs), "before");

  // Closing the terminal's master side gives the daemon a hang-up on the slave it holds open.
  failing_pty.reset();
  ASSERT_TRUE(daemon_->wait_for_log("failed (")) << daemon_->log_text();

  std::string fresh_link = link + ".new";
  ASSERT_EQ(symlink(replacement_pty->slave_path().c_str(), fresh_link.c_str()), 0);
  // rename() swaps the link in one step, so the name exists at each moment; symlink() alone would
  // fail on a name already taken.
  ASSERT_EQ(rename(fresh_link.c_str(), link.c_str()), 0);
  ASSERT_TRUE(daemon_->wait_for_log("P0: the pty device " + link + " is open again")) << daemon_->log_text();
  EXPECT_TRUE(logged_once("P0: the pty device " + link + " failed (hang-up)")) << "logged once per outage";
  EXPECT_EQ(daemon_->count_log("cannot open the pty device"), 0u) << "no line per attempt";

  // Sent on the same connection, with no new handshake and no new lock request.
  ASSERT_TRUE(client->write("after"));
  EXPECT_EQ(replacement_pty->read_from_slave(5, kDeviceTimeoutMs), "after") << "the client and its lock survived";
  replacement_pty->write_to_slave("back");
  EXPECT_EQ(client->read(4, kDeviceTimeoutMs), "back");
}

TEST_F(PortManager, WaitsForADeviceThatIsNotThereYet)
{
  std::string link = root_.path("/dev/ptz0");
  write_config("[Daemon]\nPtzServerEnabled=true\n[Port 0]\nKind=pty\nDevice=" + link + "\n");
  start_daemon();
  EXPECT_TRUE(logged_once("P0: cannot open the pty device " + link + ": No such file or directory"));
  auto client = connected_client();
  // Connected, but nothing is taken for a device that is not there: no lock,
  // no data, and one line for the outage.
  EXPECT_EQ(client->lock(kLockType), MESSAGE_STATUS_FAILED);
  // Two writes of 4 bytes and the two lock requests around them are the "8 data bytes and 2 lock
  // requests" of the summary line below.
  ASSERT_TRUE(client->write("lost"));
  ASSERT_TRUE(client->write("lost"));
  EXPECT_EQ(client->lock(kLockType), MESSAGE_STATUS_FAILED);
  EXPECT_TRUE(logged_once("P0: the pty device " + link +
                          " is not open; a lock request from client 1 refused, and all data and locks until it opens"));
  // Four refusals in all, but only the first of them is logged while the outage lasts; the rest
  // appear as numbers once the device opens.
  EXPECT_EQ(daemon_->count_log("is not open;"), 1u);

  ASSERT_EQ(symlink(pty_.slave_path().c_str(), link.c_str()), 0);
  ASSERT_TRUE(daemon_->wait_for_log("is open again")) << daemon_->log_text();
  EXPECT_TRUE(
      logged_once("P0: while the pty device " + link + " was not open, 8 data bytes and 2 lock requests were refused"));
  // The refused bytes are not stored: the client has to send them again itself.
  EXPECT_TRUE(device_silent()) << "what was refused stays refused";
  ASSERT_EQ(client->lock(kLockType), 0);
  ASSERT_TRUE(client->write("hi"));
  EXPECT_EQ(from_device(2), "hi");
}

TEST_F(PortManager, ADeviceThatFailsFreesTheLockRefusesTheWaitersAndDropsTheQueue)
{
  auto failing_pty = std::make_unique<PtyPair>();
  std::string link = root_.path("/dev/ptz0");
  ASSERT_EQ(symlink(failing_pty->slave_path().c_str(), link.c_str()), 0);
  write_config("[Daemon]\nPtzServerEnabled=true\nDeviceStallTimeout=0\n[Port 0]\nKind=pty\nDevice=" + link + "\n");
  start_daemon();
  auto holder = connected_client();
  auto waiter = connected_client();
  ASSERT_EQ(holder->lock(kLockType), 0);
  ASSERT_TRUE(waiter->request_lock(kLockType));
  // The device takes nothing: what the holder sends waits in the queue.
  const std::string block(4096, 'Q');
  for (int i = 0; i < 40; i++)
    ASSERT_TRUE(holder->write(block, 2000));
  // Every byte read by the daemon (160 KiB fit its queue and the pty's
  // buffer), so that the failure finds them queued, not still in the socket.
  ASSERT_TRUE(gyrant_test::wait_until([&] {
    int unread = -1;
    return ioctl(holder->fd(), SIOCOUTQ, &unread) == 0 && unread == 0;
  }));

  failing_pty.reset();
  EXPECT_EQ(waiter->lock_answer(kLockType), MESSAGE_STATUS_FAILED) << daemon_->log_text();
  EXPECT_TRUE(logged_once("P0 client 1: the pty device " + link + " is not open any more; its lock is freed"));
  ASSERT_TRUE(logged_once("data bytes it sent were dropped unwritten"));
  ASSERT_TRUE(holder->write("late"));
  EXPECT_EQ(holder->lock(kLockType), MESSAGE_STATUS_FAILED);
  // Whatever came first in the outage names it; the rest follow that line.
  EXPECT_TRUE(logged_once("P0: the pty device " + link + " is not open; "));

  // A new device gets nothing of the old queue.
  ASSERT_EQ(symlink(pty_.slave_path().c_str(), (link + ".new").c_str()), 0);
  ASSERT_EQ(rename((link + ".new").c_str(), link.c_str()), 0);
  ASSERT_TRUE(daemon_->wait_for_log("P0: the pty device " + link + " is open again")) << daemon_->log_text();
  EXPECT_TRUE(logged_once("P0: while the pty device " + link + " was not open, "));
  ASSERT_EQ(holder->lock(kLockType), 0);
  ASSERT_TRUE(holder->write("fresh"));
  EXPECT_EQ(from_device(5), "fresh");
  EXPECT_TRUE(device_silent());
}

TEST_F(PortManager, ALineAnotherProgramHoldsIsWaitedForWithOneLineNamingTheHolder)
{
  // O_NOCTTY keeps the terminal from becoming the test's controlling one. O_CLOEXEC keeps the
  // daemon, started below, from inheriting the descriptor; a copy there would keep the flock alive
  // after the close() further down.
  int holder = open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // Taken before the daemon starts, so that its very first open finds the line in use.
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  start();
  g_autofree gchar *comm = nullptr;
  ASSERT_TRUE(g_file_get_contents("/proc/self/comm", &comm, nullptr, nullptr));
  // The holder is the test itself, so its own pid and process name are expected. The name read
  // from /proc ends with a newline, which g_strstrip() removes.
  const std::string line = "P0: cannot open the pty device " + pty_.slave_path() + ": in use: held by pid " +
                           std::to_string(getpid()) + " (" + g_strstrip(comm) + "); retrying until it opens";
  EXPECT_TRUE(logged_once(line));
  auto client = connected_client();
  EXPECT_EQ(client->lock(kLockType), MESSAGE_STATUS_FAILED) << "no lock on a line another program drives";

  // Drops the flock with the last descriptor of that open, and the next retry of the daemon
  // succeeds.
  close(holder);
  ASSERT_TRUE(daemon_->wait_for_log("P0: the pty device " + pty_.slave_path() + " is open again"))
      << daemon_->log_text();
  EXPECT_EQ(daemon_->count_log(line), 1u) << "no line per attempt";
  // Now the daemon holds it.
  holder = open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // A fresh open() has a lock of its own, so this attempt conflicts with the daemon's and fails as
  // long as the daemon holds the line.
  EXPECT_EQ(flock(holder, LOCK_EX | LOCK_NB), -1);
  close(holder);
  ASSERT_EQ(client->lock(kLockType), 0);
  ASSERT_TRUE(client->write("mine"));
  EXPECT_EQ(from_device(4), "mine");
}

// A regular file, a folder or a FIFO named as the device: one line that
// says what it is, whatever the kind, and none of the port's own lines on
// every retry. The coax kind's device is the encoder's socket.
TEST_F(PortManager, ADeviceThatIsNoDeviceIsLoggedOnce)
{
  enum class Node { file, folder, fifo };
  struct Case {
    const char *kind;
    Node node;
    const char *why;
  };
  const Case cases[] = {
      {"pty", Node::file, "it is not a character device but a regular file"},
      {"pty", Node::folder, "it is not a character device but a folder"},
      {"serial", Node::file, "it is not a character device but a regular file"},
      {"serial", Node::folder, "it is not a character device but a folder"},
      {"coax", Node::file, "it is not a socket but a regular file"},
      {"coax", Node::fifo, "it is not a socket but a FIFO"},
  };
  int number = 0;
  for (const Case &entry : cases) {
    const std::string name = std::string(entry.kind) + "-" + std::to_string(number++);
    SCOPED_TRACE(name);
    const std::string path = root_.path("/dev/" + name);
    if (entry.node == Node::folder)
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    else if (entry.node == Node::fifo)
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    else
      root_.write_file("/dev/" + name, "");
    root_.write_file("/usr/share/serial/serial_port.conf",
                     "[General]\nSerialPorts=1\n[SerialPort0]\nDevice=" + path +
                         "\nRS232=true\nRS485_2W=false\nRS485_4W=false\nRS422=false\nRTS_CTS=false\nXONXOFF=false\n"
                         "RS485Bias=false\nRS485Termination=false\nRS485RTS_Active_High=false\n");
    const std::string kind = entry.kind;
    const std::string keys = kind == "pty"    ? "Device=" + path + "\n"
                             : kind == "coax" ? "CoaxChannel=1\nDevice=" + path + "\n"
                                              : "SerialIndex=0\n";
    write_config("[Daemon]\nPtzServerEnabled=true\n[Port 0]\nKind=" + kind + "\n" + keys);
    start_daemon();
    const std::string line = "P0: cannot open the " + kind + " device " + path + ": " + entry.why;
    EXPECT_TRUE(logged_once(line));
    // Past a few retries (100, 200, 400 ms apart), still the one line.
    EXPECT_FALSE(daemon_->wait_for_log("P0: the ", 1000)) << daemon_->log_text();
    EXPECT_EQ(daemon_->count_log(line), 1u) << daemon_->log_text();
    EXPECT_EQ(daemon_->count_log("ptz_port_serial"), 0u) << daemon_->log_text();
    EXPECT_EQ(daemon_->stop(), 0);
  }
}

TEST_F(PortManager, ASerialPortTakesTheClientsRecord)
{
  root_.write_file("/usr/share/serial/serial_port.conf",
                   "[General]\nSerialPorts=1\n[SerialPort0]\nDevice=" + pty_.slave_path() +
                       "\nRS232=true\nRS485_2W=true\nRS485_4W=false\nRS422=false\nRTS_CTS=true\nXONXOFF=true\n"
                       "RS485Bias=false\nRS485Termination=false\nRS485RTS_Active_High=false\n");
  write_config("[Daemon]\nPtzServerEnabled=true\n[Port 0]\nKind=serial\nSerialIndex=0\n");
  start_daemon();
  // Checked before any client has connected, so the speed can only come from the daemon's own
  // opening of the port.
  EXPECT_EQ(pty_.slave_speed(), 38400u) << "opened with the stored settings of an RS-232 port";

  RawClient client(0);
  ASSERT_TRUE(client.connected());
  PTZPortConfigSerial config = gyrant_test::make_serial_config(19200);
  ASSERT_EQ(client.handshake(reinterpret_cast<PTZPortConfig *>(&config)), 0) << daemon_->log_text();
  // Read without waiting: by the time the handshake is answered, the record has been applied.
  EXPECT_EQ(pty_.slave_speed(), 19200u) << "the record went to the serial port's config";

  ASSERT_EQ(client.lock(kLockType), 0);
  ASSERT_TRUE(client.write("serial"));
  EXPECT_EQ(from_device(6), "serial");
  pty_.write_to_slave("answer");
  EXPECT_EQ(client.read(6, kDeviceTimeoutMs), "answer");

  // A later record on the open connection reconfigures the port; no answer.
  PTZPortConfigSerial slower = gyrant_test::make_serial_config(4800);
  // A later record has no answer to wait for, so the speed is polled until it changes.
  ASSERT_EQ(send_config_req(client.fd(), reinterpret_cast<PTZPortConfig *>(&slower)), 0);
  EXPECT_TRUE(gyrant_test::PrivateBus::iterate_until([&] { return pty_.slave_speed() == 4800u; }, kDeviceTimeoutMs));
  EXPECT_FALSE(client.readable_within(200));
}

TEST_F(PortManager, ARecordFromAClientWithoutTheLockWaitsForItsGrant)
{
  root_.write_file("/usr/share/serial/serial_port.conf",
                   "[General]\nSerialPorts=1\n[SerialPort0]\nDevice=" + pty_.slave_path() +
                       "\nRS232=true\nRS485_2W=false\nRS485_4W=false\nRS422=false\nRTS_CTS=true\nXONXOFF=true\n"
                       "RS485Bias=false\nRS485Termination=false\nRS485RTS_Active_High=false\n");
  write_config("[Daemon]\nPtzServerEnabled=true\n[Port 0]\nKind=serial\nSerialIndex=0\n");
  // This option gives the lines about waiting records and released locks that the test waits for
  // further down.
  start_daemon({"--trace-locks"});
  RawClient holder(0);
  PTZPortConfigSerial holders = gyrant_test::make_serial_config(9600);
  ASSERT_EQ(holder.handshake(reinterpret_cast<PTZPortConfig *>(&holders)), 0) << daemon_->log_text();
  ASSERT_EQ(holder.lock(kLockType), 0);
  ASSERT_EQ(pty_.slave_speed(), 9600u);

  // With the connection and later on it: neither changes the holder's line.
  RawClient other(0);
  // This client sends 4800 with its handshake and 2400 afterwards. Each is accepted, but both have
  // to wait, and the later one replaces the earlier.
  PTZPortConfigSerial others = gyrant_test::make_serial_config(4800);
  ASSERT_EQ(other.handshake(reinterpret_cast<PTZPortConfig *>(&others)), 0) << daemon_->log_text();
  PTZPortConfigSerial later = gyrant_test::make_serial_config(2400);
  ASSERT_EQ(send_config_req(other.fd(), reinterpret_cast<PTZPortConfig *>(&later)), 0);
  ASSERT_TRUE(other.request_lock(kLockType));
  ASSERT_TRUE(holder.write("ping"));
  EXPECT_EQ(from_device(4), "ping");
  EXPECT_EQ(pty_.slave_speed(), 9600u) << "the holder's line is its own";

  ASSERT_TRUE(holder.release());
  ASSERT_EQ(other.lock_answer(kLockType), 0);
  // The new speed is in place when the grant arrives, so the client may write at once without its
  // first bytes going out at the old speed.
  EXPECT_EQ(pty_.slave_speed(), 2400u) << "its last record, applied with its grant";
  // A record from the holder itself goes to the port at once.
  ASSERT_EQ(send_config_req(other.fd(), reinterpret_cast<PTZPortConfig *>(&others)), 0);
  EXPECT_TRUE(gyrant_test::PrivateBus::iterate_until([&] { return pty_.slave_speed() == 4800u; }, kDeviceTimeoutMs));

  // A record that waited is older than one that came after the lock was
  // free: the newer one stays.
  RawClient late(0);
  // This 19200 is set aside while the second client holds the lock, and it must not turn up again
  // at the end.
  PTZPortConfigSerial lates = gyrant_test::make_serial_config(19200);
  ASSERT_EQ(late.handshake(reinterpret_cast<PTZPortConfig *>(&lates)), 0) << daemon_->log_text();
  ASSERT_TRUE(daemon_->wait_for_log("P0 client 3: its configuration record waits for its lock")) << daemon_->log_text();
  ASSERT_TRUE(other.release());
  // Without this wait the newer record could reach the daemon while the lock is still held, and
  // would be set aside like the first one.
  ASSERT_TRUE(daemon_->wait_for_log("P0 client 2: released lock type")) << daemon_->log_text();
  PTZPortConfigSerial newer = gyrant_test::make_serial_config(9600);
  // Nobody holds the lock now, so the record goes to the port at once although its sender has no
  // lock either.
  ASSERT_EQ(send_config_req(late.fd(), reinterpret_cast<PTZPortConfig *>(&newer)), 0);
  EXPECT_TRUE(gyrant_test::PrivateBus::iterate_until([&] { return pty_.slave_speed() == 9600u; }, kDeviceTimeoutMs));
  ASSERT_EQ(late.lock(kLockType), 0);
  // The grant would be the moment to apply a waiting record; the newer one has done away with it.
  EXPECT_EQ(pty_.slave_speed(), 9600u) << "not the older record that waited";
}

TEST_F(PortManager, RecordsWaitForTheBytesBeforeThemAndADeadHolderLosesOnlyItsOwn)
{
  root_.write_file("/usr/share/serial/serial_port.conf",
                   "[General]\nSerialPorts=1\n[SerialPort0]\nDevice=" + pty_.slave_path() +
                       "\nRS232=true\nRS485_2W=false\nRS485_4W=false\nRS422=false\nRTS_CTS=false\nXONXOFF=false\n"
                       "RS485Bias=false\nRS485Termination=false\nRS485RTS_Active_High=false\n");
  write_config("[Daemon]\nPtzServerEnabled=true\nDeviceStallTimeout=0\n[Port 0]\nKind=serial\nSerialIndex=0\n");
  start_daemon();
  RawClient first(0);
  PTZPortConfigSerial firsts = gyrant_test::make_serial_config(9600);
  ASSERT_EQ(first.handshake(reinterpret_cast<PTZPortConfig *>(&firsts)), 0) << daemon_->log_text();
  ASSERT_EQ(first.lock(kLockType), 0);
  RawClient next(0);
  PTZPortConfigSerial nexts = gyrant_test::make_serial_config(2400);
  ASSERT_EQ(next.handshake(reinterpret_cast<PTZPortConfig *>(&nexts)), 0) << daemon_->log_text();
  ASSERT_TRUE(next.request_lock(kLockType));

  // More than the terminal takes while nobody reads it, less than the
  // daemon queues: most of it waits in the daemon when the release comes.
  const std::string block(4096, 'F');
  for (int i = 0; i < 24; i++)
    ASSERT_TRUE(first.write(block, 2000));
  ASSERT_TRUE(first.release());
  ASSERT_EQ(next.lock_answer(kLockType), 0);
  EXPECT_EQ(pty_.slave_speed(), 9600u) << "the first holder's bytes are still going out";

  EXPECT_EQ(from_device(24 * block.size()), std::string(24 * block.size(), 'F'));
  EXPECT_TRUE(gyrant_test::PrivateBus::iterate_until([&] { return pty_.slave_speed() == 2400u; }, kDeviceTimeoutMs))
      << "then the next holder's record";

  // A holder that hangs up has its own bytes dropped, not those of the
  // holder before it, nor a record.
  RawClient third(0);
  PTZPortConfigSerial thirds = gyrant_test::make_serial_config(4800);
  ASSERT_EQ(third.handshake(reinterpret_cast<PTZPortConfig *>(&thirds)), 0) << daemon_->log_text();
  ASSERT_TRUE(third.request_lock(kLockType));
  RawClient fourth(0);
  ASSERT_EQ(fourth.handshake(), 0);
  for (int i = 0; i < 24; i++)
    ASSERT_TRUE(next.write(block, 2000));
  ASSERT_TRUE(next.release());
  ASSERT_EQ(third.lock_answer(kLockType), 0);
  ASSERT_TRUE(fourth.request_lock(kLockType));
  const std::string own(4096, 'T');
  for (int i = 0; i < 8; i++)
    ASSERT_TRUE(third.write(own, 2000));
  third.close();
  ASSERT_EQ(fourth.lock_answer(kLockType), 0) << daemon_->log_text();
  EXPECT_TRUE(logged_once("P0 client 3: 32768 data bytes it sent were dropped unwritten"));
  EXPECT_EQ(from_device(24 * block.size()), std::string(24 * block.size(), 'F')) << "the released holder's bytes";
  EXPECT_TRUE(device_silent());
  EXPECT_TRUE(gyrant_test::PrivateBus::iterate_until([&] { return pty_.slave_speed() == 4800u; }, kDeviceTimeoutMs))
      << "the record behind them";
}

TEST_F(PortManager, DoesNotStartForASerialPortTheHardwareLacks)
{
  struct Case {
    const char *what;
    const char *text; // null: no file
    int serial_index;
    const char *before; // the line after "P0: serial port N", up to the file
    const char *after;  // and after it
  };
  // A null text means that the file does not exist, an empty one that it exists with nothing in
  // it. With index 3 the expected line reads "P0: serial port 3 is not one of the 1 ports of" and
  // then the file's path.
  const Case cases[] = {
      {"no file", nullptr, 0, ": ", " cannot be used"},
      {"empty file", "", 0, ": ", " cannot be used"},
      {"garbage", "hello ]][\n", 0, ": ", " cannot be used"},
      {"index beyond the ports", "[General]\nSerialPorts=1\n[SerialPort0]\nDevice=/dev/ttyS0\n", 3,
       " is not one of the 1 ports of ", ""},
      {"port without its group", "[General]\nSerialPorts=1\n", 0, " has no Device in ", " ([SerialPort0])"},
  };
  const std::string file = root_.path("/usr/share/serial/serial_port.conf");
  for (const Case &entry : cases) {
    SCOPED_TRACE(entry.what);
    // Removes the file of the case before; in the first round there may be none, and the result is
    // not looked at.
    unlink(file.c_str());
    if (entry.text != nullptr)
      root_.write_file("/usr/share/serial/serial_port.conf", entry.text);
    write_config("[Daemon]\nPtzServerEnabled=true\n[Port 0]\nKind=serial\nSerialIndex=" +
                 std::to_string(entry.serial_index) + "\n");
    // A daemon of its own and not the fixture's, since this one is expected to exit with 1 and
    // never to become ready.
    DaemonProcess daemon(daemon_arguments());
    daemon.start();
    EXPECT_EQ(daemon.wait_exit(), std::optional<int>(1)) << daemon.log_text();
    const std::string logged = entry.before + file + entry.after;
    EXPECT_EQ(daemon.count_log("P0: serial port " + std::to_string(entry.serial_index) + logged), 1u)
        << daemon.log_text();
    EXPECT_EQ(daemon.count_log("CRITICAL"), 0u) << daemon.log_text();
    // The hardware file is checked before a socket is left behind, so no client can find a port
    // that cannot work.
    EXPECT_FALSE(root_.exists("/run/ptz/portmanagerdsocket0"));
  }
}

// ------------------------------------------------------------------------
// Start and stop

class PortManagerStop : public PortManager, public ::testing::WithParamInterface<int> {};

TEST_P(PortManagerStop, RemovesItsSocketAndEndsItsClients)
{
  start();
  auto client = connected_client();
  ASSERT_EQ(client->lock(kLockType), 0);
  // Both signals count as an orderly stop with exit status 0.
  EXPECT_EQ(daemon_->stop(GetParam()), 0) << daemon_->log_text();
  EXPECT_FALSE(root_.exists("/run/ptz/portmanagerdsocket0"));
  EXPECT_TRUE(client->wait_closed(1000));
  EXPECT_TRUE(logged_once("ptz-portmanagerd: stopped"));
}

// Without a name generator the two runs would only be told apart by their numbers.
INSTANTIATE_TEST_SUITE_P(Signals, PortManagerStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto &info) { return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT"); });

TEST_F(PortManager, SocketHasMode0660AndTheConfiguredGroup)
{
  // Uses the test's own group: without privileges the daemon can give its socket only to a group
  // that it belongs to.
  struct group *own = getgrgid(getgid());
  ASSERT_NE(own, nullptr);
  start(std::string("SocketGroup=") + own->gr_name + "\n");
  struct stat status {};
  // lstat() looks at the name itself, so a symbolic link to a socket would not pass.
  ASSERT_EQ(lstat(root_.path("/run/ptz/portmanagerdsocket0").c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  // The mask keeps the permission bits with setuid, setgid and sticky, and leaves out the file
  // type.
  EXPECT_EQ(status.st_mode & 07777, 0660u);
  EXPECT_EQ(status.st_gid, getgid());
}

TEST_F(PortManager, ReplacesTheStaleSocketOfACrashedRun)
{
  start();
  // SIGKILL cannot be handled, so no clean-up runs. The result is 128 plus the signal number, 137.
  ASSERT_EQ(daemon_->stop(SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(root_.exists("/run/ptz/portmanagerdsocket0")) << "a killed daemon leaves its socket";
  // Starts again with the same configuration and directory, so the daemon meets the leftovers of
  // the killed run.
  start_daemon();
  EXPECT_TRUE(logged_once("replaced stale socket " + root_.path("/run/ptz/portmanagerdsocket0")));
  EXPECT_TRUE(logged_once("replaced stale socket " + root_.path("/run/ptz/portmanagerdmonitor0")));
  auto client = connected_client();
  EXPECT_EQ(client->lock(kLockType), 0);
}

TEST_F(PortManager, DoesNotStartOverSomethingThatIsNotASocket)
{
  root_.write_file("/run/ptz/portmanagerdsocket0", "keep me");
  // The configuration itself is valid, so the file in the way is the only reason left for the
  // daemon not to start.
  write_config(config_text("", ""));
  DaemonProcess daemon(daemon_arguments());
  daemon.start();
  EXPECT_EQ(daemon.wait_exit(), std::optional<int>(1));
  // Only a socket may be replaced; other content at that path has to survive unchanged.
  EXPECT_EQ(root_.read_file("/run/ptz/portmanagerdsocket0"), "keep me");
  EXPECT_EQ(daemon.count_log("exists and is not a socket; leaving it alone"), 1u) << daemon.log_text();
}

TEST_F(PortManager, DoesNotStartWithABrokenConfiguration)
{
  // A pty port without a Device key is incomplete; the message has to name both the group and the
  // key.
  write_config("[Port 0]\nKind=pty\n");
  DaemonProcess daemon(daemon_arguments());
  daemon.start();
  EXPECT_EQ(daemon.wait_exit(), std::optional<int>(1));
  EXPECT_EQ(daemon.count_log("[Port 0] Device: missing"), 1u) << daemon.log_text();
  EXPECT_FALSE(root_.exists("/run/ptz/portmanagerdsocket0"));
}

TEST_F(PortManager, ReadsTheDefaultConfigurationUnderTheSysroot)
{
  root_.write_file("/etc/ptz/portmanagerd.conf", "[Daemon]\nPtzServerEnabled=true\n[Port 3]\nKind=dummy\n");
  // No arguments at all, so the daemon has to find the configuration at its default path, which is
  // looked up inside the temporary root.
  DaemonProcess daemon({});
  ASSERT_TRUE(daemon.start_and_wait_ready()) << daemon.log_text();
  // The socket number follows the group name [Port 3], not the position of the group in the file.
  RawClient client(3);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.handshake(), 0);
  EXPECT_EQ(client.lock(kLockType), 0);
  EXPECT_TRUE(client.write("to nowhere")) << "the dummy takes every byte";
}

TEST_F(PortManager, TraceLogsEveryByteAsHex)
{
  start("", "", {"--trace"});
  auto client = connected_client();
  ASSERT_EQ(client->lock(kLockType), 0);
  ASSERT_TRUE(client->write("A"));
  EXPECT_EQ(from_device(1), "A");
  // 41 is the hex code of the letter A. The device gets the payload alone, without the message
  // header.
  ASSERT_TRUE(daemon_->wait_for_log("P0 device out +0: 41"));
  // How the bytes are split into lines depends on how they were read.
  EXPECT_TRUE(logged_once("P0 client 1 in +0: 00 01 01 05 00 00 00 00"));
  // The fourth byte is the type: 06 answers the connect request 05.
  EXPECT_TRUE(logged_once("P0 client 1 out +0: 00 01 01 06 00 00 00 00"));
  // Type 03 is the lock response, with the granted lock type 2 in the last byte.
  EXPECT_TRUE(logged_once("P0 client 1 out +0: 00 01 01 03 00 00 00 02"));
  // Type 01 is data, and 00 01 announces one payload byte. The expected text ends with the header,
  // so it matches whether or not the 41 stands on the same line.
  EXPECT_TRUE(logged_once("P0 client 1 in +0: 00 01 01 01 00 01 00 00"));
}

} // namespace
