// The real ptz-portmanagerd binary as a child process of a test.
//
// The child inherits the environment (GYRANT_SYSROOT from a TempSysroot,
// DBUS_SYSTEM_BUS_ADDRESS from a PrivateBus or pointing at no bus) and always
// runs with --verbose, so that every line it logs reaches its standard
// error, which a thread collects for the test. stop() sends SIGTERM and
// reaps the child, killing it if it has not ended by the deadline; the
// destructor does the same for a child still running. The daemon also dies
// with the thread that started it (see ChildProcess).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace gyrant_test {

class DaemonProcess {
public:
  static constexpr int kDefaultTimeoutMs = ChildProcess::kDefaultTimeoutMs;

  // Arguments after --verbose, for instance {"--config", path}.
  explicit DaemonProcess(std::vector<std::string> arguments);
  DaemonProcess(const DaemonProcess &) = delete;
  DaemonProcess &operator=(const DaemonProcess &) = delete;

  // Throws std::runtime_error when the binary cannot be started.
  void start()
  {
    process_.start();
  }
  // Starts, then waits for the line the daemon logs once it serves; false
  // when it did not appear in time (the daemon may have exited instead).
  bool start_and_wait_ready(int timeout_ms = kDefaultTimeoutMs);

  // Sends signal_number and reaps the child; past the deadline it is killed
  // with SIGKILL. The exit status, or 128 + signal for a killed child.
  int stop(int signal_number = 15, int timeout_ms = kDefaultTimeoutMs)
  {
    return process_.stop(signal_number, timeout_ms);
  }
  // Waits for the child to end on its own; its exit status, or nothing when
  // it still runs at the deadline.
  std::optional<int> wait_exit(int timeout_ms = kDefaultTimeoutMs)
  {
    return process_.wait_exit(timeout_ms);
  }
  bool running() const
  {
    return process_.running();
  }
  pid_t pid() const
  {
    return process_.pid();
  }

  // Waits until count lines containing fragment were logged.
  bool wait_for_log(const std::string &fragment, int timeout_ms = kDefaultTimeoutMs, size_t count = 1) const
  {
    return process_.wait_for_err(fragment, timeout_ms, count);
  }
  size_t count_log(const std::string &fragment) const
  {
    return process_.count_err(fragment);
  }
  std::vector<std::string> log_lines() const
  {
    return process_.err_lines();
  }
  // All lines, one per line, for failure messages.
  std::string log_text() const
  {
    return process_.err();
  }

private:
  ChildProcess process_;
};

} // namespace gyrant_test
