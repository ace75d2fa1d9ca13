/* PTZPortClient: a port reached through the port manager daemon.
 *
 * Every operation becomes protocol traffic on the Unix stream socket
 * "/run/ptz/portmanagerdsocket<index>"; config also enables the port
 * manager's PTZ server by writing the boolean property "PtzServerEnabled" of
 * its per-port D-Bus object. The instance and class layouts are shared with
 * hosts and must not change. */
#ifndef PTZ_PORT_CLIENT_H
#define PTZ_PORT_CLIENT_H

#include <gio/gio.h>

#include <gyrant-ports/gyrant-export.h>
#include <gyrant-ports/ptz-port-config.h>
#include <gyrant-ports/ptz-port.h>

GYRANT_BEGIN_DECLS

#define PTZ_TYPE_PORT_CLIENT (ptz_port_client_get_type())
#define PTZ_PORT_CLIENT(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), PTZ_TYPE_PORT_CLIENT, PTZPortClient))
#define PTZ_PORT_CLIENT_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST((klass), PTZ_TYPE_PORT_CLIENT, PTZPortClientClass))
#define PTZ_IS_PORT_CLIENT(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), PTZ_TYPE_PORT_CLIENT))
#define PTZ_IS_PORT_CLIENT_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE((klass), PTZ_TYPE_PORT_CLIENT))
#define PTZ_PORT_CLIENT_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS((obj), PTZ_TYPE_PORT_CLIENT, PTZPortClientClass))

/* The port manager's per-port D-Bus object; %d is the port index. */
/**
 * PTZ_PORT_CLIENT_MANAGER_BUS_NAME_FORMAT:
 *
 * The bus name of the port manager's per-port object; %d is the port index.
 */
#define PTZ_PORT_CLIENT_MANAGER_BUS_NAME_FORMAT "com.kestu.PTZ.Port.P%d.Manager"
/**
 * PTZ_PORT_CLIENT_MANAGER_OBJECT_PATH_FORMAT:
 *
 * The object path of the port manager's per-port object; %d is the port index.
 */
#define PTZ_PORT_CLIENT_MANAGER_OBJECT_PATH_FORMAT "/com/kestu/PTZ/Port/P%d/Manager"
/**
 * PTZ_PORT_CLIENT_MANAGER_INTERFACE:
 *
 * The interface of the port manager's per-port object.
 */
#define PTZ_PORT_CLIENT_MANAGER_INTERFACE "com.kestu.PTZ.Port.Manager"
/**
 * PTZ_PORT_CLIENT_MANAGER_PROP_PTZ_SERVER_ENABLED:
 *
 * The boolean property that config sets on the per-port object.
 */
#define PTZ_PORT_CLIENT_MANAGER_PROP_PTZ_SERVER_ENABLED "PtzServerEnabled"

/* Default and largest retry count for the reads of a lock response. */
/**
 * PTZ_PORT_CLIENT_DEFAULT_READ_RETRIES:
 *
 * The retries of the reads of a lock response of a new client.
 */
#define PTZ_PORT_CLIENT_DEFAULT_READ_RETRIES 30
/**
 * PTZ_PORT_CLIENT_MAX_READ_RETRIES:
 *
 * The largest retry count ptz_port_client_set_read_retries() takes.
 */
#define PTZ_PORT_CLIENT_MAX_READ_RETRIES 99999

typedef struct _PTZPortClient PTZPortClient;
typedef struct _PTZPortClientClass PTZPortClientClass;

/**
 * PTZPortClient:
 * @port_index: the port manager's index; negative: none
 * @port_config: borrowed from the last config; %NULL after close
 * @connection: the system bus, one reference owned
 * @proxy: on the per-port object, one reference owned
 * @proxy_ready: non-zero while @proxy holds a proxy of proxy_new
 * @pending_length: unread payload bytes of the message in progress
 * @read_retries: retries for the reads of a lock response
 *
 * A port reached through the port manager daemon. Hosts share this layout.
 */
struct _PTZPortClient {
  /*< private >*/
  PTZPort parent_instance;
  /*< public >*/

