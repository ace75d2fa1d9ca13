// The load of the load test (64 clients, 1000 cycles each of lock, write,
// read, unlock) as figures, and the same with 1 and 8 clients: cycles per second, the longest and typical wait
// for the lock, and the daemon's peak memory, side by side with the same
// cycles done without the daemon, so that the difference is the daemon's
// cost.
//
//   direct       64 threads, an in-process lock that grants in arrival
//                order, one socket pair whose far end a thread echoes
//   daemon/1     one port client alone through the daemon's echo port
//   daemon/8     8 port clients through the daemon's echo port
//   daemon/64    64 port clients through the daemon's echo port
//   traced/64    the same with --trace-locks, the load test's set-up
//
// --cycles=N (before Google Benchmark's own flags) sets the cycles per
// client, for a short run.

#include <benchmark/benchmark.h>

#include <gyrant-ports/ptz-port-protocol.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "load_driver.h"
#include "temp_sysroot.h"

namespace {

int cycles_per_client = 1000;
constexpr int kTimeoutMs = 5000;

void report(benchmark::State &state, int cycles, double seconds, gint64 longest_us, gint64 median_us, gint64 p99_us,
            long peak_kb)
{
  state.SetIterationTime(seconds);
  state.counters["cycles/s"] = benchmark::Counter(cycles / seconds);
  state.counters["longest_wait_ms"] = static_cast<double>(longest_us) / 1000.0;
  state.counters["median_wait_us"] = static_cast<double>(median_us);
  state.counters["p99_wait_us"] = static_cast<double>(p99_us);
  state.counters["daemon_VmHWM_kB"] = static_cast<double>(peak_kb);
}

// ------------------------------------------------------------------------
// Without the daemon

// Grants in the order of arrival, as the daemon does, and wakes only the
// next waiter: the cheapest fair lock a process can have for itself.
class FifoLock {
public:
  void lock()
  {
    std::unique_lock<std::mutex> guard(mutex_);
    if (!held_) {
      held_ = true;
      return;
    }
    Waiter me;
    waiters_.push_back(&me);
    me.turn.wait(guard, [&] { return me.granted; });
  }
  void unlock()
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    Waiter *next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->turn.notify_one();
  }

private:
  struct Waiter {
    std::condition_variable turn;
    bool granted = false;
  };
  std::mutex mutex_;
  bool held_ = false;
  std::deque<Waiter *> waiters_;
};

// Echoes everything that arrives on fd until the other end closes.
void echo_until_closed(int fd)
{
  std::vector<guint8> buffer(4096);
  for (;;) {
    struct pollfd entry = {fd, POLLIN, 0};
    poll(&entry, 1, -1);
    ssize_t count = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (count == 0)
      return;
    if (count < 0)
      continue;
    if (buffered_write(fd, buffer.data(), static_cast<gsize>(count), kTimeoutMs) != count)
      return;
  }
}

