// The port client: a port whose operations travel to the port manager daemon
// over its per-port Unix stream socket.

#include <gyrant-ports/ptz-common.h>
#include <gyrant-ports/ptz-port-client.h>
#include <gyrant-ports/ptz-port-protocol.h>

#include "gyrant-log.h"
#include "gyrant-sysroot.h"
#include "gyrant-layout.h"
#include "gyrant-unix-socket.h"
#include "ptz-port-protocol-private.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>

using gyrant::align_up;

// Hosts and derived classes share these layouts; they must never move.
static_assert(offsetof(PTZPortClient, port_index) == sizeof(PTZPort));
static_assert(offsetof(PTZPortClient, port_config) ==
              align_up(offsetof(PTZPortClient, port_index) + sizeof(gint32), alignof(void *)));
static_assert(offsetof(PTZPortClient, connection) == offsetof(PTZPortClient, port_config) + sizeof(void *));
static_assert(offsetof(PTZPortClient, proxy) == offsetof(PTZPortClient, connection) + sizeof(void *));
static_assert(offsetof(PTZPortClient, proxy_ready) == offsetof(PTZPortClient, proxy) + sizeof(void *));
static_assert(offsetof(PTZPortClient, pending_length) == offsetof(PTZPortClient, proxy_ready) + sizeof(gint32));
static_assert(offsetof(PTZPortClient, read_retries) == offsetof(PTZPortClient, pending_length) + sizeof(guint32));
static_assert(sizeof(PTZPortClient) ==
              align_up(offsetof(PTZPortClient, read_retries) + sizeof(guint32), alignof(void *)));

static_assert(offsetof(PTZPortClientClass, proxy_new) == sizeof(PTZPortClass));
static_assert(offsetof(PTZPortClientClass, proxy_call) == sizeof(PTZPortClass) + 1 * sizeof(void *));
static_assert(offsetof(PTZPortClientClass, init_dbus) == sizeof(PTZPortClass) + 2 * sizeof(void *));
static_assert(offsetof(PTZPortClientClass, proxy_unref) == sizeof(PTZPortClass) + 3 * sizeof(void *));
static_assert(sizeof(PTZPortClientClass) == sizeof(PTZPortClass) + 4 * sizeof(void *));

namespace {

constexpr size_t kSocketPathBufferSize = 4096;

constexpr guint kConnectResponseRetries = 40;
constexpr guint kLockRequestTimeoutMs = 1000;

constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";

GObjectClass *client_parent_class = nullptr;

// Shared by every client of the process: a run of failed reconnects is
// reported once, and any successful reconnect arms the report again. Atomic
// so that clients driven from different threads do not race on it.
std::atomic<int> client_reconfigure_warning{1};

PTZPortClientClass *client_class(PTZPortClient *client)
{
  return PTZ_PORT_CLIENT_GET_CLASS(client);
}

void set_status(PTZPort *port, guint status)
{
  PTZ_PORT_GET_CLASS(port)->set_port_status(port, status);
}

// ------------------------------------------------------------------------
// D-Bus slots

gboolean client_proxy_new(PTZPortClient *client, GDBusProxyFlags flags, GDBusInterfaceInfo *info, const gchar *name,
                          const gchar *object_path, const gchar *interface_name, GCancellable *cancellable,
                          GError **error)
{
  g_clear_object(&client->proxy);
  // Without a bus there is nobody to tell; config then only keeps the record.
  if (client->connection == nullptr)
    return FALSE;
  // A negative port index gives an object path that D-Bus does not accept.
  if (!g_dbus_is_name(name) || !g_variant_is_object_path(object_path)) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Invalid bus name '%s' or object path '%s'", name,
                object_path);
    return FALSE;
  }
  client->proxy =
      g_dbus_proxy_new_sync(client->connection, flags, info, name, object_path, interface_name, cancellable, error);
  return client->proxy != nullptr;
}

GVariant *client_proxy_call(PTZPortClient *client, const gchar *method_name, GVariant *parameters, GDBusCallFlags flags,
                            gint timeout_msec, GCancellable *cancellable, GError **error)
{
  return g_dbus_proxy_call_sync(client->proxy, method_name, parameters, flags, timeout_msec, cancellable, error);
}

void client_init_dbus(PTZPortClient *client)
{
  client->proxy = nullptr;
  g_autoptr(GError) error = nullptr;
  client->connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (client->connection == nullptr)
    gyrant_log(LOG_ERR, "%s: Could not connect to the bus (%s)", "ptz_port_client_init_dbus",
               error != nullptr ? error->message : "");
}

void client_proxy_unref(PTZPortClient *client)
{
  g_clear_object(&client->proxy);
}

void release_proxy(PTZPortClient *client)
{
  if (client->proxy_ready) {
    client_class(client)->proxy_unref(client);
    client->proxy_ready = 0;
  }
}

