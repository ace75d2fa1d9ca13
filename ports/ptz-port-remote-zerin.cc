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

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

// Hosts share these layouts; they must never move.
static_assert(offsetof(PTZPortRemoteZerin, port_index) == sizeof(PTZPort));
static_assert(sizeof(PTZPortRemoteZerin) == gyrant::after(sizeof(PTZPort), 4, alignof(PTZPort)));
static_assert(sizeof(PTZPortRemoteZerinClass) == sizeof(PTZPortClass));

namespace {

constexpr char kOpenFunction[] = "ptz_port_remote_zerin_open";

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

// The error number that tells a caller why the bus or the service did not
// give a channel: a host that reports the cause of a failed open by errno
// (the port manager does) must not find what the bus left there.
int cause_of(const GError *error)
{
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY))
    return ETIMEDOUT;
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_SIGNATURE))
    return EPROTO;
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
    return ECONNREFUSED;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND))
    return ENOENT;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED))
    return EACCES;
  // The service's own refusal, such as a channel it does not have.
  if (g_dbus_error_is_remote_error(error))
    return ENXIO;
  return EIO;
}

// The text of a failed connect step: the line and its error number.
struct ConnectFailure {
  std::string line;
  int cause;
};

ConnectFailure connect_failure(const GyrantUnixConnectResult &result)
{
  switch (result.step) {
  case GYRANT_UNIX_CONNECT_DONE:
    break;
  case GYRANT_UNIX_CONNECT_SOCKET:
    return {std::string("Failed to create socket (") + g_strerror(result.error) + ")", result.error};
  case GYRANT_UNIX_CONNECT_PATH_TOO_LONG:
    return {"Failed to copy socket path, it was truncated", ENAMETOOLONG};
  case GYRANT_UNIX_CONNECT_CONNECT:
    return {std::string("Failed to connect socket (") + g_strerror(result.error) + ")", result.error};
  case GYRANT_UNIX_CONNECT_GET_FLAGS:
    return {"Failed to get client socket flags.", result.error};
  case GYRANT_UNIX_CONNECT_SET_FLAGS:
    return {"Failed to set client socket to O_NONBLOCK", result.error};
  }
  return {"", EIO};
}

GQuark last_failure_quark()
{
  return g_quark_from_static_string("gyrant-remote-last-failure");
}

// Logs why an open failed, once while the same failure repeats on this port
// (a host that reopens it until it opens would log it at every attempt), and
// gives back its cause. lines are the port's fixed line, then the detail that
// names the channel and the socket.
int fail_open(PTZPortRemoteZerin *port, const std::vector<std::string> &lines, int cause)
{
  std::string text;
  for (const auto &line : lines)
    text += line + "\n";
  const auto *last = static_cast<const gchar *>(g_object_get_qdata(G_OBJECT(port), last_failure_quark()));
  if (g_strcmp0(last, text.c_str()) != 0) {
    for (const auto &line : lines)
      gyrant_log(LOG_ERR, "%s", line.c_str());
    g_object_set_qdata_full(G_OBJECT(port), last_failure_quark(), g_strdup(text.c_str()), g_free);
  }
  return cause;
}

std::string channel_detail(const PTZPortRemoteZerin *port, const char *what)
{
  g_autofree gchar *line = g_strdup_printf("%s: channel %d not opened: %s", kOpenFunction, port->port_index, what);
  return line;
}

// Gets the system bus, asks for the channel and connects to its socket: 0
// with the port's descriptor set, or the error number of the failure. The
// bus connection, the reply and the error are let go before this returns,
// and letting them go may leave its own value in errno (GLib's locks wait
// on futexes that give EAGAIN), so the caller sets errno only afterwards.
int open_channel(PTZPortRemoteZerin *port)
{
  PTZPort *base = PTZ_PORT(port);

  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr)
    return fail_open(
        port, {std::string("Could not connect to the bus ") + error->message, channel_detail(port, "no system bus")},
        cause_of(error));

  // Blocks the caller for as long as the service takes, up to the time-out.
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, PTZ_PORT_REMOTE_ZERIN_BUS_NAME, PTZ_PORT_REMOTE_ZERIN_OBJECT_PATH, PTZ_PORT_REMOTE_ZERIN_INTERFACE,
      PTZ_PORT_REMOTE_ZERIN_METHOD_OPEN_CHANNEL, g_variant_new("(u)", static_cast<guint32>(port->port_index)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, PTZ_PORT_REMOTE_ZERIN_OPEN_TIMEOUT_MS, nullptr, &error);
  const gchar *path = reply != nullptr ? reply_socket_path(reply, &error) : nullptr;
  if (path == nullptr)
    return fail_open(port,
                     {std::string("Failed to open channel (") + error->message + ")",
                      channel_detail(port, "the service gave no socket path")},
                     cause_of(error));

  GyrantUnixConnectResult result = {GYRANT_UNIX_CONNECT_DONE, 0};
  const int fd = gyrant_unix_connect(path, GYRANT_UNIX_CONNECT_NONBLOCK_AFTER, &result);
  if (fd < 0) {
    const ConnectFailure failure = connect_failure(result);
    g_autofree gchar *socket = g_strdup_printf("socket %s", path);
    return fail_open(port, {failure.line, channel_detail(port, socket)}, failure.cause);
  }
  base->fd = fd;
  g_object_set_qdata(G_OBJECT(port), last_failure_quark(), nullptr);
  return 0;
}

// No connection is kept between opens: each open gets the system bus, asks
// for the channel and lets the connection go again.
gint ptz_port_remote_zerin_open(PTZPort *base)
{
  if (base == nullptr) {
    gyrant_log(LOG_ERR, "Port not set! Null pointer.");
    errno = EINVAL;
    return -1;
  }
  if (base->fd >= 0)
    return 0;
  auto *port = PTZ_PORT_REMOTE_ZERIN(base);
  const int cause = port->port_index < 0 ? fail_open(port, {"Channel not set for port!"}, EINVAL) : open_channel(port);
  if (cause == 0)
    return 0;
  errno = cause;
  return -1;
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