void BM_Direct(benchmark::State &state)
{
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
      state.SkipWithError("socketpair failed");
      return;
    }
    std::thread echo(echo_until_closed, ends[1]);
    FifoLock port_lock;
    std::vector<std::vector<gint64>> waits(static_cast<size_t>(clients));
    std::atomic<int> failures{0};
    gint64 started = g_get_monotonic_time();
    std::vector<std::thread> threads;
    for (int id = 0; id < clients; id++) {
      threads.emplace_back([&, id] {
        auto &mine = waits[static_cast<size_t>(id)];
        mine.reserve(static_cast<size_t>(cycles_per_client));
        for (int cycle = 0; cycle < cycles_per_client; cycle++) {
          std::string message = gyrant_test::load_message(id, cycle);
          std::string echoed(message.size(), '\0');
          gint64 asked = g_get_monotonic_time();
          port_lock.lock();
          mine.push_back(g_get_monotonic_time() - asked);
          gint written =
              buffered_write(ends[0], reinterpret_cast<const guint8 *>(message.data()), message.size(), kTimeoutMs);
          gint got = buffered_read(ends[0], reinterpret_cast<guint8 *>(echoed.data()), echoed.size(), kTimeoutMs);
          port_lock.unlock();
          if (written != static_cast<gint>(message.size()) || got != static_cast<gint>(message.size()) ||
              echoed != message)
            failures++;
        }
      });
    }
    for (auto &thread : threads)
      thread.join();
    double seconds = static_cast<double>(g_get_monotonic_time() - started) / 1e6;
    close(ends[0]);
    echo.join();
    close(ends[1]);
    if (failures > 0) {
      state.SkipWithError("an echo did not match");
      return;
    }
    gyrant_test::LoadReport load;
    for (int id = 0; id < clients; id++) {
      gyrant_test::ClientResult result;
      result.lock_waits_us = waits[static_cast<size_t>(id)];
      load.clients.push_back(std::move(result));
    }
    report(state, clients * cycles_per_client, seconds, load.longest_lock_wait_us(), load.lock_wait_quantile_us(0.5),
           load.lock_wait_quantile_us(0.99), 0);
  }
}

// ------------------------------------------------------------------------
// Through the daemon

void run_through_daemon(benchmark::State &state, bool traced)
{
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) {
    gyrant_test::TempSysroot root;
    std::string no_bus = "unix:path=" + root.path("/no-bus");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", no_bus.c_str(), 1);
    root.write_file("/etc/ptz/bench.conf", "[Daemon]\nPtzServerEnabled=true\nMaxClients=" +
                                               std::to_string(clients + 8) + "\n[Port 0]\nKind=echo\n");
    std::vector<std::string> arguments = {"--config", root.path("/etc/ptz/bench.conf")};
    if (traced)
      arguments.push_back("--trace-locks");
    gyrant_test::DaemonProcess daemon(arguments);
    if (!daemon.start_and_wait_ready()) {
      state.SkipWithError("the daemon did not start");
      return;
    }
    gyrant_test::LoadOptions options;
    options.clients = clients;
    options.cycles = cycles_per_client;
    gyrant_test::LoadRun run(options);
    if (!run.open_all(20000)) {
      state.SkipWithError("clients could not connect");
      return;
    }
    run.go();
    bool ended = run.wait_ended(300000);
    long peak_kb = gyrant_test::proc_status_kb(daemon.pid(), "VmHWM");
    if (!ended)
      daemon.stop(9);
    gyrant_test::LoadReport load = run.finish();
    daemon.stop();
    if (!ended || !load.failures().empty()) {
      state.SkipWithError(ended ? load.failures().front().c_str() : "the load stalled");
      return;
    }
    report(state, load.completed_cycles(), load.elapsed_s, load.longest_lock_wait_us(), load.lock_wait_quantile_us(0.5),
           load.lock_wait_quantile_us(0.99), peak_kb);
  }
}

void BM_Daemon(benchmark::State &state)
{
  run_through_daemon(state, false);
}

void BM_DaemonTraced(benchmark::State &state)
{
  run_through_daemon(state, true);
}

} // namespace

// Each set-up with 1, 8 and 64 clients, the baseline before the daemon.
int main(int argc, char **argv)
{
  if (argc > 1 && std::sscanf(argv[1], "--cycles=%d", &cycles_per_client) == 1) {
    cycles_per_client = std::max(1, cycles_per_client);
    argv[1] = argv[0];
    argc--;
    argv++;
  }
  auto add = [](const char *name, void (*function)(benchmark::State &), int clients) {
    benchmark::RegisterBenchmark(name, function)
        ->Arg(clients)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  add("direct", BM_Direct, 1);
  add("daemon", BM_Daemon, 1);
  add("direct", BM_Direct, 8);
  add("daemon", BM_Daemon, 8);
  add("direct", BM_Direct, 64);
  add("daemon", BM_Daemon, 64);
  add("traced", BM_DaemonTraced, 64);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
