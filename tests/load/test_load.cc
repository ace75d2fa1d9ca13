// 64 port clients, each in its own thread, doing 1000 cycles of lock, write,
// read, unlock on one port through the real daemon, whose port is an echo:
// every byte comes back to the client that wrote it and to nobody else, the
// daemon grants the lock in the order the requests arrived, nothing stalls,
// and the daemon's memory stays flat while it works.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <iostream>
#include <string>

#include "daemon_process.h"
#include "emulation.h"
#include "load_driver.h"
#include "temp_sysroot.h"

namespace {

using gyrant_test::DaemonProcess;
using gyrant_test::LoadOptions;
using gyrant_test::LoadReport;
using gyrant_test::LoadRun;
using gyrant_test::proc_status_kb;

constexpr int kClients = 64;
constexpr int kCycles = 1000;
// Far beyond what the run takes on a loaded machine under a sanitizer; only
// a stall or a deadlock reaches it.
constexpr int kDeadlineMs = 100000;

TEST(Load, SixtyFourClientsCycleThroughTheDaemonInOrderWithoutLossOrGrowth)
{
  gyrant_test::TempSysroot root;
  std::string no_bus = "unix:path=" + root.path("/no-bus");
  setenv("DBUS_SYSTEM_BUS_ADDRESS", no_bus.c_str(), 1);
  root.write_file("/etc/ptz/load.conf", "[Daemon]\nPtzServerEnabled=true\nMaxClients=" + std::to_string(kClients + 8) +
                                            "\n[Port 0]\nKind=echo\n");
  DaemonProcess daemon({"--config", root.path("/etc/ptz/load.conf"), "--trace-locks"});
  ASSERT_TRUE(daemon.start_and_wait_ready()) << daemon.log_text();
  [[maybe_unused]] const std::string emulated = gyrant_test::lacking_own_process(daemon.pid(), PMD_DAEMON_PATH);

  LoadOptions options;
  options.clients = kClients;
  options.cycles = kCycles;
  LoadRun run(options);
  ASSERT_TRUE(run.open_all(20000)) << testing::PrintToString(run.finish().failures());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
  auto left_ms = [&] {
    return static_cast<int>(std::max<long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
  };

  run.go();
  bool warmed_up = run.wait_for_cycles(kClients * kCycles / 10, left_ms());
  long warm_rss_kb = proc_status_kb(daemon.pid(), "VmRSS");
  bool ended = warmed_up && run.wait_ended(left_ms());
  long end_rss_kb = proc_status_kb(daemon.pid(), "VmRSS");
  long peak_kb = proc_status_kb(daemon.pid(), "VmHWM");
  if (!ended) {
    // Every client's next call fails once the daemon is gone, so the
    // threads end and can be joined.
    daemon.stop(SIGKILL);
  }
  LoadReport report = run.finish();
  ASSERT_TRUE(ended) << "stalled: " << report.completed_cycles() << " of " << kClients * kCycles << " cycles done";

  std::vector<std::string> failures = report.failures();
  EXPECT_TRUE(failures.empty()) << failures.size() << " clients failed, first: " << failures.front();
  EXPECT_EQ(report.completed_cycles(), kClients * kCycles);
  size_t echoed = 0;
  for (const auto &client : report.clients)
    echoed += client.bytes_echoed;
  EXPECT_EQ(echoed, static_cast<size_t>(kClients) * kCycles * gyrant_test::load_message(0, 0).size());

  ASSERT_EQ(daemon.stop(), 0) << "the daemon stops cleanly (and, under AddressSanitizer, without a leak)";
  gyrant_test::LockTraceCheck locks = gyrant_test::check_lock_trace(daemon.log_lines(), 0);
  EXPECT_TRUE(locks.violations.empty()) << testing::PrintToString(locks.violations);
  EXPECT_EQ(locks.grants, static_cast<size_t>(kClients) * kCycles);
  EXPECT_EQ(locks.releases, locks.grants);
  EXPECT_GT(locks.queued, 0u) << "the clients contended for the lock";

  std::cout << "load: " << report.completed_cycles() << " cycles in " << report.elapsed_s << " s ("
            << report.completed_cycles() / report.elapsed_s << " cycles/s), longest lock wait "
            << report.longest_lock_wait_us() / 1000.0 << " ms (daemon: " << locks.longest_wait_us / 1000.0 << " ms), "
            << locks.queued << " of " << locks.grants << " grants waited; daemon VmRSS " << warm_rss_kb
            << " kB after warm-up, " << end_rss_kb << " kB at the end, VmHWM " << peak_kb << " kB\n";
#ifdef GYRANT_SANITIZED
  // The sanitizers' allocators keep freed memory in quarantine, so resident
  // memory grows with traffic there; leaks are what LeakSanitizer checks.
  std::cout << "load: memory growth not judged under a sanitizer\n";
#else
  // Growth of the daemon's resident memory allowed from the end of the
  // warm-up (a tenth of all cycles, when every client is connected and every
  // buffer has been used) to the end of the run. A leak of a few dozen bytes
  // per cycle over the remaining 57600 cycles exceeds it.
  constexpr long kMaxGrowthKb = 1024;
  ASSERT_GT(warm_rss_kb, 0);
  if (!emulated.empty())
    GTEST_SKIP() << "memory growth not judged: " << emulated;
  EXPECT_LE(end_rss_kb - warm_rss_kb, kMaxGrowthKb);
#endif
}

// The order check reads the daemon's trace; it must see each way the order
// can go wrong, or the load test above could not fail on it.
TEST(LockTraceCheck, FindsEveryKindOfDisorder)
{
  auto line = [](const std::string &event) {
    return "ptz-portmanagerd[1]: trace-lock 2026-01-01T00:00:00.000000 P0 " + event;
  };
  struct Case {
    const char *what;
    std::vector<std::string> events;
    size_t violations;
  };
  const Case kCases[] = {
      {"in order",
       {"client 1: granted lock type 2, grant 1, waited 0 us", "client 2: queued for lock type 2, 0 ahead",
        "client 3: queued for lock type 2, 1 ahead", "client 1: released lock type 2",
        "client 2: granted lock type 2, grant 2, waited 5 us", "client 2: released lock type 2",
        "client 3: granted lock type 2, grant 3, waited 9 us"},
       0},
      {"a later waiter first",
       {"client 1: granted lock type 2, grant 1, waited 0 us", "client 2: queued for lock type 2, 0 ahead",
        "client 3: queued for lock type 2, 1 ahead", "client 1: released lock type 2",
        "client 3: granted lock type 2, grant 2, waited 5 us"},
       1},
      {"a newcomer ahead of a waiter",
       {"client 2: queued for lock type 2, 0 ahead", "client 4: granted lock type 2, grant 1, waited 0 us"},
       1},
      {"two holders",
       {"client 1: granted lock type 2, grant 1, waited 0 us", "client 2: granted lock type 2, grant 2, waited 0 us"},
       1},
      {"a release by another client",
       {"client 1: granted lock type 2, grant 1, waited 0 us", "client 2: released lock type 2"},
       1},
      {"a waiter that left is skipped",
       {"client 1: granted lock type 2, grant 1, waited 0 us", "client 2: queued for lock type 2, 0 ahead",
        "client 3: queued for lock type 2, 1 ahead", "client 2: left the queue", "client 1: released lock type 2",
        "client 3: granted lock type 2, grant 2, waited 5 us"},
       0},
  };
  for (const Case &c : kCases) {
    std::vector<std::string> lines;
    for (const std::string &event : c.events)
      lines.push_back(line(event));
    gyrant_test::LockTraceCheck check = gyrant_test::check_lock_trace(lines, 0);
    EXPECT_EQ(check.violations.size(), c.violations) << c.what << ": " << testing::PrintToString(check.violations);
  }
}

} // namespace
