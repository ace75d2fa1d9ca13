// Buffered descriptor I/O: argument checks, the one-attempt and the timed
// transfers, descriptors above FD_SETSIZE, interrupted waits, the message
// readers with their retries, and close_fd.

#include <gyrant-ports/ptz-port-protocol.h>

#include "log_capture.h"
#include "protocol_test_util.h"
#include "pty_pair.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace {

using gyrant_test::Bytes;
using gyrant_test::header_bytes;
using gyrant_test::LogCapture;
using gyrant_test::pattern;
using gyrant_test::PeerScript;
using gyrant_test::read_available;
using gyrant_test::read_exactly;
using gyrant_test::ScriptedPeer;
using gyrant_test::SocketPair;
using gyrant_test::Stopwatch;

// Fills the socket's buffers until a write would block; the count written.
size_t fill_until_full(int fd)
{
  const Bytes chunk(4096, 0x5A);
  size_t total = 0;
  // Needs a non-blocking descriptor; on a blocking one the last write would wait for a reader for
  // ever.
  for (;;) {
    const ssize_t n = write(fd, chunk.data(), chunk.size());
    if (n <= 0)
      break;
    total += static_cast<size_t>(n);
  }
  // The loop ends on any failed write. This check tells a full socket from a broken one, and
  // nothing may come between it and that write, or errno could change.
  EXPECT_EQ(errno, EAGAIN);
  return total;
}

// ------------------------------------------------------------------------
// Arguments

TEST(BufferedIo, RefusesMissingBufferAndInvalidDescriptor)
{
  SocketPair pair;
  guint8 buffer[4] = {};
  struct Case {
    const char *name;
    bool write;
    int fd;
    guint8 *buffer;
    gsize length;
    gint result;
    const char *line;
  };
  // The rows fix the order of the checks: length 0 succeeds before buffer or descriptor are looked
  // at, and a missing buffer is reported before a bad descriptor.
  const Case cases[] = {
      {"read length 0", false, pair.near_end(), nullptr, 0, 0, nullptr},
      {"write length 0", true, pair.near_end(), nullptr, 0, 0, nullptr},
      {"read length 0 bad fd", false, -1, nullptr, 0, 0, nullptr},
      {"read no buffer", false, pair.near_end(), nullptr, 4, -1, "buffered_read failed - no buffer"},
      {"write no buffer", true, pair.near_end(), nullptr, 4, -1, "buffered_write failed - no buffer"},
      {"read bad fd", false, -1, buffer, 4, -1, "buffered_read failed - invalid fd"},
      {"write bad fd", true, -5, buffer, 4, -1, "buffered_write failed - invalid fd"},
      {"no buffer checked first", false, -1, nullptr, 4, -1, "buffered_read failed - no buffer"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // 0 asks for the single attempt and 100 for the timed transfer; both must check their
    // arguments alike.
    for (const gint timeout_ms : {0, 100}) {
      LogCapture log;
      const gint result = c.write ? buffered_write(c.fd, c.buffer, c.length, timeout_ms)
                                  : buffered_read(c.fd, c.buffer, c.length, timeout_ms);
      EXPECT_EQ(result, c.result);
      if (c.line != nullptr) {
        EXPECT_EQ(log.count(LOG_ERR, c.line), 1u);
      }
      // A refused call logs its one line and nothing more, and a call of length 0 logs nothing.
      EXPECT_EQ(log.texts().size(), c.line != nullptr ? 1u : 0u);
    }
  }
  // No write in the table may have put a byte on the wire.
  EXPECT_TRUE(read_available(pair.far_end()).empty());
}

// ------------------------------------------------------------------------
// Time-out 0: one attempt

TEST(BufferedIo, OneAttemptReadsWhatIsThere)
{
  SocketPair pair;
  guint8 buffer[8] = {};
  // 0 means that nothing has come yet and the peer is still there, unlike the -1 after the peer
  // has closed.
  EXPECT_EQ(buffered_read(pair.near_end(), buffer, sizeof(buffer), 0), 0);

  ASSERT_TRUE(gyrant_test::write_all(pair.far_end(), {1, 2, 3}));
  EXPECT_EQ(buffered_read(pair.near_end(), buffer, sizeof(buffer), 0), 3);
  EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{1, 2, 3}));

  pair.close_far();
  // read() reports the end of the stream as 0; here it must become -1, because 0 already stands
  // for "nothing yet".
  EXPECT_EQ(buffered_read(pair.near_end(), buffer, sizeof(buffer), 0), -1);
}

