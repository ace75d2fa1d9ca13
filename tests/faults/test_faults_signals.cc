// Signals at a high rate during timed reads and writes: a thread sends
// SIGUSR1, whose handler is installed without SA_RESTART, to the thread that
// moves megabytes over a socket pair with small buffers, so that nearly every
// wait and many transfers are interrupted (EINTR). Not a byte may be lost,
// duplicated or reordered.

#include <gyrant-ports/ptz-port-protocol.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iostream>
#include <thread>
#include <vector>

#include "socket_pair.h"

namespace {

using gyrant_test::Bytes;

constexpr size_t kTotal = 8u << 20;
constexpr int kSocketBuffer = 4096;
constexpr gint kTimeoutMs = 2000;
// pthread_kill calls at most; the storm also ends with the transfer.
constexpr unsigned kMaxSignals = 2000000;
// Signals delivered before the transfer begins.
constexpr unsigned kWarmUpSignals = 1000;

std::atomic<unsigned> signals_delivered{0};

// The far end moves at most this many bytes per signal delivered since the
// transfer began: the transfer cannot end before the storm interrupted it
// kTotal / kBytesPerSignal times, however the threads are scheduled.
constexpr size_t kBytesPerSignal = 32768;
std::atomic<unsigned> signals_at_start{0};
std::atomic<size_t> far_end_moved{0};
std::atomic<bool> pacing_off{false};

// Counts count bytes moved by the far end and waits until the storm has
// caught up with them; pacing ends with the storm, or when it delivers
// nothing for 10 s.
void keep_pace(size_t count)
{
  const size_t moved = far_end_moved += count;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pacing_off && static_cast<size_t>(signals_delivered - signals_at_start) * kBytesPerSignal < moved) {
    if (std::chrono::steady_clock::now() >= deadline)
      pacing_off = true;
    std::this_thread::yield();
  }
}

void on_signal(int)
{
  signals_delivered.fetch_add(1, std::memory_order_relaxed);
}

// Different at every position, so a lost, doubled or misplaced byte shows.
Bytes pattern(size_t length)
{
  Bytes bytes(length);
  guint32 state = 0x9e3779b9u;
  for (auto &byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<guint8>(state);
  }
  return bytes;
}

// Payload sizes of the data messages, from one byte to the largest a header
// can announce.
std::vector<size_t> message_sizes(size_t total)
{
  constexpr size_t kSizes[] = {1, 100, 65535, 4096, 777, 30000, 8, 65535, 12345};
  std::vector<size_t> sizes;
  for (size_t done = 0, i = 0; done < total; i++) {
    size_t size = std::min(kSizes[i % std::size(kSizes)], total - done);
    sizes.push_back(size);
    done += size;
  }
  return sizes;
}

// The far end's plain, never interrupted loops.
bool plain_write(int fd, const guint8 *data, size_t length)
{
  size_t done = 0;
  while (done < length) {
    ssize_t count = send(fd, data + done, length - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (count > 0) {
      done += static_cast<size_t>(count);
      keep_pace(static_cast<size_t>(count));
      continue;
    }
    if (count < 0 && errno != EAGAIN && errno != EINTR)
      return false;
    struct pollfd entry = {fd, POLLOUT, 0};
    if (poll(&entry, 1, 10000) == 0)
      return false;
  }
  return true;
}

bool plain_read(int fd, guint8 *data, size_t length)
{
  size_t done = 0;
  while (done < length) {
    ssize_t count = recv(fd, data + done, length - done, MSG_DONTWAIT);
    if (count > 0) {
      done += static_cast<size_t>(count);
      keep_pace(static_cast<size_t>(count));
      continue;
    }
    if (count == 0 || errno != EAGAIN)
      return false;
    struct pollfd entry = {fd, POLLIN, 0};
    if (poll(&entry, 1, 10000) == 0)
      return false;
  }
  return true;
}

class SignalStorm : public ::testing::Test {
protected:
  void SetUp() override
  {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: interrupted calls fail with EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous_), 0);
    for (int fd : {pair_.near_end(), pair_.far_end()}) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    }
  }

  void TearDown() override
  {
    sigaction(SIGUSR1, &previous_, nullptr);
  }

  // Runs transfer on this thread while far_end runs on another and a third
  // one interrupts this thread; gives the signals delivered meanwhile.
  unsigned under_storm(const std::function<void()> &transfer, const std::function<void()> &far_end)
  {
    std::atomic<bool> done{false};
    pthread_t target = pthread_self();
    unsigned before = signals_delivered.load();
    std::thread storm([&] {
      for (unsigned sent = 0; sent < kMaxSignals && !done; sent++) {
        // The next signal only once this one was taken: signals sent while
        // the target waits for a processor would merge into one pending.
        const unsigned seen = signals_delivered;
        pthread_kill(target, SIGUSR1);
        while (signals_delivered == seen && !done)
          std::this_thread::yield();
      }
    });
    // The transfer starts once the storm is under way: on a busy machine the
    // storm's thread may otherwise get the processor only after the
    // transfer has ended, and nothing would be interrupted.
    const auto warm_up_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (signals_delivered.load() - before < kWarmUpSignals && std::chrono::steady_clock::now() < warm_up_deadline)
      std::this_thread::yield();
    const unsigned at_start = signals_delivered.load();
    signals_at_start = at_start;
    far_end_moved = 0;
    pacing_off = false;
    std::thread peer(far_end);
    auto started = std::chrono::steady_clock::now();
    transfer();
    done = true;
    pacing_off = true;
    auto took = std::chrono::steady_clock::now() - started;
    unsigned delivered = signals_delivered.load() - at_start;
    storm.join();
    peer.join();
    std::cout << delivered << " signals in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms of transfer\n";
    return delivered;
  }

  gyrant_test::SocketPair pair_;
  struct sigaction previous_ {};
  const Bytes data_ = pattern(kTotal);
};

