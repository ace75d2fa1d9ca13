// PTZPortRemoteZerin: a remote camera's PTZ channel, opened through the
// remote camera-control service on the system bus and carried over the Unix
// stream socket that the service names.

#include <gyrant-ports/ptz-port-remote-zerin.h>

#include <gyrant-log.h>
#include <gyrant-ports/ptz-port-protocol.h>

#include "gyrant-fd-port.h"
#include "gyrant-layout.h"
#include "gyrant-unix-socket.h"

#include <gio/gio.h>

#include <cstddef>

// Hosts share these layouts; they must never move.
static_assert(offsetof(PTZPortRemoteZerin, port_index) == sizeof(PTZPort));
static_assert(sizeof(PTZPortRemoteZerin) == gyrant::after(sizeof(PTZPort), 4, alignof(PTZPort)));
static_assert(sizeof(PTZPortRemoteZerinClass) == sizeof(PTZPortClass));

namespace {

// The socket path out of the reply. The reply is the service's: its type is
// checked before it is read, and a wrong one fails the open like an error.
const gchar *reply_socket_path(GVariant *reply, GError **error)
{
  if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(s)"))) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_SIGNATURE,
                "Method \"%s\" returned type \"%s\", but expected \"(s)\"", PTZ_PORT_REMOTE_ZERIN_METHOD_OPEN_CHANNEL,
                g_variant_get_type_string(reply));
    return nullptr;
  }
  const gchar *path = nullptr;
  g_variant_get(reply, "(&s)", &path);
  return path;
}

void log_connect_failure(const GyrantUnixConnectResult &result)
{
  switch (result.step) {
  case GYRANT_UNIX_CONNECT_DONE:
    break;
  case GYRANT_UNIX_CONNECT_SOCKET:
    gyrant_log(LOG_ERR, "Failed to create socket (%s)", g_strerror(result.error));
    break;
  case GYRANT_UNIX_CONNECT_PATH_TOO_LONG:
    gyrant_log(LOG_ERR, "Failed to copy socket path, it was truncated");
    break;
  case GYRANT_UNIX_CONNECT_CONNECT:
    gyrant_log(LOG_ERR, "Failed to connect socket (%s)", g_strerror(result.error));
    break;
  case GYRANT_UNIX_CONNECT_GET_FLAGS:
    gyrant_log(LOG_ERR, "Failed to get client socket flags.");
    break;
  case GYRANT_UNIX_CONNECT_SET_FLAGS:
    gyrant_log(LOG_ERR, "Failed to set client socket to O_NONBLOCK");
    break;
  }
}

// No connection is kept between opens: each open gets the system bus, asks
// for the channel and lets the connection go again.
gint ptz_port_remote_zerin_open(PTZPort *base)
{
  if (base == nullptr) {
    gyrant_log(LOG_ERR, "Port not set! Null pointer.");
    return -1;
  }
  if (base->fd >= 0)
    return 0;
  auto *port = PTZ_PORT_REMOTE_ZERIN(base);
  if (port->port_index < 0) {
    gyrant_log(LOG_ERR, "Channel not set for port!");
    return -1;
  }

  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) {
    gyrant_log(LOG_ERR, "Could not connect to the bus %s", error->message);
    return -1;
  }

  // Blocks the caller for as long as the service takes, up to the time-out.
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, PTZ_PORT_REMOTE_ZERIN_BUS_NAME, PTZ_PORT_REMOTE_ZERIN_OBJECT_PATH, PTZ_PORT_REMOTE_ZERIN_INTERFACE,
      PTZ_PORT_REMOTE_ZERIN_METHOD_OPEN_CHANNEL, g_variant_new("(u)", static_cast<guint32>(port->port_index)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, PTZ_PORT_REMOTE_ZERIN_OPEN_TIMEOUT_MS, nullptr, &error);
  const gchar *path = reply != nullptr ? reply_socket_path(reply, &error) : nullptr;
  if (path == nullptr) {
    gyrant_log(LOG_ERR, "Failed to open channel (%s)", error->message);
    return -1;
  }

  GyrantUnixConnectResult result = {GYRANT_UNIX_CONNECT_DONE, 0};
  const int fd = gyrant_unix_connect(path, GYRANT_UNIX_CONNECT_NONBLOCK_AFTER, &result);
  if (fd < 0) {
    log_connect_failure(result);
    return -1;
  }
  base->fd = fd;
  return 0;
}

gint ptz_port_remote_zerin_close(PTZPort *base)
{
  if (base == nullptr || base->fd < 0)
    return 0;
  close_fd(&base->fd);
  return 0;
}

void remote_class_init(gpointer klass, gpointer)
{
  auto *port_class = static_cast<PTZPortClass *>(klass);
  port_class->open = ptz_port_remote_zerin_open;
  port_class->close = ptz_port_remote_zerin_close;
  port_class->read = gyrant_fd_port_read;
  port_class->write = gyrant_fd_port_write;
}

void remote_instance_init(GTypeInstance *instance, gpointer)
{
  reinterpret_cast<PTZPortRemoteZerin *>(instance)->port_index = -1;
}

} // namespace

extern "C" GType ptz_port_remote_zerin_get_type(void)
{
  static gsize type_id = 0;
  if (g_once_init_enter(&type_id)) {
    GType type = g_type_register_static_simple(
        ptz_port_get_type(), g_intern_static_string("PTZPortRemoteZerin"), sizeof(PTZPortRemoteZerinClass),
        remote_class_init, sizeof(PTZPortRemoteZerin), remote_instance_init, static_cast<GTypeFlags>(0));
    g_once_init_leave(&type_id, type);
  }
  return type_id;
}

extern "C" PTZPortRemoteZerin *ptz_port_remote_zerin_new(gint32 channel)
{
  auto *port = static_cast<PTZPortRemoteZerin *>(g_object_new(PTZ_TYPE_PORT_REMOTE_ZERIN, nullptr));
  if (port == nullptr) {
    gyrant_log(LOG_ERR, "Failed to create port instance!");
    return nullptr;
  }
  port->port_index = channel;
  return port;
}
