// The D-Bus property bridge: publishes the GObject properties of one port
// object as D-Bus properties on the system bus.

#include <gyrant-ports/ptz-port-dbus-server.h>

#include <gyrant-ports/ptz-common.h>

#include "gyrant-log.h"
#include "gyrant-property-values.h"

#include <cstddef>

// Port kinds and hosts share this layout.
static_assert(offsetof(PTZPortDBusServer, object_path) == sizeof(GObject));
static_assert(offsetof(PTZPortDBusServer, object) == offsetof(PTZPortDBusServer, object_path) + sizeof(void *));
static_assert(offsetof(PTZPortDBusServer, introspection_data) == offsetof(PTZPortDBusServer, object) + sizeof(void *));
static_assert(offsetof(PTZPortDBusServer, registration_id) ==
              offsetof(PTZPortDBusServer, introspection_data) + sizeof(void *));
static_assert(offsetof(PTZPortDBusServer, owner_id) == offsetof(PTZPortDBusServer, registration_id) + 4);
static_assert(sizeof(PTZPortDBusServerClass) == sizeof(GObjectClass));

namespace {

constexpr const char kBusNamePrefix[] = "com.kestu.PTZ.";
constexpr const char kObjectPathPrefix[] = "/com/kestu/PTZ/";

GObjectClass *dbus_server_parent_class = nullptr;

GDBusInterfaceInfo *published_interface(PTZPortDBusServer *server)
{
  if (server->introspection_data == nullptr || server->introspection_data->interfaces == nullptr)
    return nullptr;
  return server->introspection_data->interfaces[0];
}

// The GObject property behind a D-Bus property of the published interface,
// or null with the InvalidArgs error set. *gobject_name receives the
// translated name (owned by the caller) when the D-Bus property is declared.
GParamSpec *find_gobject_property(PTZPortDBusServer *server, const gchar *property_name,
                                  GDBusPropertyInfo **property_info, gchar **gobject_name, GError **error)
{
  GDBusInterfaceInfo *interface_info = published_interface(server);
  GDBusPropertyInfo *info =
      interface_info != nullptr ? g_dbus_interface_info_lookup_property(interface_info, property_name) : nullptr;
  GParamSpec *pspec = nullptr;
  if (info != nullptr) {
    *gobject_name = CamelCase2uscore(info->name);
    if (*gobject_name != nullptr)
      pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(server->object), *gobject_name);
  }
  if (pspec == nullptr) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No property with name %s", property_name);
    return nullptr;
  }
  *property_info = info;
  return pspec;
}

// The published interfaces declare no methods, so the bus layer refuses
// every call before it gets here; an invocation must still be answered.
void dbus_server_method_call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *method_name,
                             GVariant *, GDBusMethodInvocation *invocation, gpointer)
{
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No method with name %s",
                                        method_name);
}

GVariant *dbus_server_get_property(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                   const gchar *property_name, GError **error, gpointer user_data)
{
  auto *server = PTZ_PORT_DBUS_SERVER(user_data);
  GDBusPropertyInfo *info = nullptr;
  g_autofree gchar *gobject_name = nullptr;
  GParamSpec *pspec = find_gobject_property(server, property_name, &info, &gobject_name, error);
  if (pspec == nullptr)
    return nullptr;

  GValue value = G_VALUE_INIT;
  g_value_init(&value, G_PARAM_SPEC_VALUE_TYPE(pspec));
  g_object_get_property(server->object, gobject_name, &value);
  GVariant *variant = g_dbus_gvalue_to_gvariant(&value, G_VARIANT_TYPE(info->signature));
  g_value_unset(&value);
  return variant;
}

gboolean dbus_server_set_property(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                  const gchar *property_name, GVariant *variant, GError **error, gpointer user_data)
{
  auto *server = PTZ_PORT_DBUS_SERVER(user_data);
  GDBusPropertyInfo *info = nullptr;
  g_autofree gchar *gobject_name = nullptr;
  GParamSpec *pspec = find_gobject_property(server, property_name, &info, &gobject_name, error);
  if (pspec == nullptr)
    return FALSE;

  // A value the property cannot take is refused here, with a message that
  // says what it takes: the port would not tell its caller, and a write that
  // changed nothing must not be answered as done.
  GValue incoming = G_VALUE_INIT;
  g_dbus_gvariant_to_gvalue(variant, &incoming);
  GValue value = G_VALUE_INIT;
  g_value_init(&value, G_PARAM_SPEC_VALUE_TYPE(pspec));
  g_autofree gchar *what = nullptr;
  bool taken = g_value_transform(&incoming, &value) != FALSE;
  g_value_unset(&incoming);
  if (!taken)
    what = g_strdup_printf("a value of type %s", g_type_name(G_PARAM_SPEC_VALUE_TYPE(pspec)));
  else
    taken = gyrant_property_value_taken(pspec, &value, &what) != FALSE;
  if (!taken) {
    g_autofree gchar *printed = g_variant_print(variant, FALSE);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s cannot take %s: it takes %s", property_name,
                printed, what);
    g_value_unset(&value);
    return FALSE;
  }
  g_object_set_property(server->object, gobject_name, &value);
  g_value_unset(&value);
  return TRUE;
}

