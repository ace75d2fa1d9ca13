// What the daemon benchmarks share: the processes they start (the daemon,
// the benchmark camera, socat, strace) and the figures they read about a
// process from /proc.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "deadline.h"

namespace gyrant_bench {

using gyrant_test::ChildProcess;

using gyrant_test::wait_until;

// CPU time of every thread of a process together, in nanoseconds (the first
// field of each /proc/PID/task/*/schedstat); -1 when the process is gone.
long long process_cpu_ns(pid_t pid);
// CPU time of the calling thread, in nanoseconds.
long long thread_cpu_ns();

// Context switches of every thread of a process together: a voluntary one
// is a wake-up after the thread waited.
struct ContextSwitches {
  long long voluntary = 0;
  long long involuntary = 0;
};
ContextSwitches context_switches(pid_t pid);

// The full path of a program found in PATH, "" when there is none.
std::string find_program(const std::string &name);

// Starts the port manager with the given configuration file and waits for
// it to serve. wrapper, when not empty, is a command line put in front of
// the daemon's (for instance a profiler). Returns null, with the reason in
// why, when it did not come up.
std::unique_ptr<ChildProcess> start_daemon(const std::string &config_path, const std::vector<std::string> &wrapper,
                                           std::string *why);

// Starts the benchmark camera in one of its modes ("--pty", "--open",
// "--listen") and waits until it answers; null, with the reason, otherwise.
std::unique_ptr<ChildProcess> start_camera(const std::string &mode, const std::string &where, std::string *why);

// System calls counted by strace -c on one process (with all its threads)
// or one thread, while the caller does some work.
class SyscallCount {
public:
  // Attaches strace to pid and waits until every thread of it is traced;
  // with one_thread, pid is a thread id and only that thread is traced.
  // Check attached().
  SyscallCount(pid_t pid, bool one_thread, const std::string &output_path);
  ~SyscallCount();
  SyscallCount(const SyscallCount &) = delete;
  SyscallCount &operator=(const SyscallCount &) = delete;

  bool attached() const
  {
    return attached_;
  }
  const std::string &failure() const
  {
    return failure_;
  }
  // Detaches and reads the summary: calls per system call; empty (with a
  // failure) when strace gave none.
  std::map<std::string, long long> finish();

private:
  std::unique_ptr<ChildProcess> strace_;
  std::string output_path_;
  bool attached_ = false;
  std::string failure_;
};

// Reads the table strace -c writes: calls per system call, without the
// total line.
std::map<std::string, long long> parse_strace_summary(const std::string &text);

// Processes that keep every core busy until they are ended or bound_s
// passed, whichever comes first.
class BusyCores {
public:
  BusyCores(int count, int bound_s);
  ~BusyCores();
  BusyCores(const BusyCores &) = delete;
  BusyCores &operator=(const BusyCores &) = delete;

  int count() const
  {
    return static_cast<int>(pids_.size());
  }
  // True while every one of them still runs (none reached its bound).
  bool all_running() const;

private:
  std::vector<pid_t> pids_;
};

// Writes back every file the process maps (a page of a binary just built
// and not yet on disk counts as the mapper's own dirty page), then reads
// its /proc/PID/smaps_rollup: the kB of each field ("Private_Dirty",
// "Pss", ...). pid 0 is this process.
std::map<std::string, long> memory_rollup(pid_t pid);

// The names of the process's threads, sorted.
std::vector<std::string> thread_names(pid_t pid);

// A JSON string literal for text.
std::string json_string(const std::string &text);

} // namespace gyrant_bench
