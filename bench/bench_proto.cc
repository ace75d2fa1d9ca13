// Throughput of the protocol's data messages: send_serial_data into one end
// of a socket pair, then get_serial_data from the other, next to a plain
// write and read of the same chunk on the same pair. One thread does both
// halves, so the figure is the cost of the calls themselves (header, waits,
// copies), not of a scheduler hand-over. Chunks of 64 B (a few commands),
// 1 KiB, 4 KiB (the largest payload that goes through the stack in one
// piece), 16 KiB and 64 KiB; a data message carries at most 65535 bytes, so
// the largest chunk is one byte short of 64 KiB for both methods.
//
// A third method, bare, moves the same messages with the system calls alone
// and no library code: the fewest calls and copies a message can take when
// its header and its payload lie apart, as the caller's data and buffer do
// (up to 4 KiB joined on the stack, one send and one recv; above, one
// sendmsg and one recvmsg with two segments). The plain baseline moves only
// the payload, from and to one place, and never looks for the end of a
// message; bare shows what of the difference the message itself costs.

#include <benchmark/benchmark.h>

#include <gyrant-ports/ptz-port-protocol.h>

#include "bench_plain.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kTimeoutMs = 5000;
constexpr guint kDataType = 1;
// Room for the largest message and its header in the socket at once.
constexpr int kSocketBuffer = 1 << 20;

enum class Method { protocol, plain, bare };

constexpr size_t kHeader = PTZ_PORT_MESSAGE_HEADER_SIZE;
// The largest payload bare joins to its header on the stack, as the library does.
constexpr size_t kJoinLimit = 4096;

// One data message of chunk bytes written with the system calls alone.
bool bare_send(int fd, const guint8 *data, size_t chunk)
{
  const guint8 header[kHeader] = {PTZ_PORT_PROTOCOL_VERSION_MAJOR, PTZ_PORT_PROTOCOL_VERSION_MINOR,
                                  PTZ_PORT_PROTOCOL_VERSION_PATCH, static_cast<guint8>(kDataType),
                                  static_cast<guint8>(chunk >> 8), static_cast<guint8>(chunk)};
  guint8 joined[kHeader + kJoinLimit];
  std::memcpy(joined, header, kHeader);
  const ssize_t total = static_cast<ssize_t>(kHeader + chunk);
  if (chunk <= kJoinLimit) {
    std::memcpy(joined + kHeader, data, chunk);
    return send(fd, joined, kHeader + chunk, MSG_NOSIGNAL | MSG_DONTWAIT) == total;
  }
  iovec parts[] = {{joined, kHeader}, {const_cast<guint8 *>(data), chunk}};
  msghdr message = {};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  return sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT) == total;
}

// One data message whose payload fills the buffer, read with the system
// calls alone: the header must announce exactly that payload.
bool bare_get(int fd, guint8 *buffer, size_t chunk)
{
  guint8 joined[kHeader + kJoinLimit];
  const ssize_t total = static_cast<ssize_t>(kHeader + chunk);
  if (chunk <= kJoinLimit) {
    if (recv(fd, joined, kHeader + chunk, MSG_DONTWAIT) != total)
      return false;
    std::memcpy(buffer, joined + kHeader, chunk);
  } else {
    iovec parts[] = {{joined, kHeader}, {buffer, chunk}};
    msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    if (recvmsg(fd, &message, MSG_DONTWAIT) != total)
      return false;
  }
  return ((size_t{joined[4]} << 8) | joined[5]) == chunk;
}

class Pair {
public:
  Pair()
  {
    ok_ = socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends_) == 0;
    for (int fd : ends_) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    }
  }
  ~Pair()
  {
    for (int fd : ends_)
      if (fd >= 0)
        close(fd);
  }
  Pair(const Pair &) = delete;
  Pair &operator=(const Pair &) = delete;

  bool ok() const
  {
    return ok_;
  }
  int writer() const
  {
    return ends_[0];
  }
  int reader() const
  {
    return ends_[1];
  }

private:
  int ends_[2] = {-1, -1};
  bool ok_ = false;
};

void run(benchmark::State &state, Method method)
{
  const size_t chunk = static_cast<size_t>(state.range(0));
  Pair pair;
  if (!pair.ok()) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::vector<guint8> sent(chunk);
  for (size_t i = 0; i < chunk; i++)
    sent[i] = static_cast<guint8>(i * 7 + 1);
  std::vector<guint8> received(chunk);
  guint pending_length = 0;
  for (auto _ : state) {
    bool whole;
    if (method == Method::plain) {
      whole = gyrant_bench::plain_transfer(pair.writer(), sent.data(), chunk, false, kTimeoutMs) &&
              gyrant_bench::plain_transfer(pair.reader(), received.data(), chunk, true, kTimeoutMs);
    } else if (method == Method::protocol) {
      whole = send_serial_data(pair.writer(), sent.data(), static_cast<gint>(chunk), kTimeoutMs, kDataType) ==
                  static_cast<gint>(chunk) &&
              get_serial_data(pair.reader(), received.data(), static_cast<guint>(chunk), kTimeoutMs, &pending_length,
                              nullptr) == static_cast<gint>(chunk);
    } else {
      whole = bare_send(pair.writer(), sent.data(), chunk) && bare_get(pair.reader(), received.data(), chunk);
    }
    if (!whole) {
      state.SkipWithError("a transfer came up short");
      return;
    }
    benchmark::DoNotOptimize(received.data());
  }
  if (received != sent)
    state.SkipWithError("the bytes that arrived are not the bytes sent");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk));
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

// Registered chunk by chunk, so that each figure stands next to its baseline.
int main(int argc, char **argv)
{
  for (int chunk : {64, 1024, 4096, 16384, 65535}) {
    benchmark::RegisterBenchmark("serial_data", [](benchmark::State &state) { run(state, Method::protocol); })
        ->Arg(chunk)
        ->UseRealTime();
    benchmark::RegisterBenchmark("plain", [](benchmark::State &state) { run(state, Method::plain); })
        ->Arg(chunk)
        ->UseRealTime();
    benchmark::RegisterBenchmark("bare", [](benchmark::State &state) { run(state, Method::bare); })
        ->Arg(chunk)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
