/*
 * Places --verbose ahead of the test's own arguments and, after starting the child, treats it as
 * ready once a collected log line contains the serving text, which depends on that option.
 */
#include "daemon_process.h"

namespace gyrant_test {

namespace {

constexpr const char *kReadyLine = "ptz-portmanagerd: serving ";

std::vector<std::string> daemon_argv(const std::vector<std::string> &arguments)
{
  std::vector<std::string> argv = {PMD_DAEMON_PATH, "--verbose"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

} // namespace

DaemonProcess::DaemonProcess(std::vector<std::string> arguments) : process_(daemon_argv(arguments)) {}

bool DaemonProcess::start_and_wait_ready(int timeout_ms)
{
  start();
  return wait_for_log(kReadyLine, timeout_ms);
}

} // namespace gyrant_test