TEST(BufferedIo, OneAttemptWriteOnFullSocketAndClosedPeer)
{
  SocketPair pair;
  const Bytes data = pattern(16);
  EXPECT_EQ(buffered_write(pair.near_end(), data.data(), data.size(), 0), 16);
  EXPECT_EQ(read_available(pair.far_end()), data);

  fill_until_full(pair.near_end());
  // A full socket is no error: the single attempt gives 0 and the caller may try again.
  EXPECT_EQ(buffered_write(pair.near_end(), data.data(), data.size(), 0), 0);

  // The write fails instead of killing the process with SIGPIPE.
  pair.close_far();
  EXPECT_EQ(buffered_write(pair.near_end(), data.data(), data.size(), 0), -1);
}

// ------------------------------------------------------------------------
// Timed transfers

TEST(BufferedIo, TimedReadReturnsWhatArrivedWhenTimeRunsOut)
{
  SocketPair pair;
  ScriptedPeer peer(pair.release_far(), PeerScript().write({1, 2, 3}));
  guint8 buffer[8] = {};
  Stopwatch watch;
  // Three of eight bytes arrive and the script does not close its end, so only the time-out can
  // end the call.
  EXPECT_EQ(buffered_read(pair.near_end(), buffer, sizeof(buffer), 300), 3);
  // The bound is 10 ms below the time-out, which leaves room for rounding in the two clocks.
  EXPECT_GE(watch.elapsed_ms(), 290);
  EXPECT_LT(watch.elapsed_ms(), 1000);
  EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{1, 2, 3}));
}

// Each wait after a transfer takes only what is left of the time-out: bytes
// that come half-way do not start the whole time-out again.
TEST(BufferedIo, TimedReadWaitsOnlyTheRestOfItsTimeAfterBytesCame)
{
  SocketPair pair;
  ScriptedPeer peer(pair.release_far(), PeerScript().write({1}).wait_ms(250).write({2}));
  guint8 buffer[8] = {};
  Stopwatch watch;
  // The first byte comes at once and the second after 250 ms, which leaves 250 ms to wait. Six
  // bytes are still missing, so the call ends near 500 ms.
  EXPECT_EQ(buffered_read(pair.near_end(), buffer, sizeof(buffer), 500), 2);
  EXPECT_GE(watch.elapsed_ms(), 490);
  EXPECT_LT(watch.elapsed_ms(), 700) << "a second whole time-out would end near 750 ms";
  EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{1, 2}));
}