// ------------------------------------------------------------------------
// Connecting

gint ptz_port_client_open_unix_socket(gint32 port_index)
{
  g_autofree gchar *socket_prefix = gyrant_sysroot_path(GYRANT_PATH_PORTMANAGER_SOCKET);
  char path[kSocketPathBufferSize];
  int path_length = std::snprintf(path, sizeof path, "%s%d", socket_prefix, port_index);
  if (path_length <= 0 || static_cast<size_t>(path_length) >= sizeof path) {
    gyrant_log(LOG_ERR, "%s: Listen_socket_path too short(truncated).", "ptz_port_client_open_unix_socket");
    return -1;
  }

  // The socket is non-blocking before the connect: a port manager whose
  // backlog is full refuses at once instead of stalling the host.
  GyrantUnixConnectResult connected;
  gint fd = gyrant_unix_connect(path, GYRANT_UNIX_CONNECT_NONBLOCK_BEFORE, &connected);
  switch (connected.step) {
  case GYRANT_UNIX_CONNECT_DONE:
    break;
  case GYRANT_UNIX_CONNECT_SOCKET:
    gyrant_log(LOG_ERR, "%s: Could not open client socket!", "ptz_port_client_open_unix_socket");
    break;
  case GYRANT_UNIX_CONNECT_GET_FLAGS:
    gyrant_log(LOG_ERR, "%s: Failed to get client socket flags.", "ptz_port_client_open_unix_socket");
    break;
  case GYRANT_UNIX_CONNECT_SET_FLAGS:
    gyrant_log(LOG_ERR, "%s: Failed to set client socket to O_NONBLOCK", "ptz_port_client_open_unix_socket");
    break;
  case GYRANT_UNIX_CONNECT_PATH_TOO_LONG:
    gyrant_log(LOG_ERR, "%s: Server_addr.sun_path too short(truncated).", "ptz_port_client_open_unix_socket");
    break;
  case GYRANT_UNIX_CONNECT_CONNECT:
    gyrant_log(LOG_ERR, "%s: errno=%d, %s", "ptz_port_client_open_unix_socket", connected.error,
               g_strerror(connected.error));
    gyrant_log(LOG_ERR, "%s: Unable to connect to port_manager '%s'.", "ptz_port_client_open_unix_socket", path);
    break;
  }
  return fd;
}

// Close and open again through the class, so that overrides apply.
gboolean ptz_port_client_reconnect(PTZPort *port)
{
  auto *client = PTZ_PORT_CLIENT(port);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS(port);
  klass->close(port);
  if (klass->open(port) != -1) {
    client_reconfigure_warning.store(1);
    return TRUE;
  }
  int armed = 1;
  if (client_reconfigure_warning.compare_exchange_strong(armed, 0))
    gyrant_log(LOG_WARNING, "COM Port %d not correctly configured",
               ptz_port_index_portmanager2comport(client->port_index));
  return FALSE;
}

// ------------------------------------------------------------------------
// PTZPortClass operations

gint ptz_port_client_open(PTZPort *port)
{
  auto *client = PTZ_PORT_CLIENT(port);
  gint result_code = MESSAGE_STATUS_FAILED;

  if (client->port_index < 0) {
    gyrant_log(LOG_WARNING, "%s: no COM Port selected", "ptz_port_client_open");
    errno = EINVAL;
  } else {
    // A second open must not leak the connection it replaces.
    if (port->fd >= 0) {
      close_fd(&port->fd);
      client->pending_length = 0;
    }
    port->fd = ptz_port_client_open_unix_socket(client->port_index);
    if (port->fd == -1) {
      gyrant_log(LOG_WARNING, "%s: Failed to open_socket", "ptz_port_client_open");
    } else if (gint sent = send_connect_req(port->fd); sent != 0) {
      result_code = sent;
    } else if (gint configured = send_config_req(port->fd, client->port_config); configured != 0) {
      result_code = configured;
    } else if (gint response = get_connect_resp(port->fd, nullptr, nullptr, kConnectResponseRetries); response != 0) {
      result_code = response;
    } else {
      set_status(port, ptz_port_protocol_message_status_to_port_status(MESSAGE_STATUS_OK));
      return port->fd;
    }
  }

  // The failure's errno outlasts the status slot, which may be a
  // subclass's with calls of its own.
  const int open_errno = errno;
  close_fd(&port->fd);
  set_status(port, ptz_port_protocol_message_status_to_port_status(static_cast<guint>(result_code)));
  errno = open_errno;
  return -1;
}

gint ptz_port_client_close(PTZPort *port)
{
  auto *client = PTZ_PORT_CLIENT(port);
  gint result = 0;

  release_proxy(client);
  if (client->port_index >= 0) {
    result = close_fd(&port->fd);
    client->port_config = nullptr;
  }
  client->pending_length = 0;
  set_status(port, PTZ_PORT_STATUS_CLOSED);
  return result;
}