TEST_F(SignalStorm, BufferedReadLosesNoByte)
{
  Bytes received(kTotal);
  bool peer_ok = false;
  unsigned signals = under_storm(
      [&] {
        size_t got = 0;
        while (got < kTotal) {
          gint count =
              buffered_read(pair_.near_end(), received.data() + got, std::min<size_t>(65536, kTotal - got), kTimeoutMs);
          ASSERT_GE(count, 0) << "after " << got << " bytes";
          ASSERT_GT(count, 0) << "a timed read with the peer writing moved nothing in " << kTimeoutMs << " ms";
          got += static_cast<size_t>(count);
        }
      },
      [&] { peer_ok = plain_write(pair_.far_end(), data_.data(), data_.size()); });
  EXPECT_TRUE(peer_ok);
  EXPECT_TRUE(received == data_) << "the bytes read differ from the bytes written";
  EXPECT_GT(signals, 100u) << "the storm must interrupt the transfer";
}

TEST_F(SignalStorm, BufferedWriteLosesNoByte)
{
  Bytes received(kTotal);
  bool peer_ok = false;
  unsigned signals = under_storm(
      [&] {
        size_t sent = 0;
        while (sent < kTotal) {
          gint count =
              buffered_write(pair_.near_end(), data_.data() + sent, std::min<size_t>(65536, kTotal - sent), kTimeoutMs);
          ASSERT_GT(count, 0) << "after " << sent << " bytes";
          sent += static_cast<size_t>(count);
        }
      },
      [&] { peer_ok = plain_read(pair_.far_end(), received.data(), received.size()); });
  EXPECT_TRUE(peer_ok);
  EXPECT_TRUE(received == data_) << "the bytes read differ from the bytes written";
  EXPECT_GT(signals, 100u);
}

TEST_F(SignalStorm, GetSerialDataLosesNoByte)
{
  Bytes received(kTotal);
  bool peer_ok = false;
  unsigned signals = under_storm(
      [&] {
        // Lengths that do not match the messages, so payloads are split
        // across calls and the pending count carries the rest.
        constexpr guint kAsked[] = {5000, 1, 70000, 333, 65536};
        guint pending = 0;
        size_t got = 0;
        for (size_t call = 0; got < kTotal; call++) {
          guint asked = static_cast<guint>(std::min<size_t>(kAsked[call % std::size(kAsked)], kTotal - got));
          gint count = get_serial_data(pair_.near_end(), received.data() + got, asked, kTimeoutMs, &pending, nullptr);
          ASSERT_EQ(count, static_cast<gint>(asked)) << "after " << got << " bytes";
          got += static_cast<size_t>(count);
        }
        EXPECT_EQ(pending, 0u);
      },
      [&] {
        size_t offset = 0;
        peer_ok = true;
        for (size_t size : message_sizes(kTotal)) {
          guint8 header[8] = {
              0, 1, 1, MESSAGE_TYPE_UNDEFINED, static_cast<guint8>(size >> 8), static_cast<guint8>(size & 0xff), 0, 0};
          peer_ok = peer_ok && plain_write(pair_.far_end(), header, sizeof header) &&
                    plain_write(pair_.far_end(), data_.data() + offset, size);
          offset += size;
        }
      });
  EXPECT_TRUE(peer_ok);
  EXPECT_TRUE(received == data_) << "the payload bytes read differ from the bytes sent";
  EXPECT_GT(signals, 100u);
}

TEST_F(SignalStorm, SendSerialDataLosesNoByte)
{
  Bytes received;
  bool peer_ok = false;
  const std::vector<size_t> sizes = message_sizes(kTotal);
  unsigned signals = under_storm(
      [&] {
        size_t offset = 0;
        for (size_t size : sizes) {
          ASSERT_EQ(send_serial_data(pair_.near_end(), data_.data() + offset, static_cast<gint>(size), kTimeoutMs,
                                     MESSAGE_TYPE_SERIAL_DATA),
                    static_cast<gint>(size))
              << "at offset " << offset;
          offset += size;
        }
      },
      [&] {
        received.reserve(kTotal);
        peer_ok = true;
        for (size_t size : sizes) {
          guint8 header[8];
          Bytes payload(size);
          peer_ok = plain_read(pair_.far_end(), header, sizeof header) && header[3] == MESSAGE_TYPE_SERIAL_DATA &&
                    static_cast<size_t>((header[4] << 8) | header[5]) == size &&
                    plain_read(pair_.far_end(), payload.data(), size);
          if (!peer_ok)
            return;
          received.insert(received.end(), payload.begin(), payload.end());
        }
      });
  EXPECT_TRUE(peer_ok) << "the messages arrived as they were sent";
  EXPECT_TRUE(received == data_) << "the payload bytes read differ from the bytes sent";
  EXPECT_GT(signals, 100u);
}

} // namespace