TEST(BufferedIo, TimedReadReturnsAsSoonAsTheBufferIsFull)
{
  SocketPair pair;
  // Started before the peer, whose wait then lies wholly inside what the
  // watch measures.
  Stopwatch watch;
  ScriptedPeer peer(pair.release_far(), PeerScript().write({1, 2, 3, 4, 5}).wait_ms(100).write({6, 7, 8}));
  guint8 buffer[8] = {};
  EXPECT_EQ(buffered_read(pair.near_end(), buffer, sizeof(buffer), 1000), 8);
  EXPECT_GE(watch.elapsed_ms(), 100);
  EXPECT_LT(watch.elapsed_ms(), 700);
  EXPECT_EQ(Bytes(buffer, buffer + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(BufferedIo, TimedReadFailsAtEndOfStreamEvenAfterSomeBytes)
{
  SocketPair pair;
  ScriptedPeer peer(pair.release_far(), PeerScript().write({1, 2, 3}).close());
  guint8 buffer[8] = {};
  Stopwatch watch;
  // The result is -1 and not 3: the end of the stream outweighs the bytes already received, and
  // the caller does not learn how many there were.
  EXPECT_EQ(buffered_read(pair.near_end(), buffer, sizeof(buffer), 2000), -1);
  EXPECT_LT(watch.elapsed_ms(), 1000);
}

TEST(BufferedIo, NegativeTimeoutFailsWithoutWaiting)
{
  SocketPair pair;
  ASSERT_TRUE(gyrant_test::write_all(pair.far_end(), {1, 2, 3}));
  guint8 buffer[8] = {};
  Stopwatch watch;
  // Three bytes are ready, so even a single attempt would have returned them. The -1 shows that
  // none was made.
  EXPECT_EQ(buffered_read(pair.near_end(), buffer, sizeof(buffer), -1), -1);
  EXPECT_EQ(buffered_write(pair.near_end(), buffer, sizeof(buffer), -1), -1);
  EXPECT_LT(watch.elapsed_ms(), 1000);
  // Nothing was sent, and the check after it finds the three bytes still unread: a refused call
  // leaves both directions as they were.
  EXPECT_EQ(read_available(pair.far_end()), Bytes{});
  EXPECT_EQ(read_available(pair.near_end()), (Bytes{1, 2, 3}));
}

TEST(BufferedIo, TimedWriteToFullSocketGivesZeroAfterTimeout)
{
  SocketPair pair;
  fill_until_full(pair.near_end());
  const Bytes data = pattern(64);
  Stopwatch watch;
  // The result is the same 0 as from a single attempt on a full socket, but only after the whole
  // time-out has passed.
  EXPECT_EQ(buffered_write(pair.near_end(), data.data(), data.size(), 200), 0);
  EXPECT_GE(watch.elapsed_ms(), 190);
}

TEST(BufferedIo, TimedWriteCompletesWhenThePeerMakesRoom)
{
  SocketPair pair;
  const size_t filled = fill_until_full(pair.near_end());
  const Bytes data = pattern(1000);
  // Started before the peer, whose wait then lies wholly inside what the
  // watch measures, however late this thread runs again.
  Stopwatch watch;
  ScriptedPeer peer(pair.release_far(), PeerScript().wait_ms(100).read(filled + data.size()));
  EXPECT_EQ(buffered_write(pair.near_end(), data.data(), data.size(), 3000), 1000);
  EXPECT_GE(watch.elapsed_ms(), 100);
  ASSERT_TRUE(peer.finish()) << peer.failure();
  const Bytes received = peer.received();
  EXPECT_EQ(Bytes(received.end() - 1000, received.end()), data);
}

TEST(BufferedIo, TimedWriteToClosedPeerFails)
{
  SocketPair pair;
  pair.close_far();
  const Bytes data = pattern(64);
  EXPECT_EQ(buffered_write(pair.near_end(), data.data(), data.size(), 500), -1);
}

TEST(BufferedIo, ClosedDescriptorNumberFailsTheWait)
{
  SocketPair pair;
  // Takes the descriptor out of the pair, which would otherwise close the same number a second
  // time.
  const int fd = pair.release_near();
  ASSERT_EQ(close(fd), 0);
  guint8 buffer[8] = {};
  Stopwatch watch;
  // The number is not negative, so it passes the argument check. The failure has to come from the
  // transfer itself, and well before the 500 ms are over.
  EXPECT_EQ(buffered_read(fd, buffer, sizeof(buffer), 500), -1);
  EXPECT_EQ(buffered_write(fd, buffer, sizeof(buffer), 500), -1);
  EXPECT_LT(watch.elapsed_ms(), 500);
}

// A port manager with many clients holds such descriptors; a wait on a
// descriptor set could not even name them.
TEST(BufferedIo, DescriptorsAboveFdSetsizeWork)
{
  // With the usual FD_SETSIZE of 1024 this is 1124, beyond what select() can name.
  const int high_fd = FD_SETSIZE + 100;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The limit is one above the highest usable number: with a limit of 1124 the descriptor 1124 is
  // still refused, hence <=.
  if (limit.rlim_cur <= static_cast<rlim_t>(high_fd)) {
    if (limit.rlim_max <= static_cast<rlim_t>(high_fd))
      GTEST_SKIP() << "hard limit of open files too low";
    // Only the soft limit is raised, which needs no privilege up to the hard limit. It stays
    // raised for the rest of the process.
    limit.rlim_cur = high_fd + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }

  SocketPair pair;
  // Gives the same socket a second number; the pair keeps its own low one.
  ASSERT_EQ(dup2(pair.near_end(), high_fd), high_fd);
  ScriptedPeer peer(pair.release_far(),
                    PeerScript().write({1, 2, 3, 4}).wait_ms(50).write({5, 6, 7, 8}).read(6).write({9}));
  guint8 buffer[8] = {};
  EXPECT_EQ(buffered_read(high_fd, buffer, sizeof(buffer), 2000), 8);
  EXPECT_EQ(Bytes(buffer, buffer + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));

  const Bytes data = pattern(6);
  EXPECT_EQ(buffered_write(high_fd, data.data(), data.size(), 2000), 6);
  // The peer sends the 9 only after it has read all six bytes, so this read also waits for the
  // write to have arrived.
  EXPECT_EQ(buffered_read(high_fd, buffer, 1, 2000), 1);
  EXPECT_EQ(buffer[0], 9);
  ASSERT_TRUE(peer.finish()) << peer.failure();
  EXPECT_EQ(peer.received(), data);

  Stopwatch watch;
  // The peer's script is over but its end is still open, so the call runs into the time-out
  // instead of an end of stream.
  EXPECT_EQ(buffered_read(high_fd, buffer, sizeof(buffer), 200), 0);
  EXPECT_GE(watch.elapsed_ms(), 190);
  gint fd = high_fd;
  EXPECT_EQ(close_fd(&fd), 0);
}

// A timed transfer tries before it waits; the try must not block even on a
// descriptor in blocking mode, or the time-out would not hold. Each
// descriptor gives up on its own after 3 s (socket time-outs, VTIME), so a
// try that blocks shows as a slow call instead of a hang.
TEST(BufferedIo, TimedTransferOnABlockingDescriptorKeepsItsTimeout)
{
  struct Case {
    const char *name;
    bool write;
    bool pty;
  };
  const Case cases[] = {
      {"socket read", false, false},
      {"socket write", true, false},
      {"terminal read", false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Stays at -1 in the terminal case, so the clean-up at the end of the round knows there is no
    // second descriptor to close.
    int fds[2] = {-1, -1};
    gyrant_test::PtyPair pty;
    int fd = -1;
    if (c.pty) {
      // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
      fd = open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
      ASSERT_GE(fd, 0);
      termios attributes{};
      ASSERT_EQ(tcgetattr(fd, &attributes), 0);
      cfmakeraw(&attributes);
      attributes.c_cc[VMIN] = 0;
      // VTIME counts tenths of a second, so 30 is the 3 s. With VMIN at 0 a read ends when this
      // time is over even if no byte came.
      attributes.c_cc[VTIME] = 30;
      ASSERT_EQ(tcsetattr(fd, TCSANOW, &attributes), 0);
    } else {
      // Made directly and without SOCK_NONBLOCK, because this case needs descriptors in blocking
      // mode.
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      fd = fds[0];
      const timeval give_up = {3, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &give_up, sizeof give_up);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &give_up, sizeof give_up);
      if (c.write) {
        const Bytes chunk(4096, 0x5A);
        // MSG_DONTWAIT applies to this call only: the socket fills without waiting out the 3 s,
        // and the descriptor itself stays in blocking mode.
        while (send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
        }
      }
    }
    guint8 buffer[64] = {};
    Stopwatch watch;
    const gint result =
        c.write ? buffered_write(fd, buffer, sizeof buffer, 200) : buffered_read(fd, buffer, sizeof buffer, 200);
    EXPECT_EQ(result, 0);
    EXPECT_GE(watch.elapsed_ms(), 190);
    // A try that blocks would take about 3 s, twice this bound, while a slow machine still has
    // room above the 200 ms.
    EXPECT_LT(watch.elapsed_ms(), 1500);
    close(fd);
    if (fds[1] >= 0)
      close(fds[1]);
  }
}

// ------------------------------------------------------------------------
// Interrupted waits

std::atomic<int> signals_seen{0};

// Runs as a signal handler and so does no more than increase an atomic counter; logging or
// allocating is not allowed here.
void count_signal(int)
{
  signals_seen++;
}

// Installs a handler for SIGUSR1, whose default action would end the process, and puts the
// previous one back after each test.
class InterruptedWait : public ::testing::Test {
protected:
  void SetUp() override
  {
    struct sigaction action = {};
    // sa_flags stays 0, so without SA_RESTART an interrupted call returns with EINTR instead of
    // being resumed by the kernel.
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous_), 0);
    // The counter is global and both tests compare it with 1, so each has to start from 0.
    signals_seen = 0;
  }
  void TearDown() override
  {
    sigaction(SIGUSR1, &previous_, nullptr);
  }

  // A script step that interrupts the thread running the test.
  std::function<void()> interrupt_test_thread()
  {
    // Read now, on the thread that builds the script, and copied into the step. Asked for inside
    // the step, it would name the thread that runs the script.
    const pthread_t test_thread = pthread_self();
    return [test_thread] { pthread_kill(test_thread, SIGUSR1); };
  }

  struct sigaction previous_ = {};
};

TEST_F(InterruptedWait, ReadCarriesOn)
{
  SocketPair pair;
  ScriptedPeer peer(
      pair.release_far(),
      PeerScript().write({1, 2}).wait_ms(50).call(interrupt_test_thread()).wait_ms(50).write({3, 4, 5, 6, 7, 8}));
  guint8 buffer[8] = {};
  // Two bytes come at once, the signal near 50 ms and the other six near 100 ms. The wait is cut
  // short once and must be taken up again with the two bytes kept.
  EXPECT_EQ(buffered_read(pair.near_end(), buffer, sizeof(buffer), 2000), 8);
  // Shows that the signal really came; without it the test would pass and prove nothing about
  // interruption.
  EXPECT_EQ(signals_seen, 1);
  EXPECT_EQ(Bytes(buffer, buffer + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(InterruptedWait, WriteCarriesOn)
{
  SocketPair pair;
  const size_t filled = fill_until_full(pair.near_end());
  const Bytes data = pattern(100);
  // The socket is full and the peer reads only after the signal, so the writer is still waiting
  // when it is interrupted.
  ScriptedPeer peer(pair.release_far(),
                    PeerScript().wait_ms(50).call(interrupt_test_thread()).wait_ms(50).read(filled + data.size()));
  EXPECT_EQ(buffered_write(pair.near_end(), data.data(), data.size(), 2000), 100);
  EXPECT_EQ(signals_seen, 1);
  ASSERT_TRUE(peer.finish()) << peer.failure();
}

// ------------------------------------------------------------------------
// read_message_header

TEST(ReadMessageHeader, ReadsAHeaderThatArrivesInPieces)
{
  SocketPair pair;
  const Bytes header = header_bytes(MESSAGE_TYPE_LOCK_RESP, 0x1234, 2, 7);
  ScriptedPeer peer(pair.release_far(), PeerScript()
                                            .write(Bytes(header.begin(), header.begin() + 3))
                                            .wait_ms(50)
                                            .write(Bytes(header.begin() + 3, header.end())));
  LogCapture log;
  PTZPortMessageHeader read_header;
  // With 0 retries there is a single attempt, so both pieces must be joined within one timed read.
  EXPECT_TRUE(read_message_header(pair.near_end(), &read_header, 1000, 0));
  // The plain number fixes the value on the wire, so a renumbered constant would show. 0x1234
  // below has two different bytes, so a swapped byte order would show as well.
  EXPECT_EQ(get_message_type(&read_header), 3u);
  EXPECT_EQ(get_message_length(&read_header), 0x1234u);
  EXPECT_EQ(get_message_status(&read_header), 2u);
  EXPECT_EQ(get_message_lock_type(&read_header), 7u);
  EXPECT_TRUE(log.texts().empty());
}

TEST(ReadMessageHeader, SilenceUsesEveryAttemptAndLogsOnceWithRetries)
{
  SocketPair pair;
  LogCapture log;
  PTZPortMessageHeader header;
  Stopwatch watch;
  // Two retries make three attempts of 100 ms, together about 300 ms, and a single warning at the
  // end rather than one for each attempt.
  EXPECT_FALSE(read_message_header(pair.near_end(), &header, 100, 2));
  EXPECT_GE(watch.elapsed_ms(), 290);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"read_message_header, Timed out when reading header, fd:" +
                                                  std::to_string(pair.near_end())});
  EXPECT_EQ(log.lines().at(0).priority, LOG_WARNING);

  log.clear();
  Stopwatch single;
  // With 0 retries a silent peer is no event worth a line: one attempt, false, and an empty log.
  EXPECT_FALSE(read_message_header(pair.near_end(), &header, 100, 0));
  EXPECT_GE(single.elapsed_ms(), 90);
  EXPECT_LT(single.elapsed_ms(), 290);
  EXPECT_TRUE(log.texts().empty());
}

TEST(ReadMessageHeader, PartOfAHeaderEndsAtOnce)
{
  SocketPair pair;
  // Five bytes are less than a whole header. They have been taken from the stream, so a new
  // attempt could not begin at the start of the header.
  ScriptedPeer peer(pair.release_far(), PeerScript().write({0, 1, 1, 3, 0}));
  LogCapture log;
  PTZPortMessageHeader header;
  Stopwatch watch;
  EXPECT_FALSE(read_message_header(pair.near_end(), &header, 200, 5));
  // One attempt of 200 ms, not six.
  EXPECT_LT(watch.elapsed_ms(), 1000);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"read_message_header: Failed to read header, fd:" +
                                                  std::to_string(pair.near_end()) + ", bytes_read=5"});
  EXPECT_EQ(log.lines().at(0).priority, LOG_WARNING);
}

