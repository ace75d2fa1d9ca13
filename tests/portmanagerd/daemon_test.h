// Test fixture around one run of the real daemon: a sysroot, a
// pseudo-terminal for a port of kind pty, optionally a private system bus,
// and the daemon process itself, which is stopped and reaped before the rest
// is torn down. The daemon serves [Port 0] on the pseudo-terminal, or any
// port groups a test gives (start_with_groups).
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon_process.h"
#include "deadline.h"
#include "private_bus.h"
#include "pty_pair.h"
#include "raw_client.h"
#include "temp_sysroot.h"

namespace gyrant_test {

// How long a test waits for bytes to cross the daemon and a pseudo-terminal:
// a deadline for a condition, generous so that a loaded machine running the
// suite in parallel does not fail a test that passes.
constexpr int kDeviceTimeoutMs = 10000;

class DaemonTest : public ::testing::Test {
protected:
  explicit DaemonTest(bool with_bus = false)
  {
    if (with_bus) {
      bus_ = std::make_unique<PrivateBus>();
    } else {
      // Nothing of these tests may reach the machine's own system bus.
      std::string no_bus = "unix:path=" + root_.path("/no-bus");
      setenv("DBUS_SYSTEM_BUS_ADDRESS", no_bus.c_str(), 1);
    }
  }

  // [Port index] of kind with the keys of that kind and any other keys,
  // each line ending in a newline: port_group(2, "echo"),
  // port_group(1, "serial", "SerialIndex=0\n").
  static std::string port_group(int index, const std::string &kind, const std::string &keys = "")
  {
    return "[Port " + std::to_string(index) + "]\nKind=" + kind + "\n" + keys;
  }
  // [Port index] of kind pty on the fixture's pseudo-terminal.
  std::string pty_group(int index = 0, const std::string &keys = "") const
  {
    return port_group(index, "pty", "Device=" + pty_.slave_path() + "\n" + keys);
  }

  // [Daemon] with daemon_keys, and PtzServerEnabled=true unless they set
  // it (a key set twice is refused), then the groups.
  static std::string config_with_groups(const std::string &daemon_keys, const std::string &groups)
  {
    const bool sets_server = daemon_keys.find("PtzServerEnabled=") != std::string::npos;
    return "[Daemon]\n" + std::string(sets_server ? "" : "PtzServerEnabled=true\n") + daemon_keys + groups;
  }
  // The same with [Port 0] of kind pty on the fixture's pseudo-terminal
  // with port_keys as the one group.
  std::string config_text(const std::string &daemon_keys, const std::string &port_keys) const
  {
    return config_with_groups(daemon_keys, pty_group(0, port_keys));
  }

  std::string config_path() const
  {
    return root_.path("/etc/ptz/test.conf");
  }
  void write_config(const std::string &text) const
  {
    root_.write_file("/etc/ptz/test.conf", text);
  }

  std::vector<std::string> daemon_arguments(const std::vector<std::string> &extra = {}) const
  {
    std::vector<std::string> arguments = {"--config", config_path()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }

  // Starts the daemon on the configuration file as it is.
  void start_daemon(const std::vector<std::string> &extra = {})
  {
    daemon_ = std::make_unique<DaemonProcess>(daemon_arguments(extra));
    ASSERT_TRUE(daemon_->start_and_wait_ready()) << daemon_->log_text();
  }

  void start(const std::string &daemon_keys = "", const std::string &port_keys = "",
             const std::vector<std::string> &extra = {})
  {
    write_config(config_text(daemon_keys, port_keys));
    start_daemon(extra);
  }

  // Starts the daemon serving the given port groups (port_group, pty_group).
  void start_with_groups(const std::string &groups, const std::string &daemon_keys = "",
                         const std::vector<std::string> &extra = {})
  {
    write_config(config_with_groups(daemon_keys, groups));
    start_daemon(extra);
  }

  std::unique_ptr<RawClient> connected_client(int index = 0)
  {
    auto client = std::make_unique<RawClient>(index);
    EXPECT_TRUE(client->connected());
    EXPECT_EQ(client->handshake(), 0);
    return client;
  }

  std::string from_device(size_t length, int timeout_ms = kDeviceTimeoutMs) const
  {
    return pty_.read_from_slave(length, timeout_ms);
  }

  // Nothing more comes out of the device within a short wait.
  bool device_silent(int timeout_ms = 300) const
  {
    struct pollfd entry = {pty_.master_fd(), POLLIN, 0};
    return poll(&entry, 1, timeout_ms) == 0;
  }

  // The daemon logs from its own process: wait for the line, then make sure
  // it is there once.
  ::testing::AssertionResult logged_once(const std::string &fragment) const
  {
    if (!daemon_->wait_for_log(fragment))
      return ::testing::AssertionFailure() << "not logged: " << fragment << "\n" << daemon_->log_text();
    if (daemon_->count_log(fragment) != 1)
      return ::testing::AssertionFailure() << "logged more than once: " << fragment << "\n" << daemon_->log_text();
    return ::testing::AssertionSuccess();
  }

  TempSysroot root_;
  std::unique_ptr<PrivateBus> bus_;
  PtyPair pty_;
  std::unique_ptr<DaemonProcess> daemon_;
};

class DaemonBusTest : public DaemonTest {
protected:
  DaemonBusTest() : DaemonTest(true) {}

  // "PtzServerEnabled" of the manager object at name and path, read through
  // org.freedesktop.DBus.Properties: 1 or 0; -1, with a test failure, when
  // the call failed.
  int read_ptz_server_enabled(const char *name, const char *path) const
  {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        bus_->call(name, path, "org.freedesktop.DBus.Properties", "Get",
                   g_variant_new("(ss)", "com.kestu.PTZ.Port.Manager", "PtzServerEnabled"), &error);
    if (reply == nullptr) {
      ADD_FAILURE() << error->message;
      return -1;
    }
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(reply, "(v)", &value);
    return g_variant_get_boolean(value) ? 1 : 0;
  }
};

} // namespace gyrant_test
