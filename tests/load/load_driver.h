// Many port clients working one port through the daemon at once, each in its
// own thread with its own PTZPortClient: every cycle locks the port, writes
// a message tagged with the client and the cycle, reads exactly that message
// back from the daemon's echo port and unlocks. Used by the load test and
// the load benchmark, which add their own checks and figures.
#pragma once

#include <glib.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gyrant_test {

struct LoadOptions {
  int clients = 64;
  int cycles = 1000;
  int port_index = 0;
  guint lock_type = 2;
  // Per read and per write of a cycle.
  int io_timeout_ms = 5000;
  // Header attempts of 1000 ms while a lock request waits for its answer.
  guint lock_read_retries = 20;
};

struct ClientResult {
  int id = 0;
  int completed = 0;
  std::string failure;               // the first thing that went wrong, "" when nothing did
  std::vector<gint64> lock_waits_us; // one per completed lock, in order
  size_t bytes_echoed = 0;
};

struct LoadReport {
  std::vector<ClientResult> clients;
  double elapsed_s = 0; // from the start signal to the last client's end
  bool ended = false;   // every client thread ended before the deadline

  int completed_cycles() const;
  gint64 longest_lock_wait_us() const;
  // The lock wait below which the given share of all waits lie (0.5, 0.99).
  gint64 lock_wait_quantile_us(double share) const;
  std::vector<std::string> failures() const;
};

// The message of one cycle; every byte of it names client and cycle, so a
// stray or mixed byte never matches another client's message.
std::string load_message(int client, int cycle);

class LoadRun {
public:
  explicit LoadRun(const LoadOptions &options);
  ~LoadRun();
  LoadRun(const LoadRun &) = delete;
  LoadRun &operator=(const LoadRun &) = delete;

  // Starts the client threads; each one opens its connection, then all wait
  // for go(). False (with failures in the report) when some could not open
  // within timeout_ms.
  bool open_all(int timeout_ms);
  void go();
  // Waits until all clients together completed count cycles, or every
  // thread ended; false at the deadline.
  bool wait_for_cycles(int count, int timeout_ms);
  // Waits for every thread to end; false at the deadline (they still run).
  bool wait_ended(int timeout_ms);
  // Clients stop after their current cycle.
  void stop();
  // Stops the clients after their current cycle and joins the threads:
  // after wait_ended, or after making every client's next call fail (for
  // instance by killing the daemon).
  LoadReport finish();

private:
  void run_client(int id);

  LoadOptions options_;
  std::vector<ClientResult> results_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int opened_ = 0;
  int ended_ = 0;
  bool go_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> completed_{0};
  std::atomic<int> progress_target_{-1}; // the count wait_for_cycles waits for
  gint64 started_us_ = 0;
  gint64 ended_us_ = 0;
};

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); -1 when missing.
long proc_status_kb(pid_t pid, const char *field);

// What the daemon's lock trace (--trace-locks) says about the order in
// which it handled lock requests.
struct LockTraceCheck {
  size_t queued = 0;
  size_t grants = 0;
  size_t releases = 0;
  gint64 longest_wait_us = 0;
  // Each place where a grant did not go to the longest waiter, a second
  // holder was granted, or a release did not come from the holder.
  std::vector<std::string> violations;
};
LockTraceCheck check_lock_trace(const std::vector<std::string> &log_lines, int port_index);

} // namespace gyrant_test