constexpr GDBusInterfaceVTable kInterfaceVTable = {
    dbus_server_method_call, dbus_server_get_property, dbus_server_set_property, {nullptr}};

void on_bus_acquired(GDBusConnection *connection, const gchar *, gpointer user_data)
{
  auto *server = PTZ_PORT_DBUS_SERVER(user_data);
  g_autoptr(GError) error = nullptr;
  GDBusInterfaceInfo *interface_info = published_interface(server);
  if (interface_info == nullptr) {
    gyrant_log(LOG_ERR, "Could not register object %s. %s", server->object_path,
               "The introspection data holds no interface");
    return;
  }
  server->registration_id = g_dbus_connection_register_object(connection, server->object_path, interface_info,
                                                              &kInterfaceVTable, server, nullptr, &error);
  if (server->registration_id == 0) {
    if (error != nullptr)
      gyrant_log(LOG_ERR, "Could not register object %s. %s", server->object_path, error->message);
    return;
  }
  server->connection = G_DBUS_CONNECTION(g_object_ref(connection));
}

void on_name_acquired(GDBusConnection *, const gchar *, gpointer) {}

// The registration is ended on the connection it was made on: after the bus
// went away GIO hands this handler no connection at all.
void unregister(PTZPortDBusServer *server)
{
  if (server->registration_id != 0) {
    g_dbus_connection_unregister_object(server->connection, server->registration_id);
    server->registration_id = 0;
  }
  g_clear_object(&server->connection);
}

void on_name_lost(GDBusConnection *, const gchar *, gpointer user_data)
{
  unregister(PTZ_PORT_DBUS_SERVER(user_data));
}

void dbus_server_dispose(GObject *object)
{
  auto *server = PTZ_PORT_DBUS_SERVER(object);
  if (server->owner_id != 0) {
    g_bus_unown_name(server->owner_id);
    server->owner_id = 0;
  }
  // While the name is held the registration would outlive the bridge and
  // hand the freed bridge to the next property access.
  unregister(server);
  g_clear_pointer(&server->introspection_data, g_dbus_node_info_unref);
  g_clear_pointer(&server->object_path, g_free);
  dbus_server_parent_class->dispose(object);
}

void dbus_server_class_init(gpointer klass, gpointer)
{
  dbus_server_parent_class = static_cast<GObjectClass *>(g_type_class_peek_parent(klass));
  G_OBJECT_CLASS(klass)->dispose = dbus_server_dispose;
}

void dbus_server_instance_init(GTypeInstance *instance, gpointer)
{
  auto *server = reinterpret_cast<PTZPortDBusServer *>(instance);
  server->object_path = nullptr;
  server->object = nullptr;
  server->introspection_data = nullptr;
  server->registration_id = 0;
  server->owner_id = 0;
  server->connection = nullptr;
}

} // namespace

extern "C" GType ptz_port_dbus_server_get_type(void)
{
  static gsize type_id = 0;
  if (g_once_init_enter(&type_id)) {
    GType type = g_type_register_static_simple(
        G_TYPE_OBJECT, g_intern_static_string("PTZPortDBusServer"), sizeof(PTZPortDBusServerClass),
        dbus_server_class_init, sizeof(PTZPortDBusServer), dbus_server_instance_init, static_cast<GTypeFlags>(0));
    g_once_init_leave(&type_id, type);
  }
  return type_id;
}

extern "C" PTZPortDBusServer *ptz_port_dbus_server_new(GObject *object, const gchar *introspection_xml,
                                                       const gchar *dotted_name)
{
  auto *server = PTZ_PORT_DBUS_SERVER(g_object_new(PTZ_TYPE_PORT_DBUS_SERVER, nullptr));
  server->object = object;
  server->introspection_data = g_dbus_node_info_new_for_xml(introspection_xml, nullptr);

  g_autofree gchar *path_tail = g_strdelimit(g_strdup(dotted_name), ".", '/');
  server->object_path = g_strconcat(kObjectPathPrefix, path_tail, nullptr);

  g_autofree gchar *bus_name = g_strconcat(kBusNamePrefix, dotted_name, nullptr);
  server->owner_id = g_bus_own_name(G_BUS_TYPE_SYSTEM, bus_name, G_BUS_NAME_OWNER_FLAGS_NONE, on_bus_acquired,
                                    on_name_acquired, on_name_lost, server, nullptr);
  return server;
}
