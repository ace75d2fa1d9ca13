// Throughput of buffered_read and buffered_write over a socket pair, next to
// a plain read or write loop that waits with poll() in the same way, for
// chunks of 64 bytes (a PTZ command), 4 KiB and 64 KiB. A thread keeps the
// other end busy: it writes without pause for the read benchmarks and drains
// everything for the write benchmarks.

#include <benchmark/benchmark.h>

#include <gyrant-ports/ptz-port-protocol.h>

#include "bench_plain.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kTimeoutMs = 5000;

enum class Method { buffered, plain };

// A socket pair with a thread on the far end, both ends non-blocking like
// the descriptors the library is given.
class BusyPeer {
public:
  explicit BusyPeer(bool peer_writes)
  {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends_);
    thread_ = std::thread(peer_writes ? &BusyPeer::write_until_closed : &BusyPeer::drain_until_closed, this);
  }
  ~BusyPeer()
  {
    // The peer sees the end of the stream (or EPIPE) and returns.
    close(ends_[0]);
    thread_.join();
    close(ends_[1]);
  }
  int fd() const
  {
    return ends_[0];
  }

private:
  void write_until_closed()
  {
    std::vector<guint8> data(65536, 0x5a);
    for (;;) {
      struct pollfd entry = {ends_[1], POLLOUT, 0};
      poll(&entry, 1, -1);
      if (entry.revents & (POLLERR | POLLHUP))
        return;
      ssize_t count = send(ends_[1], data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (count < 0 && errno != EAGAIN && errno != EINTR)
        return;
    }
  }
  void drain_until_closed()
  {
    std::vector<guint8> data(65536);
    for (;;) {
      struct pollfd entry = {ends_[1], POLLIN, 0};
      poll(&entry, 1, -1);
      ssize_t count = recv(ends_[1], data.data(), data.size(), MSG_DONTWAIT);
      if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR))
        return;
    }
  }

  int ends_[2] = {-1, -1};
  std::thread thread_;
};

void run(benchmark::State &state, Method method, bool reading)
{
  const size_t chunk = static_cast<size_t>(state.range(0));
  BusyPeer peer(reading);
  std::vector<guint8> buffer(chunk, 0xa5);
  for (auto _ : state) {
    bool whole;
    if (method == Method::plain) {
      whole = gyrant_bench::plain_transfer(peer.fd(), buffer.data(), chunk, reading, kTimeoutMs);
    } else {
      gint count = reading ? buffered_read(peer.fd(), buffer.data(), chunk, kTimeoutMs)
                           : buffered_write(peer.fd(), buffer.data(), chunk, kTimeoutMs);
      whole = count == static_cast<gint>(chunk);
    }
    if (!whole) {
      state.SkipWithError("a transfer came up short");
      return;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk));
}

} // namespace

// Registered chunk by chunk, so that each figure stands next to its baseline.
int main(int argc, char **argv)
{
  for (int chunk : {64, 4096, 65536}) {
    for (bool reading : {true, false}) {
      const char *direction = reading ? "read" : "write";
      std::string library = std::string(direction) + "/buffered_" + direction;
      std::string plain = std::string(direction) + "/plain_loop";
      benchmark::RegisterBenchmark(library.c_str(),
                                   [reading](benchmark::State &state) { run(state, Method::buffered, reading); })
          ->Arg(chunk)
          ->UseRealTime();
      benchmark::RegisterBenchmark(plain.c_str(),
                                   [reading](benchmark::State &state) { run(state, Method::plain, reading); })
          ->Arg(chunk)
          ->UseRealTime();
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
