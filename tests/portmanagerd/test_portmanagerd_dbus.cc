// The daemon's per-index D-Bus object on a private system bus: the name and
// path, "PtzServerEnabled" from the configuration, read and written by a
// D-Bus client, its change signal, and the names released on stop.

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "daemon_test.h"

namespace {

using gyrant_test::RawClient;

// Ties two views of one switch together: what a D-Bus client reads from the port's object, and how
// the daemon answers a handshake on that port's socket. The fixture starts the daemon and waits
// for the bus name; its helpers then read or set the property, with P0 as the default target. A
// RawClient for the same index shows the effect on connections. Signals are delivered only while
// the main context is iterated, so a test that collects them has to run it before comparing.
constexpr const char *kName = "com.kestu.PTZ.Port.P0.Manager";
constexpr const char *kPath = "/com/kestu/PTZ/Port/P0/Manager";
constexpr const char *kInterface = "com.kestu.PTZ.Port.Manager";
constexpr const char *kProperty = "PtzServerEnabled";

class PortManagerBus : public gyrant_test::DaemonBusTest {
protected:
  void start_and_own(const std::string &daemon_keys = "", const std::string &port_keys = "")
  {
    start(daemon_keys, port_keys);
    ASSERT_TRUE(bus_->wait_for_owner(kName)) << daemon_->log_text();
  }

  int get_enabled(const char *name = kName, const char *path = kPath)
  {
    return read_ptz_server_enabled(name, path);
  }

  // Set through org.freedesktop.DBus.Properties; the error, or "" on success.
  std::string set_property(GVariant *value)
  {
    g_autoptr(GError) error = nullptr;
    // The value may come straight from g_variant_new_boolean(): the v in (ssv) takes over its
    // floating reference, so the caller has nothing to release.
    g_autoptr(GVariant) reply = bus_->call(kName, kPath, "org.freedesktop.DBus.Properties", "Set",
                                           g_variant_new("(ssv)", kInterface, kProperty, value), &error);
    return reply != nullptr ? "" : error->message;
  }

  // Adds one text per signal to the vector behind user_data, for example
  // "com.kestu.PTZ.Port.Manager {'PtzServerEnabled': <true>}". The vector has to outlive the
  // subscription.
  static void on_properties_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                                    GVariant *parameters, gpointer user_data)
  {
    auto *seen = static_cast<std::vector<std::string> *>(user_data);
    const gchar *interface_name = nullptr;
    g_autoptr(GVariant) changed = nullptr;
    g_autoptr(GVariant) invalidated = nullptr;
    g_variant_get(parameters, "(&s@a{sv}@as)", &interface_name, &changed, &invalidated);
    g_autofree gchar *text = g_variant_print(changed, FALSE);
    seen->push_back(std::string(interface_name) + " " + text);
  }
};

struct EnabledCase {
  const char *what;
  const char *daemon_keys; // after PtzServerEnabled=true in [Daemon]
  const char *port_keys;
  bool enabled;
};

void PrintTo(const EnabledCase &value, std::ostream *out)
{
  *out << value.what;
}

// daemon_keys follow a PtzServerEnabled=true, so in the two daemon-off cases the second such key
// has to win. The port's own key overrides the daemon's in both directions; without one the
// daemon's counts.
const EnabledCase kEnabledCases[] = {
    {"daemon default on", "", "", true},
    {"port turns it off", "", "PtzServerEnabled=false\n", false},
    {"daemon default off", "PtzServerEnabled=false\n", "", false},
    {"port turns it on", "PtzServerEnabled=false\n", "PtzServerEnabled=true\n", true},
};

class PortManagerEnabled : public PortManagerBus, public ::testing::WithParamInterface<EnabledCase> {};

