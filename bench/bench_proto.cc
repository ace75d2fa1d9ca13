// Throughput of the protocol's data messages: send_serial_data into one end
// of a socket pair, then get_serial_data from the other, next to a plain
// write and read of the same chunk on the same pair. One thread does both
// halves, so the figure is the cost of the calls themselves (header, waits,
// copies), not of a scheduler hand-over. Chunks of 64 B (a few commands),
// 1 KiB, 4 KiB (the largest payload that goes through the stack in one
// piece), 16 KiB and 64 KiB; a data message carries at most 65535 bytes, so
// the largest chunk is one byte short of 64 KiB for both methods.

#include <benchmark/benchmark.h>

#include <gyrant-ports/ptz-port-protocol.h>

#include "bench_plain.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr int kTimeoutMs = 5000;
constexpr guint kDataType = 1;
// Room for the largest message and its header in the socket at once.
constexpr int kSocketBuffer = 1 << 20;

enum class Method { protocol, plain };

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
    } else {
      whole = send_serial_data(pair.writer(), sent.data(), static_cast<gint>(chunk), kTimeoutMs, kDataType) ==
                  static_cast<gint>(chunk) &&
              get_serial_data(pair.reader(), received.data(), static_cast<guint>(chunk), kTimeoutMs, &pending_length,
                              nullptr) == static_cast<gint>(chunk);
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
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
