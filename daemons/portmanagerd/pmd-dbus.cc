#include "pmd-dbus.h"

#include <gyrant-log.h>

#include <algorithm>

namespace {

constexpr const char *kIntrospection =
    "<node>"
    "  <interface name='" PTZ_PORT_CLIENT_MANAGER_INTERFACE "'>"
    "    <property name='" PTZ_PORT_CLIENT_MANAGER_PROP_PTZ_SERVER_ENABLED "' type='b' access='readwrite'/>"
    "  </interface>"
    "</node>";

} // namespace

PmdBus::~PmdBus()
{
  unpublish_all();
  g_clear_pointer(&node_, g_dbus_node_info_unref);
  g_clear_object(&connection_);
}

gboolean PmdBus::connect()
{
  g_autoptr(GError) error = nullptr;
  connection_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (connection_ == nullptr) {
    gyrant_log(LOG_ERR, "%s: no system bus (%s); serving without PtzServerEnabled on D-Bus", "pmd_bus_connect",
               error->message);
    return FALSE;
  }
  // A bus that goes away must not take the daemon and its clients with it.
  g_dbus_connection_set_exit_on_close(connection_, FALSE);
  node_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return TRUE;
}

gboolean PmdBus::publish(PmdServer *server)
{
  if (connection_ == nullptr)
    return FALSE;
  static const GDBusInterfaceVTable vtable = {on_method_call, on_get_property, on_set_property, {nullptr}};

  auto entry = std::make_unique<Entry>();
  entry->bus = this;
  entry->server = server;
  entry->index = server->index();
  entry->name = g_strdup_printf(PTZ_PORT_CLIENT_MANAGER_BUS_NAME_FORMAT, server->index());
  entry->path = g_strdup_printf(PTZ_PORT_CLIENT_MANAGER_OBJECT_PATH_FORMAT, server->index());
  g_autoptr(GError) error = nullptr;
  entry->registration = g_dbus_connection_register_object(connection_, entry->path, node_->interfaces[0], &vtable,
                                                          entry.get(), nullptr, &error);
  if (entry->registration == 0) {
    gyrant_log(LOG_ERR, "%s: cannot register %s: %s", "pmd_bus_publish", entry->path, error->message);
    g_free(entry->name);
    g_free(entry->path);
    return FALSE;
  }
  pending_names_++;
  entry->owner = g_bus_own_name_on_connection(connection_, entry->name, G_BUS_NAME_OWNER_FLAGS_NONE, on_name_acquired,
                                              on_name_lost, entry.get(), nullptr);
  entries_.push_back(std::move(entry));
  return TRUE;
}

void PmdBus::release(Entry *entry)
{
  if (!entry->answered)
    pending_names_--;
  if (entry->owner != 0)
    g_bus_unown_name(entry->owner);
  if (entry->registration != 0)
    g_dbus_connection_unregister_object(connection_, entry->registration);
  g_free(entry->name);
  g_free(entry->path);
}

void PmdBus::unpublish_all()
{
  for (auto &entry : entries_)
    release(entry.get());
  bool had_entries = !entries_.empty();
  entries_.clear();
  if (had_entries && connection_ != nullptr)
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

void PmdBus::unpublish(gint index)
{
  auto entry = std::find_if(entries_.begin(), entries_.end(),
                            [index](const std::unique_ptr<Entry> &candidate) { return candidate->index == index; });
  if (entry == entries_.end())
    return;
  release(entry->get());
  entries_.erase(entry);
  if (connection_ != nullptr)
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

void PmdBus::retarget(gint index, PmdServer *server)
{
  for (auto &entry : entries_)
    if (entry->index == index)
      entry->server = server;
}

void PmdBus::name_answered(Entry *entry)
{
  if (entry->answered)
    return;
  entry->answered = true;
  pending_names_--;
  if (pending_names_ == 0 && on_settled_)
    on_settled_();
}

void PmdBus::on_method_call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *method,
                            GVariant *, GDBusMethodInvocation *invocation, gpointer)
{
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No method %s", method);
}

GVariant *PmdBus::on_get_property(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *property,
                                  GError **error, gpointer user_data)
{
  auto *entry = static_cast<Entry *>(user_data);
  if (g_strcmp0(property, PTZ_PORT_CLIENT_MANAGER_PROP_PTZ_SERVER_ENABLED) != 0) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    return nullptr;
  }
  return g_variant_new_boolean(entry->server->ptz_server_enabled());
}

gboolean PmdBus::on_set_property(GDBusConnection *, const gchar *sender, const gchar *, const gchar *,
                                 const gchar *property, GVariant *value, GError **error, gpointer user_data)
{
  auto *entry = static_cast<Entry *>(user_data);
  if (g_strcmp0(property, PTZ_PORT_CLIENT_MANAGER_PROP_PTZ_SERVER_ENABLED) != 0 ||
      !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s is a boolean property of %s",
                PTZ_PORT_CLIENT_MANAGER_PROP_PTZ_SERVER_ENABLED, PTZ_PORT_CLIENT_MANAGER_INTERFACE);
    return FALSE;
  }
  if (entry->server->set_ptz_server_enabled(g_variant_get_boolean(value))) {
    gyrant_log(LOG_INFO, "%s: %s set by %s", "pmd_bus_set_property", PTZ_PORT_CLIENT_MANAGER_PROP_PTZ_SERVER_ENABLED,
               sender != nullptr ? sender : "(unknown)");
    entry->bus->emit_changed(entry);
  }
  return TRUE;
}

void PmdBus::emit_changed(Entry *entry)
{
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&changed, "{sv}", PTZ_PORT_CLIENT_MANAGER_PROP_PTZ_SERVER_ENABLED,
                        g_variant_new_boolean(entry->server->ptz_server_enabled()));
  g_autoptr(GError) error = nullptr;
  if (!g_dbus_connection_emit_signal(
          connection_, nullptr, entry->path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
          g_variant_new("(sa{sv}as)", PTZ_PORT_CLIENT_MANAGER_INTERFACE, &changed, nullptr), &error))
    gyrant_log(LOG_ERR, "%s: %s: %s", "pmd_bus_emit_changed", entry->path, error->message);
}

void PmdBus::on_name_acquired(GDBusConnection *, const gchar *name, gpointer user_data)
{
  gyrant_log(LOG_INFO, "%s: owning %s", "pmd_bus_name_acquired", name);
  auto *entry = static_cast<Entry *>(user_data);
  entry->bus->name_answered(entry);
}

void PmdBus::on_name_lost(GDBusConnection *connection, const gchar *name, gpointer user_data)
{
  gyrant_log(LOG_WARNING, "%s: %s %s", "pmd_bus_name_lost", connection != nullptr ? "cannot own" : "no bus for", name);
  auto *entry = static_cast<Entry *>(user_data);
  entry->bus->name_answered(entry);
}
