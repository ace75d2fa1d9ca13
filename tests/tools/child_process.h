// A program of the build run as a child process of a test, for the programs
// that keep running (the simulated camera, the port manager, ptz-port serve).
//
// The child inherits the environment of the test (GYRANT_SYSROOT of a
// TempSysroot, DBUS_SYSTEM_BUS_ADDRESS of a PrivateBus). Two threads collect
// its standard output and standard error line by line. stop() sends a
// signal to the child's process id and reaps it, killing it if it has not
// ended by the deadline; the destructor does the same for a child still
// running.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tools_test {

class ChildProcess {
public:
  static constexpr int kDefaultTimeoutMs = 10000;

  explicit ChildProcess(std::vector<std::string> argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  // Throws std::runtime_error when the program cannot be started.
  void start();

  // Sends signal_number and reaps the child; past the deadline it is killed.
  // The exit status, or 128 + signal for a child that a signal ended.
  int stop(int signal_number = 15, int timeout_ms = kDefaultTimeoutMs);
  // Waits for the child to end on its own: its exit status, or nothing when
  // it still runs at the deadline.
  std::optional<int> wait_exit(int timeout_ms = kDefaultTimeoutMs);
  bool running() const
  {
    return pid_ > 0;
  }
  pid_t pid() const
  {
    return pid_;
  }

  // Waits until a line of standard output (or error) containing fragment
  // arrived; false at the deadline or when the stream ended without one.
  bool wait_for_out(const std::string &fragment, int timeout_ms = kDefaultTimeoutMs) const;
  bool wait_for_err(const std::string &fragment, int timeout_ms = kDefaultTimeoutMs) const;
  std::string out() const;
  std::string err() const;

private:
  struct Stream {
    std::vector<std::string> lines;
    bool closed = false;
  };

  void collect(int fd, Stream *stream);
  bool wait_for(const Stream &stream, const std::string &fragment, int timeout_ms) const;
  int reap(int status);
  static std::string joined(const Stream &stream);

  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::thread out_reader_;
  std::thread err_reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Stream out_;
  Stream err_;
};

} // namespace tools_test