  gint32 port_index;           /* the port manager's index; negative: none */
  PTZPortConfig *port_config;  /* borrowed from the last config; null after close */
  GDBusConnection *connection; /* the system bus, one reference owned */
  GDBusProxy *proxy;           /* on the per-port object, one reference owned */
  gint32 proxy_ready;          /* non-zero while proxy holds a proxy of proxy_new */
  guint32 pending_length;      /* unread payload bytes of the message in progress */
  guint32 read_retries;        /* retries for the reads of a lock response */
};

/**
 * PTZPortClientClass:
 * @parent_class: the parent class
 * @proxy_new: makes the proxy on the per-port object
 * @proxy_call: writes "PtzServerEnabled" through the proxy
 * @init_dbus: gets the system bus
 * @proxy_unref: drops the proxy
 *
 * The D-Bus traffic of the client, replaceable by a derived class.
 */
struct _PTZPortClientClass {
  PTZPortClass parent_class;

  /* All D-Bus traffic of the client goes through these slots, so a derived
   * class may replace it. */

  /* Called by config while no proxy is ready. Makes a proxy synchronously
   * (blocking on the bus) on `connection`, stores it in `proxy` (null on
   * failure) and returns whether one was made; sets error on a failure the
   * bus reported. */
  gboolean (*proxy_new)(PTZPortClient *client, GDBusProxyFlags flags, GDBusInterfaceInfo *info, const gchar *name,
                        const gchar *object_path, const gchar *interface_name, GCancellable *cancellable,
                        GError **error);
  /* Called by config to write "PtzServerEnabled". A synchronous call on
   * `proxy`, blocking up to timeout_msec; returns the reply (owned by the
   * caller) or null with error set. */
  GVariant *(*proxy_call)(PTZPortClient *client, const gchar *method_name, GVariant *parameters, GDBusCallFlags flags,
                          gint timeout_msec, GCancellable *cancellable, GError **error);
  /* Called once by instance initialisation. Sets `proxy` to null and gets
   * the system bus synchronously into `connection`, which stays null (with a
   * log line) when the bus cannot be reached. */
  void (*init_dbus)(PTZPortClient *client);
  /* Called by close and finalize while a proxy is ready: drops `proxy` and
   * sets it to null. */
  void (*proxy_unref)(PTZPortClient *client);
};

/**
 * ptz_port_client_get_type:
 *
 * Returns: the type of #PTZPortClient
 */
GYRANT_PORTS_API GType ptz_port_client_get_type(void);

/**
 * ptz_port_client_new:
 * @port_index: the port manager's port index
 *
 * A new client for the port manager's port index; no socket is opened.
 *
 * Returns: (transfer full): the client
 */
GYRANT_PORTS_API PTZPortClient *ptz_port_client_new(gint32 port_index);

/**
 * ptz_port_client_set_read_retries:
 * @client: (nullable): a client
 * @retries: the retries for the reads of a lock response
 *
 * Sets the retry count of the reads of a lock response.
 *
 * Returns: %FALSE for a %NULL client or more than
 *   %PTZ_PORT_CLIENT_MAX_READ_RETRIES retries (nothing stored); else %TRUE
 */
GYRANT_PORTS_API gboolean ptz_port_client_set_read_retries(PTZPortClient *client, guint32 retries);

/**
 * ptz_port_client_get_read_retries:
 * @client: (nullable): a client
 * @retries: (out): the retries for the reads of a lock response
 *
 * Reads the retry count of the reads of a lock response.
 *
 * Returns: %FALSE for a %NULL client; else %TRUE
 */
GYRANT_PORTS_API gboolean ptz_port_client_get_read_retries(PTZPortClient *client, guint32 *retries);

/**
 * ptz_port_client_finalize: (skip)
 * @object: the client being finalized
 *
 * The client's finalize, which GObject runs when the last reference goes;
 * hosts drop their reference with g_object_unref() instead.
 */
GYRANT_PORTS_API void ptz_port_client_finalize(GObject *object);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(PTZPortClient, g_object_unref)

GYRANT_END_DECLS

#endif /* PTZ_PORT_CLIENT_H */
