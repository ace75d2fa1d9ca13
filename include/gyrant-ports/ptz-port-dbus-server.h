/* PTZPortDBusServer: publishes the GObject properties of one port object as
 * D-Bus properties on the system bus, under the bus name
 * "com.kestu.PTZ." + dotted name and the object path "/com/kestu/PTZ/" +
 * dotted name with every '.' turned into '/'. */
#ifndef PTZ_PORT_DBUS_SERVER_H
#define PTZ_PORT_DBUS_SERVER_H

#include <gio/gio.h>

#include <gyrant-ports/gyrant-export.h>

GYRANT_BEGIN_DECLS

#define PTZ_TYPE_PORT_DBUS_SERVER (ptz_port_dbus_server_get_type())
/**
 * PTZ_PORT_DBUS_SERVER:
 * @obj: an object
 *
 * Casts @obj to #PTZPortDBusServer, with a check.
 */
#define PTZ_PORT_DBUS_SERVER(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), PTZ_TYPE_PORT_DBUS_SERVER, PTZPortDBusServer))
#define PTZ_IS_PORT_DBUS_SERVER(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), PTZ_TYPE_PORT_DBUS_SERVER))

/**
 * PTZPortDBusServer:
 * @object_path: owned
 * @object: borrowed: must outlive the bridge
 * @introspection_data: owned; its first interface is published
 * @registration_id: 0 when not registered
 * @owner_id: 0 when the name is not requested
 * @connection: the connection registered on, owned while registered
 *
 * Publishes the GObject properties of one port object as D-Bus properties.
 */
typedef struct {
  /*< private >*/
  GObject parent_instance;
  /*< public >*/

  gchar *object_path;                /* owned */
  GObject *object;                   /* borrowed: must outlive the bridge */
  GDBusNodeInfo *introspection_data; /* owned; its first interface is published */
  guint32 registration_id;           /* 0 when not registered */
  guint32 owner_id;                  /* 0 when the name is not requested */
  GDBusConnection *connection;       /* the connection registered on, owned while registered */
} PTZPortDBusServer;

/**
 * PTZPortDBusServerClass:
 * @parent_class: the parent class
 *
 * The class of #PTZPortDBusServer.
 */
typedef struct {
  GObjectClass parent_class;
} PTZPortDBusServerClass;

/**
 * ptz_port_dbus_server_get_type:
 *
 * Returns: the type of #PTZPortDBusServer
 */
GYRANT_PORTS_API GType ptz_port_dbus_server_get_type(void);

/**
 * ptz_port_dbus_server_new:
 * @object: (transfer none): the object whose properties are published; it
 *   must outlive the bridge
 * @introspection_xml: D-Bus introspection data; its first interface is
 *   published
 * @dotted_name: the name after "com.kestu.PTZ."
 *
 * Starts owning the bus name on the system bus; the object is registered
 * once the bus connection is acquired, from the thread-default main context
 * of the calling thread.
 *
 * Returns: (transfer full): the bridge
 */
GYRANT_PORTS_API PTZPortDBusServer *ptz_port_dbus_server_new(GObject *object, const gchar *introspection_xml,
                                                             const gchar *dotted_name);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(PTZPortDBusServer, g_object_unref)

GYRANT_END_DECLS

#endif /* PTZ_PORT_DBUS_SERVER_H */
