// The system-bus policy for the project's names, run by a private bus with
// the default policy of a system bus around it.

#include "private_bus.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

using gyrant_test::PrivateBus;

// With this flag a name that is already taken is answered at once with a reply code, and the
// caller is not put in the queue of waiting owners.
constexpr guint32 kDoNotQueue = 4;
// The bus numbers its RequestName reply codes from 1, which leaves 0 free for request_name to mean
// a refused call.
constexpr guint32 kPrimaryOwner = 1;

// The reply code of RequestName, or 0 with the D-Bus error name in refusal.
guint32 request_name(GDBusConnection *connection, const std::string &name, std::string &refusal)
{
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", name.c_str(), kDoNotQueue),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    g_autofree gchar *remote = g_dbus_error_get_remote_error(error);
    // An error that did not come from the bus, such as a lost connection, has no D-Bus name. Its
    // message is returned instead, so that a failing test still shows the cause.
    refusal = remote != nullptr ? remote : error->message;
    return 0;
  }
  guint32 code = 0;
  g_variant_get(reply, "(u)", &code);
  return code;
}

// Opens a separate connection with a unique name of its own, for a caller that owns none of the
// project's names. The caller of this function owns the returned reference and must check for
// null, as the error is not reported.
GDBusConnection *second_connection(const PrivateBus &bus)
{
  return g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

TEST(PrivateBusFixture, AnswersAndPointsTheSystemBusAddressAtItself)
{
  const char *before = g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Copied because the pointer from g_getenv may not survive the fixture changing the variable.
  const std::string previous = before != nullptr ? before : "";
  pid_t pid = -1;
  {
    PrivateBus bus;
    pid = bus.pid();
    // This also protects the kill below, where a process id of 0 or -1 would address whole groups
    // of processes.
    ASSERT_GT(pid, 0);
    EXPECT_STREQ(g_getenv("DBUS_SYSTEM_BUS_ADDRESS"), bus.address().c_str());
    // A search and not a comparison, because a bus address may carry further parts, such as a
    // guid, after the path.
    EXPECT_NE(bus.address().find("unix:path=" + bus.dir() + "/bus"), std::string::npos);
    ASSERT_NE(bus.client(), nullptr);
    const gchar *unique = g_dbus_connection_get_unique_name(bus.client());
    ASSERT_NE(unique, nullptr);
    EXPECT_EQ(bus.name_owner(unique), unique);
    EXPECT_EQ(bus.name_owner("org.freedesktop.DBus"), "org.freedesktop.DBus");
  }
  const char *after = g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_EQ(after != nullptr ? after : "", previous);
  // Reaped: the process id no longer names a process of ours.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(PrivateBusFixture, RunsChildrenAgainstTheBusAndReapsThem)
{
  PrivateBus bus;
  auto listed =
      bus.run({"gdbus", "call", "--system", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
               "--method", "org.freedesktop.DBus.GetNameOwner", "org.freedesktop.DBus"});
  EXPECT_TRUE(listed.exited);
  EXPECT_EQ(listed.exit_status, 0) << listed.err;
  EXPECT_EQ(listed.out, "('org.freedesktop.DBus',)\n");

  // exec replaces the shell with sleep, so there is only one process to end. The result must
  // report a child that did not exit by itself.
  auto killed = bus.run({"sh", "-c", "exec sleep 60"}, 200);
  EXPECT_FALSE(killed.exited);
}

// Each name we own, in the forms the ports and the port manager use.
class OurNames : public ::testing::TestWithParam<const char *> {};

TEST_P(OurNames, MayBeOwnedByRoot)
{
  if (getuid() != 0)
    GTEST_SKIP() << "the policy grants ownership to root; the fixture stands the running user in for root";
  PrivateBus bus;
  std::string refusal;
  EXPECT_EQ(request_name(bus.client(), GetParam(), refusal), kPrimaryOwner) << refusal;
  EXPECT_EQ(bus.name_owner(GetParam()), g_dbus_connection_get_unique_name(bus.client()));
}

INSTANTIATE_TEST_SUITE_P(Policy, OurNames,
                         ::testing::Values("com.kestu.PTZ", "com.kestu.PTZ.Port", "com.kestu.PTZ.Port.Serial.Ser0",
                                           "com.kestu.PTZ.Port.CoaxPTZControl.Ch0", "com.kestu.PTZ.Port.P0.Manager",
                                           "com.kestu.RemoteCameraControl.PTZ"));

// Names next to ours stay closed: the prefix ends at a dot, and the remote
// camera-control name is one name, not a prefix.
class OtherNames : public ::testing::TestWithParam<const char *> {};

// Unlike the ownership test above, this one needs no root, because the names are refused to
// whichever user runs it.
TEST_P(OtherNames, AreRefusedEvenToRoot)
{
  PrivateBus bus;
  std::string refusal;
  // The bus answers with an error instead of a reply code, hence 0. The owner check afterwards
  // confirms that the name was really not taken.
  EXPECT_EQ(request_name(bus.client(), GetParam(), refusal), 0u);
  EXPECT_EQ(refusal, "org.freedesktop.DBus.Error.AccessDenied");
  EXPECT_EQ(bus.name_owner(GetParam()), "");
}

// The list has names that continue the prefix without a dot, such as PTZX, the parent of the
// remote camera-control name, a child of it, and unrelated names.
INSTANTIATE_TEST_SUITE_P(Policy, OtherNames,
                         ::testing::Values("com.kestu.PTZX", "com.kestu.PTZPort", "com.kestu.Other",
                                           "com.kestu.RemoteCameraControl", "com.kestu.RemoteCameraControl.PTZ.Zerin",
                                           "org.example.Anything"));

TEST(Policy, RootMayCallTheOwnerOfOurNames)
{
  PrivateBus bus;
  std::string refusal;
  // Without an owner the call below would fail for lack of a destination and say nothing about the
  // policy.
  ASSERT_EQ(request_name(bus.client(), "com.kestu.PTZ.Port.Serial.Ser0", refusal), kPrimaryOwner) << refusal;
  g_autoptr(GDBusConnection) caller = second_connection(bus);
  ASSERT_NE(caller, nullptr);

  // Nothing is exported there, so the owner itself answers UnknownMethod:
  // the call got past the bus.
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = nullptr;
  reply = g_dbus_connection_call_sync(
      caller, "com.kestu.PTZ.Port.Serial.Ser0", "/com/kestu/PTZ/Port/Serial/Ser0", "org.freedesktop.DBus.Properties",
      "Set", g_variant_new("(ssv)", "com.kestu.PTZ.Port.Serial", "BaudRate", g_variant_new_int32(9600)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_EQ(reply, nullptr);
  g_autofree gchar *remote = g_dbus_error_get_remote_error(error);
  EXPECT_STREQ(remote, "org.freedesktop.DBus.Error.UnknownMethod") << error->message;
}

TEST(Policy, MethodCallsToConnectionsWithoutOurNamesAreRefused)
{
  PrivateBus bus;
  g_autoptr(GDBusConnection) caller = second_connection(bus);
  ASSERT_NE(caller, nullptr);

  g_autoptr(GError) error = nullptr;
  // This is the same Set call as in the previous test, but sent to a unique name whose connection
  // owns none of our names. AccessDenied comes from the bus itself; UnknownMethod would mean that
  // the call had been delivered.
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      caller, g_dbus_connection_get_unique_name(bus.client()), "/com/kestu/PTZ/Port/Serial/Ser0",
      "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", "com.kestu.PTZ.Port.Serial", "BaudRate", g_variant_new_int32(9600)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_EQ(reply, nullptr);
  g_autofree gchar *remote = g_dbus_error_get_remote_error(error);
  EXPECT_STREQ(remote, "org.freedesktop.DBus.Error.AccessDenied") << error->message;
}

} // namespace