gint ptz_port_client_read(PTZPort *port, guint8 *buffer, guint length, gpointer, gint timeout_ms)
{
  auto *client = PTZ_PORT_CLIENT(port);
  if (client->port_index < 0) {
    gyrant_log(LOG_WARNING, "read: no COM Port selected");
    return 0;
  }
  if (length == 0)
    return 0;
  // Without a connection nothing can arrive: wait the time out as a read on
  // a silent socket would, instead of spinning on a descriptor the reader
  // refuses, with a log line for every attempt.
  if (port->fd < 0) {
    if (timeout_ms > 0)
      g_usleep(static_cast<gulong>(timeout_ms) * 1000);
    return 0;
  }
  return get_serial_data(port->fd, buffer, length, static_cast<guint>(timeout_ms), &client->pending_length, nullptr);
}

// One serial-data message; a failed send is answered with one reconnect and
// one more send on the new connection.
gint send_with_reconnect(PTZPort *port, const guint8 *data, guint length, gint timeout_ms)
{
  gint sent = send_serial_data(port->fd, data, static_cast<gint>(length), timeout_ms, MESSAGE_TYPE_SERIAL_DATA);
  if (sent == static_cast<gint>(length))
    return sent;
  if (!ptz_port_client_reconnect(port))
    return -1;
  return send_serial_data(port->fd, data, static_cast<gint>(length), timeout_ms, MESSAGE_TYPE_SERIAL_DATA);
}

gint ptz_port_client_write(PTZPort *port, const guint8 *data, guint length, gpointer, gint timeout_ms)
{
  auto *client = PTZ_PORT_CLIENT(port);
  if (client->port_index < 0) {
    gyrant_log(LOG_WARNING, "write: no COM Port selected");
    return 0;
  }
  if (length == 0)
    return 0;
  if (!port->locked)
    return -1;

  // The result is a gint, and a longer buffer than one message can carry
  // goes out as several messages, so the peer never reads a wrapped length.
  length = MIN(length, static_cast<guint>(G_MAXINT));
  guint written = 0;
  while (written < length) {
    guint chunk = MIN(length - written, gyrant_protocol::kMaxPayloadLength);
    if (send_with_reconnect(port, data + written, chunk, timeout_ms) != static_cast<gint>(chunk))
      return -1;
    written += chunk;
  }
  return static_cast<gint>(written);
}

gboolean ptz_port_client_lock(PTZPort *port, guint lock_type, guint8 *data, guint size, guint *received_length)
{
  if (port == nullptr) {
    gyrant_log(LOG_ERR, "%s: Port does not exist", "ptz_port_client_lock");
    return FALSE;
  }
  auto *client = PTZ_PORT_CLIENT(port);

  if (port->locked) {
    if (port->lock_type == lock_type)
      return TRUE;
    gyrant_log(LOG_WARNING, "%s, Locking with different lock types!", "ptz_port_client_lock");
  }

  gboolean requested = send_lock_req(port->fd, lock_type, kLockRequestTimeoutMs) == 0;
  if (!requested && ptz_port_client_reconnect(port))
    requested = send_lock_req(port->fd, lock_type, kLockRequestTimeoutMs) == 0;

  if (requested && get_lock_resp(port->fd, lock_type, data, size, received_length, &client->pending_length,
                                 client->read_retries, nullptr) == 0) {
    port->locked = TRUE;
    port->lock_type = lock_type;
    return TRUE;
  }

  port->locked = FALSE;
  client->pending_length = 0;
  PTZ_PORT_GET_CLASS(port)->unlock(port);
  if (received_length != nullptr)
    *received_length = 0;
  return FALSE;
}

void ptz_port_client_unlock(PTZPort *port)
{
  if (port == nullptr) {
    gyrant_log(LOG_ERR, "%s: Port does not exist", "ptz_port_client_unlock");
    return;
  }
  port->locked = FALSE;
  port->lock_type = LOCK_TYPE_RELEASE;
  // The port manager sends no answer to a release.
  send_lock_req(port->fd, LOCK_TYPE_RELEASE, kLockRequestTimeoutMs);
}

gboolean ptz_port_client_send_gap_time(PTZPort *port, guint gap_time)
{
  return send_gap_time(port->fd, gap_time) == 0;
}