TEST(ReadMessageHeader, ClosedPeerGivesFalse)
{
  SocketPair pair;
  pair.close_far();
  LogCapture log;
  PTZPortMessageHeader header;
  EXPECT_FALSE(read_message_header(pair.near_end(), &header, 1000, 3));
  // A closed peer ends in the same warning as a silent one; from the log alone the two cannot be
  // told apart.
  EXPECT_EQ(log.count_containing("Timed out when reading header"), 1u);
}

// ------------------------------------------------------------------------
// read_message_data

TEST(ReadMessageData, LengthZeroReadsNothing)
{
  SocketPair pair;
  ASSERT_TRUE(gyrant_test::write_all(pair.far_end(), {1}));
  // Length 0 allows a null buffer, and the waiting byte must stay in the socket for the next
  // reader.
  EXPECT_EQ(read_message_data(pair.near_end(), nullptr, 0, 100, 3), 0);
  EXPECT_EQ(read_available(pair.near_end()), Bytes{1});
}

TEST(ReadMessageData, LastAttemptBringsTheMissingBytes)
{
  SocketPair pair;
  ScriptedPeer peer(pair.release_far(), PeerScript().write({1, 2, 3, 4}).wait_ms(300).write({5, 6, 7, 8}));
  LogCapture log;
  guint8 buffer[8] = {};
  // The first attempt ends at 200 ms with four bytes. The retry has to store the next four behind
  // them; they come at 300 ms, before it ends at 400 ms.
  EXPECT_EQ(read_message_data(pair.near_end(), buffer, sizeof(buffer), 200, 1), 8);
  EXPECT_EQ(Bytes(buffer, buffer + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(log.texts().empty());
}

TEST(ReadMessageData, MissingBytesAfterRetriesFail)
{
  SocketPair pair;
  ScriptedPeer peer(pair.release_far(), PeerScript().write({1, 2, 3}));
  LogCapture log;
  guint8 buffer[8] = {};
  // With a retry allowed, three of eight bytes after both attempts are a failure: -1 and one
  // warning.
  EXPECT_EQ(read_message_data(pair.near_end(), buffer, sizeof(buffer), 100, 1), -1);
  EXPECT_EQ(log.count(LOG_WARNING, "read_message_data, Timed out when reading message data"), 1u);
  EXPECT_EQ(log.texts().size(), 1u);
}

TEST(ReadMessageData, WithoutRetriesGivesWhatTheAttemptGot)
{
  SocketPair pair;
  ScriptedPeer peer(pair.release_far(), PeerScript().write({1, 2, 3}));
  LogCapture log;
  guint8 buffer[8] = {};
  // Without retries the same three bytes are returned as a count and nothing is logged, so such a
  // caller has to compare the result with the length it asked for.
  EXPECT_EQ(read_message_data(pair.near_end(), buffer, sizeof(buffer), 100, 0), 3);
  EXPECT_TRUE(log.texts().empty());
}

// ------------------------------------------------------------------------
// close_fd

TEST(CloseFd, ClosesAndMarksClosed)
{
  EXPECT_EQ(close_fd(nullptr), -1);

  gint closed = -1;
  // -1 already means closed, so this succeeds without doing anything and closing twice through the
  // same variable is no error.
  EXPECT_EQ(close_fd(&closed), 0);
  EXPECT_EQ(closed, -1);

  SocketPair pair;
  gint fd = pair.release_near();
  // Kept because close_fd() overwrites fd with -1, and the check below needs the old number.
  const gint number = fd;
  LogCapture log;
  EXPECT_EQ(close_fd(&fd), 0);
  EXPECT_EQ(fd, -1);
  // fcntl() fails for a number that is not open, which shows that the descriptor was really closed
  // and not just marked.
  EXPECT_EQ(fcntl(number, F_GETFD), -1);
  EXPECT_TRUE(log.texts().empty());
}

TEST(CloseFd, AlreadyClosedNumberIsLoggedAndStillMarked)
{
  SocketPair pair;
  gint fd = pair.release_near();
  const gint number = fd;
  ASSERT_EQ(close(fd), 0);
  LogCapture log;
  EXPECT_EQ(close_fd(&fd), -1);
  // Marked even though the close failed, so a second call cannot hit a descriptor that has
  // meanwhile been given the same number.
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"close_fd fd:" + std::to_string(number) + ", failed: Bad file descriptor"});
  EXPECT_EQ(log.lines().at(0).priority, LOG_ERR);
}

// The close's error is what a caller of a failed close_fd reads, even
// where logging it has calls of its own that fail; an owner that goes out
// of scope (on the way out of another failure) changes nothing in errno,
// not even when its close fails.
TEST(CloseFd, AFailedCloseLeavesItsErrorAndAnOwnerLeavesErrnoAlone)
{
  SocketPair pair;
  gint fd = pair.release_near();
  const gint number = fd;
  ASSERT_EQ(close(fd), 0);
  LogCapture log;
  log.set_errno_after_each_line(EAGAIN);
  errno = 0;
  EXPECT_EQ(close_fd(&fd), -1);
  int error = errno;
  EXPECT_EQ(error, EBADF) << g_strerror(error);

  errno = ETIMEDOUT;
  {
    gyrant::OwnedFd owner(number);
  }
  error = errno;
  EXPECT_EQ(error, ETIMEDOUT) << g_strerror(error);
  EXPECT_EQ(log.count(LOG_ERR, "close_fd fd:" + std::to_string(number) + ", failed: Bad file descriptor"), 2u)
      << "the owner's close did fail";
}

} // namespace
