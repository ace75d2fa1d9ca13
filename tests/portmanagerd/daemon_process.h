// The real ptz-portmanagerd binary as a child process of a test.
//
// The child inherits the environment (GYRANT_SYSROOT from a TempSysroot,
// DBUS_SYSTEM_BUS_ADDRESS from a PrivateBus or pointing at no bus) and always
// runs with --verbose, so that every line it logs reaches its standard
// error, which a thread collects for the test. stop() sends SIGTERM and
// reaps the child, killing it if it has not ended by the deadline; the
// destructor does the same for a child still running.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace gyrant_test {

class DaemonProcess {
public:
  static constexpr int kDefaultTimeoutMs = 10000;

  // Arguments after --verbose, for instance {"--config", path}.
  explicit DaemonProcess(std::vector<std::string> arguments);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess &) = delete;
  DaemonProcess &operator=(const DaemonProcess &) = delete;

  // Throws std::runtime_error when the binary cannot be started.
  void start();
  // Starts, then waits for the line the daemon logs once it serves; false
  // when it did not appear in time (the daemon may have exited instead).
  bool start_and_wait_ready(int timeout_ms = kDefaultTimeoutMs);

  // Sends signal_number and reaps the child; past the deadline it is killed
  // with SIGKILL. The exit status, or 128 + signal for a killed child.
  int stop(int signal_number = 15, int timeout_ms = kDefaultTimeoutMs);
  // Waits for the child to end on its own; its exit status, or nothing when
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

  // Waits until count lines containing fragment were logged.
  bool wait_for_log(const std::string &fragment, int timeout_ms = kDefaultTimeoutMs, size_t count = 1) const;
  size_t count_log(const std::string &fragment) const;
  std::vector<std::string> log_lines() const;
  // All lines, one per line, for failure messages.
  std::string log_text() const;

private:
  void collect_output(int fd);
  int reap(int status);

  std::vector<std::string> arguments_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool output_closed_ = false;
};

} // namespace gyrant_test