void ptz_port_client_config(PTZPort *base, PTZPortConfig *config)
{
  // GLib prints the expression as written; hosts know the warning by this
  // exact text.
  // clang-format off
  g_return_if_fail(PTZ_IS_PORT (base));
  // clang-format on
  g_return_if_fail(config != NULL);

  auto *client = PTZ_PORT_CLIENT(base);
  PTZPortClientClass *klass = client_class(client);
  g_autofree gchar *bus_name = g_strdup_printf(PTZ_PORT_CLIENT_MANAGER_BUS_NAME_FORMAT, client->port_index);
  g_autofree gchar *object_path = g_strdup_printf(PTZ_PORT_CLIENT_MANAGER_OBJECT_PATH_FORMAT, client->port_index);

  if (!client->proxy_ready) {
    g_autoptr(GError) error = nullptr;
    client->proxy_ready = klass->proxy_new(client, G_DBUS_PROXY_FLAGS_NONE, nullptr, bus_name, object_path,
                                           kPropertiesInterface, nullptr, &error);
    if (error != nullptr)
      gyrant_log(LOG_ERR, "%s: No connection to the proxy (%s)", "ptz_port_client_config", error->message);
    if (!client->proxy_ready) {
      client->port_config = config;
      return;
    }
  }

  g_autoptr(GError) error = nullptr;
  GVariant *parameters = g_variant_new("(ssv)", PTZ_PORT_CLIENT_MANAGER_INTERFACE,
                                       PTZ_PORT_CLIENT_MANAGER_PROP_PTZ_SERVER_ENABLED, g_variant_new_boolean(TRUE));
  g_autoptr(GVariant) reply = klass->proxy_call(client, "Set", parameters, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr && error != nullptr)
    gyrant_log(LOG_ERR, "%s: Failed to enable PTZServer (%s)", "ptz_port_client_config", error->message);

  client->port_config = config;
}

// ------------------------------------------------------------------------
// Type

void client_class_init(gpointer klass, gpointer)
{
  auto *object_class = G_OBJECT_CLASS(klass);
  auto *port_class = static_cast<PTZPortClass *>(klass);
  auto *client_class = static_cast<PTZPortClientClass *>(klass);

  client_parent_class = static_cast<GObjectClass *>(g_type_class_peek_parent(klass));
  object_class->finalize = ptz_port_client_finalize;

  port_class->open = ptz_port_client_open;
  port_class->close = ptz_port_client_close;
  port_class->read = ptz_port_client_read;
  port_class->write = ptz_port_client_write;
  port_class->lock = ptz_port_client_lock;
  port_class->unlock = ptz_port_client_unlock;
  port_class->send_gap_time = ptz_port_client_send_gap_time;
  port_class->config = ptz_port_client_config;

  client_class->proxy_new = client_proxy_new;
  client_class->proxy_call = client_proxy_call;
  client_class->init_dbus = client_init_dbus;
  client_class->proxy_unref = client_proxy_unref;
}

// g_class is the class of the type being made, so a derived class's
// init_dbus applies here too.
void client_instance_init(GTypeInstance *instance, gpointer g_class)
{
  auto *client = reinterpret_cast<PTZPortClient *>(instance);
  client->port_config = nullptr;
  client->connection = nullptr;
  client->proxy_ready = 0;
  client->read_retries = PTZ_PORT_CLIENT_DEFAULT_READ_RETRIES;
  static_cast<PTZPortClientClass *>(g_class)->init_dbus(client);
}

} // namespace

extern "C" GType ptz_port_client_get_type(void)
{
  static gsize type_id = 0;
  if (g_once_init_enter(&type_id)) {
    GType type = g_type_register_static_simple(ptz_port_get_type(), g_intern_static_string("PTZPortClient"),
                                               sizeof(PTZPortClientClass), client_class_init, sizeof(PTZPortClient),
                                               client_instance_init, static_cast<GTypeFlags>(0));
    g_once_init_leave(&type_id, type);
  }
  return type_id;
}

extern "C" PTZPortClient *ptz_port_client_new(gint32 port_index)
{
  auto *client = PTZ_PORT_CLIENT(g_object_new(PTZ_TYPE_PORT_CLIENT, nullptr));
  client->port_index = port_index;
  client->pending_length = 0;
  return client;
}

extern "C" gboolean ptz_port_client_set_read_retries(PTZPortClient *client, guint32 retries)
{
  if (client == nullptr || retries > PTZ_PORT_CLIENT_MAX_READ_RETRIES)
    return FALSE;
  client->read_retries = retries;
  return TRUE;
}

extern "C" gboolean ptz_port_client_get_read_retries(PTZPortClient *client, guint32 *retries)
{
  if (client == nullptr || retries == nullptr)
    return FALSE;
  *retries = client->read_retries;
  return TRUE;
}

extern "C" void ptz_port_client_finalize(GObject *object)
{
  auto *client = PTZ_PORT_CLIENT(object);
  release_proxy(client);
  // A client dropped while connected must not keep its socket, and with it
  // a lock on the physical port, for the rest of the process's life.
  close_fd(&client->parent_instance.fd);
  g_clear_object(&client->connection);
  client_parent_class->finalize(object);
}