TEST_P(PortManagerEnabled, ConfigurationSetsThePropertyAndTheAnswerToClients)
{
  start_and_own(GetParam().daemon_keys, GetParam().port_keys);
  EXPECT_EQ(get_enabled(), GetParam().enabled ? 1 : 0);
  RawClient client(0);
  // The connection itself succeeds even when the port is off; the refusal is the answer to the
  // handshake.
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.handshake(), GetParam().enabled ? MESSAGE_STATUS_OK : MESSAGE_STATUS_FAILED);
}

INSTANTIATE_TEST_SUITE_P(Cases, PortManagerEnabled, ::testing::ValuesIn(kEnabledCases),
                         [](const auto &info) { return gyrant_test::case_name(info.param.what); });

TEST_F(PortManagerBus, WritesAreSignalledAndDecideLaterConnections)
{
  // Starts at false so that the first write of true is a real change.
  start_and_own("", "PtzServerEnabled=false\n");
  std::vector<std::string> seen;
  // Subscribed before the first write, or the signal for the change to true could be missed.
  guint subscription = g_dbus_connection_signal_subscribe(bus_->client(), nullptr, "org.freedesktop.DBus.Properties",
                                                          "PropertiesChanged", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                          on_properties_changed, &seen, nullptr);

  EXPECT_EQ(set_property(g_variant_new_boolean(TRUE)), "");
  EXPECT_EQ(get_enabled(), 1);
  auto accepted = connected_client();
  ASSERT_EQ(accepted->lock(2), 0);

  EXPECT_EQ(set_property(g_variant_new_boolean(TRUE)), "") << "writing the same value is fine";
  EXPECT_EQ(set_property(g_variant_new_boolean(FALSE)), "");
  // Two entries are enough to expose a signal for the repeated true: D-Bus keeps one sender's
  // order, so it would stand second, where false is expected.
  ASSERT_TRUE(gyrant_test::PrivateBus::iterate_until([&] { return seen.size() >= 2; }));
  EXPECT_EQ(seen, (std::vector<std::string>{std::string(kInterface) + " {'PtzServerEnabled': <true>}",
                                            std::string(kInterface) + " {'PtzServerEnabled': <false>}"}))
      << "one signal per change, none for an unchanged value";

  RawClient refused(0);
  EXPECT_EQ(refused.handshake(), MESSAGE_STATUS_FAILED);
  ASSERT_TRUE(accepted->write("kept"));
  EXPECT_EQ(from_device(4), "kept") << "a connection made earlier stays served";
  // seen lives on this stack frame and the callback holds its address, so the subscription ends
  // first.
  g_dbus_connection_signal_unsubscribe(bus_->client(), subscription);
}

TEST_F(PortManagerBus, RefusesAValueThatIsNotABoolean)
{
  start_and_own();
  std::string error = set_property(g_variant_new_string("yes"));
  EXPECT_NE(error, "");
  EXPECT_EQ(get_enabled(), 1) << "unchanged";
}

TEST_F(PortManagerBus, EachIndexHasItsObjectAndStopReleasesTheNames)
{
  start_with_groups(pty_group(0, "PtzServerEnabled=false\n") + port_group(2, "dummy"));
  ASSERT_TRUE(bus_->wait_for_owner(kName));
  ASSERT_TRUE(bus_->wait_for_owner("com.kestu.PTZ.Port.P2.Manager"));
  // Equal unique owners mean that one bus connection of the daemon holds the names of both
  // indexes.
  EXPECT_EQ(bus_->name_owner(kName), bus_->name_owner("com.kestu.PTZ.Port.P2.Manager"));
  EXPECT_EQ(get_enabled(), 0);
  // P2 has no key of its own and follows the daemon's true, so the false of P0 did not spread to
  // it.
  EXPECT_EQ(get_enabled("com.kestu.PTZ.Port.P2.Manager", "/com/kestu/PTZ/Port/P2/Manager"), 1);

  EXPECT_EQ(daemon_->stop(SIGTERM), 0);
  EXPECT_TRUE(bus_->wait_for_no_owner(kName));
  EXPECT_TRUE(bus_->wait_for_no_owner("com.kestu.PTZ.Port.P2.Manager"));
}

} // namespace
