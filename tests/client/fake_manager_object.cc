/*
 * Puts a D-Bus object with one boolean property on a bus and keeps a log of the values written to
 * it. The constructor connects, registers the object, claims the bus name and then starts a thread
 * that runs the main loop. The property handlers are dispatched in that thread, while the test
 * reads the state from its own, so the mutex guards the flag and the log. The destructor ends the
 * loop and joins the thread before it takes the connection down.
 */
#include "fake_manager_object.h"

#include <cstdlib>
#include <stdexcept>

namespace gyrant_test {

namespace {

constexpr char kIntrospection[] = "<node>"
                                  "  <interface name='com.kestu.PTZ.Port.Manager'>"
                                  "    <property name='PtzServerEnabled' type='b' access='readwrite'/>"
                                  "  </interface>"
                                  "</node>";

// Without this flag the bus would queue the request behind an existing owner; with it the request
// is turned down at once.
constexpr guint32 kRequestNameDoNotQueue = 4;
constexpr guint32 kRequestNamePrimaryOwner = 1;

// Takes over the error. The text is copied out before the error is freed, because the message
// belongs to it.
[[noreturn]] void fail(const char *what, GError *error)
{
  std::string text = std::string("fake manager object: ") + what + ": " + (error != nullptr ? error->message : "");
  g_clear_error(&error);
  throw std::runtime_error(text);
}

} // namespace

FakeManagerObject::FakeManagerObject(int port_index)
    : bus_name_("com.kestu.PTZ.Port.P" + std::to_string(port_index) + ".Manager"),
      object_path_("/com/kestu/PTZ/Port/P" + std::to_string(port_index) + "/Manager")
{
  const char *address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (address == nullptr)
    throw std::runtime_error("fake manager object: DBUS_SYSTEM_BUS_ADDRESS is not set");

  GError *error = nullptr;
  context_ = g_main_context_new();
  // GDBus delivers an object's calls in the context that is the thread default at registration, so
  // this push is what later brings the handlers into the loop's thread.
  g_main_context_push_thread_default(context_);
  // A private connection rather than the shared one from g_bus_get_sync, so the destructor can
  // close it without affecting other users in the process.
  connection_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection_ == nullptr) {
    g_main_context_pop_thread_default(context_);
    fail("connect", error);
  }
  node_ = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  // The method entry is null because the interface declares no methods; GDBus answers property
  // reads and writes through the two other functions.
  static const GDBusInterfaceVTable vtable = {
      nullptr, &FakeManagerObject::on_get_property, &FakeManagerObject::on_set_property, {nullptr}};
  registration_ = g_dbus_connection_register_object(connection_, object_path_.c_str(), node_->interfaces[0], &vtable,
                                                    this, nullptr, &error);
  // Must be undone in this thread, and before the loop starts: the push also acquires the context,
  // and the new thread could not run it while this one holds it.
  g_main_context_pop_thread_default(context_);
  if (registration_ == 0)
    fail("register", error);

  // The object is registered before the name is claimed, so a client that sees the name finds the
  // object. Calls that arrive before the loop runs wait in the context.
  GVariant *reply =
      g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", bus_name_.c_str(), kRequestNameDoNotQueue),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr)
    fail("RequestName", error);
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  if (result != kRequestNamePrimaryOwner)
    throw std::runtime_error("fake manager object: name not granted: " + bus_name_);

  loop_ = g_main_loop_new(context_, FALSE);
  // Started from the constructor body, when the mutex and the log are already built, although they
  // are declared after the thread.
  thread_ = std::thread([this] { g_main_loop_run(loop_); });
}

FakeManagerObject::~FakeManagerObject()
{
  // An idle source quits only once the loop runs, so a quit cannot be lost
  // before the thread got going.
  GSource *quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop *>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_, nullptr);
  g_source_attach(quit, context_);
  // The context holds its own reference to the attached source and drops it once the callback
  // returns G_SOURCE_REMOVE.
  g_source_unref(quit);
  // After this no handler can run, so the rest is released without the lock.
  thread_.join();

  g_dbus_connection_unregister_object(connection_, registration_);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
  g_dbus_node_info_unref(node_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// Returns a copy, so the caller can go through it while further writes arrive.
std::vector<bool> FakeManagerObject::writes() const
{
  std::lock_guard<std::mutex> guard(mutex_);
  return writes_;
}

bool FakeManagerObject::enabled() const
{
  std::lock_guard<std::mutex> guard(mutex_);
  return enabled_;
}

// Logs repeated values too: writing true twice gives two entries. A rejected write changes neither
// the flag nor the log, and an empty log tells a property that was not written from one set to
// false.
gboolean FakeManagerObject::on_set_property(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                            const gchar *property, GVariant *value, GError **error, gpointer user_data)
{
  auto *self = static_cast<FakeManagerObject *>(user_data);
  if (g_strcmp0(property, "PtzServerEnabled") != 0 || !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "unexpected write of %s", property);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(self->mutex_);
  self->enabled_ = g_variant_get_boolean(value);
  self->writes_.push_back(self->enabled_);
  return TRUE;
}

GVariant *FakeManagerObject::on_get_property(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                             const gchar *property, GError **error, gpointer user_data)
{
  auto *self = static_cast<FakeManagerObject *>(user_data);
  if (g_strcmp0(property, "PtzServerEnabled") != 0) {
    // GDBus turns the error into the D-Bus error reply; returning null is valid only with it set.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(self->mutex_);
  return g_variant_new_boolean(self->enabled_);
}

} // namespace gyrant_test
