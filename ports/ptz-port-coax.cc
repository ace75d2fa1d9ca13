// PTZPortCoax: the coax PTZ control channel, reached through the encoder
// daemon's Unix stream socket, and its port mode published on D-Bus.

#include <gyrant-ports/ptz-port-coax.h>

#include <gyrant-log.h>
#include <gyrant-sysroot.h>

#include "gyrant-layout.h"
#include "gyrant-property-values.h"
#include "gyrant-unix-socket.h"
#include "ptz-port-protocol-private.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

using gyrant::after;
using gyrant::kPointer;

// Hosts share these layouts; they must never move.
static_assert(sizeof(gint32) == 4);
static_assert(offsetof(PTZPortCoax, port_index) == sizeof(PTZPort));
static_assert(offsetof(PTZPortCoax, device) == after(offsetof(PTZPortCoax, port_index), 4, kPointer));
static_assert(offsetof(PTZPortCoax, port_mode) == after(offsetof(PTZPortCoax, device), kPointer, 4));
static_assert(offsetof(PTZPortCoax, dbus_server) == after(offsetof(PTZPortCoax, port_mode), 4, kPointer));
static_assert(sizeof(PTZPortCoax) == offsetof(PTZPortCoax, dbus_server) + kPointer);
static_assert(sizeof(PTZPortCoaxClass) == sizeof(PTZPortClass));

namespace {

enum {
  PROP_ID_0,
  PROP_ID_DEVICE,
  PROP_ID_PORT_MODE,
};

constexpr const char *kIntrospection = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                                       "<node>"
                                       "  <interface name=\"com.kestu.PTZ.Port.Coax\">"
                                       "    <property name=\"PortMode\" type=\"s\" access=\"write\"/>"
                                       "  </interface>"
                                       "</node>";

constexpr const char *kDefaultPortModeName = "coaxctrl";

GObjectClass *coax_parent_class = nullptr;

const char *printable(const gchar *text)
{
  return text != nullptr ? text : "(null)";
}

// ------------------------------------------------------------------------
// Port mode names

const gchar *port_mode_name(gint port_mode)
{
  g_autoptr(GEnumClass) enum_class = static_cast<GEnumClass *>(g_type_class_ref(ptz_port_coax_mode_get_type()));
  const GEnumValue *entry = g_enum_get_value(enum_class, port_mode);
  return entry != nullptr ? entry->value_name : nullptr;
}

// FALSE, with *port_mode untouched, for a name the enumeration lacks.
gboolean port_mode_of_name(const gchar *name, gint32 *port_mode)
{
  if (name == nullptr)
    return FALSE;
  g_autoptr(GEnumClass) enum_class = static_cast<GEnumClass *>(g_type_class_ref(ptz_port_coax_mode_get_type()));
  const GEnumValue *entry = g_enum_get_value_by_name(enum_class, name);
  if (entry == nullptr)
    return FALSE;
  *port_mode = entry->value;
  return TRUE;
}

// ------------------------------------------------------------------------
// Operations

gint ptz_port_coax_open(PTZPort *base)
{
  auto *port = PTZ_PORT_COAX(base);
  const char *device = printable(port->device);

  // A host that opens an open port gets a fresh connection; the one it
  // replaces is closed rather than leaked.
  close_fd(&base->fd);

  // Why the open failed, for the caller's errno.
  int cause = EINVAL;
  if (port->port_mode != COAX_PTZ_PORT_MODE_COAXCTRL) {
    gyrant_log(LOG_ERR, "%s: Open called with incorrect port mode.", "ptz_port_coax_open");
  } else {
    GyrantUnixConnectResult result = {GYRANT_UNIX_CONNECT_DONE, 0};
    const int fd = gyrant_unix_connect(port->device, GYRANT_UNIX_CONNECT_NONBLOCK_AFTER, &result);
    switch (result.step) {
    case GYRANT_UNIX_CONNECT_DONE:
      base->fd = fd;
      PTZ_PORT_GET_CLASS(base)->notify_opened(base);
      return base->fd;
    case GYRANT_UNIX_CONNECT_SOCKET:
      gyrant_log(LOG_ERR, "%s: Socket device \"%s\" failed.", "ptz_port_coax_open", device);
      break;
    case GYRANT_UNIX_CONNECT_PATH_TOO_LONG:
      gyrant_log(LOG_ERR, "%s: Socket initialization \"%s\" failed.", "ptz_port_coax_open", device);
      break;
    case GYRANT_UNIX_CONNECT_CONNECT:
      gyrant_log(LOG_ERR, "%s: Connect device \"%s\" failed (error: %d, msg: %s).", "ptz_port_coax_open", device,
                 result.error, g_strerror(result.error));
      break;
    case GYRANT_UNIX_CONNECT_GET_FLAGS:
      gyrant_log(LOG_ERR, "%s: Get file status flags for device \"%s\" failed.", "ptz_port_coax_open", device);
      break;
    case GYRANT_UNIX_CONNECT_SET_FLAGS:
      gyrant_log(LOG_ERR, "%s: Set file status flags for device \"%s\" failed.", "ptz_port_coax_open", device);
      break;
    }
    cause = result.step == GYRANT_UNIX_CONNECT_PATH_TOO_LONG ? ENAMETOOLONG : result.error != 0 ? result.error : EIO;
  }

  // The connect helper has closed its own socket already.
  gyrant_log(LOG_ERR, "%s: No luck trying to open \"%s\"", "ptz_port_coax_open", device);
  errno = cause;
  return -1;
}

// One read that did not move bytes: FALSE when the read failed for good
// (logged here), TRUE when waiting may go on.
gboolean read_may_go_on(gssize count, int error)
{
  if (count == 0) {
    gyrant_log(LOG_WARNING, "%s: reading port returned 0. The port is probably closed.", "ptz_port_coax_read");
    return FALSE;
  }
  if (error == EAGAIN) {
    gyrant_log(LOG_INFO, "%s: No data available. Seems like someone else is reading from the port.",
               "ptz_port_coax_read");
    return TRUE;
  }
  if (error == EINTR)
    return TRUE;
  gyrant_log(LOG_WARNING, "%s: reading port failed, errno=%d", "ptz_port_coax_read", error);
  return FALSE;
}

gint ptz_port_coax_read(PTZPort *base, guint8 *buffer, guint length, gpointer, gint timeout_ms)
{
  if (base->fd < 0) {
    gyrant_log(LOG_WARNING, "%s: The port is not open", "ptz_port_coax_read");
    return -1;
  }
  if (length == 0)
    return 0;

  if (timeout_ms == 0) {
    const gssize count = read(base->fd, buffer, length);
    if (count > 0)
      return static_cast<gint>(count);
    const int error = errno;
    if (count < 0 && (error == EAGAIN || error == EINTR))
      return 0;
    if (count < 0)
      gyrant_log(LOG_WARNING, "%s: reading port failed, errno=%d", "ptz_port_coax_read", error);
    else
      gyrant_log(LOG_WARNING, "%s: reading port returned 0. The port is probably closed.", "ptz_port_coax_read");
    return -1;
  }
  if (timeout_ms < 0)
    return 0;

  // poll() rather than a descriptor set, so that a host with more than
  // FD_SETSIZE descriptors can wait on any of them.
  const gint64 start_us = gyrant_protocol::monotonic_us();
  const auto elapsed_ms = [start_us] { return static_cast<gint>((gyrant_protocol::monotonic_us() - start_us) / 1000); };
  gint remaining_ms = timeout_ms;
  guint total = 0;
  do {
    struct pollfd waited = {base->fd, POLLIN, 0};
    const int polled = poll(&waited, 1, remaining_ms);
    if (polled < 0) {
      const int error = errno;
      if (error != EINTR) {
        gyrant_log(LOG_ERR, "%s: select returned error =%d", "ptz_port_coax_read", error);
        return -1;
      }
      remaining_ms = timeout_ms - elapsed_ms();
      if (remaining_ms < 1 || total >= length)
        break;
      continue;
    }
    if (polled > 0) {
      const gssize count = read(base->fd, buffer + total, length - total);
      if (count > 0)
        total += static_cast<guint>(count);
      else if (!read_may_go_on(count, errno))
        return -1;
    }
    remaining_ms = timeout_ms - elapsed_ms();
  } while (remaining_ms > 0 && total < length);
  return static_cast<gint>(total);
}

// A peer that went away fails the write with EPIPE instead of raising
// SIGPIPE in the host.
gint ptz_port_coax_write(PTZPort *base, const guint8 *buffer, guint length, gpointer, gint)
{
  return static_cast<gint>(send(base->fd, buffer, length, MSG_NOSIGNAL));
}

gint ptz_port_coax_close(PTZPort *base)
{
  // The close slot closes whatever the field holds, -1 included, and logs
  // a failure with its own text: the port's contract, not an owner's.
  const gint result = close(base->fd);
  if (result != 0) {
    const int error = errno;
    gyrant_log(LOG_ERR, "%s: Close(fd=%d) failed: %s", "ptz_port_coax_close", base->fd, g_strerror(error));
  }
  base->fd = -1;
  PTZ_PORT_GET_CLASS(base)->notify_closed(base);
  return result;
}

// A configuration does not touch an open connection: the next open tests
// the mode.
void ptz_port_coax_config(PTZPort *self, PTZPortConfig *config)
{
  g_assert(self != NULL);
  if (config == nullptr || config->type != PTZ_PORT_CONFIG_TYPE_COAX)
    return;
  auto *port = PTZ_PORT_COAX(self);
  if (!port_mode_of_name(config->coax.port_mode, &port->port_mode))
    gyrant_log(LOG_ERR, "%s: Port mode '%s' is not valid", "ptz_port_coax_config", printable(config->coax.port_mode));
}

// ------------------------------------------------------------------------
// Properties

void ptz_port_coax_set_property(GObject *object, guint property_id, const GValue *value, GParamSpec *pspec)
{
  auto *port = PTZ_PORT_COAX(object);
  switch (property_id) {
  case PROP_ID_DEVICE:
    g_free(port->device);
    port->device = g_value_dup_string(value);
    break;
  case PROP_ID_PORT_MODE:
    // A name the enumeration lacks leaves the mode as it was.
    port_mode_of_name(g_value_get_string(value), &port->port_mode);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, property_id, pspec);
    break;
  }
}

void ptz_port_coax_get_property(GObject *object, guint property_id, GValue *value, GParamSpec *pspec)
{
  auto *port = PTZ_PORT_COAX(object);
  switch (property_id) {
  case PROP_ID_DEVICE:
    g_value_set_string(value, port->device);
    break;
  case PROP_ID_PORT_MODE:
    g_value_set_string(value, port_mode_name(port->port_mode));
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, property_id, pspec);
    break;
  }
}

// ------------------------------------------------------------------------
// Class

void coax_class_init(gpointer klass, gpointer)
{
  auto *object_class = G_OBJECT_CLASS(klass);
  auto *port_class = static_cast<PTZPortClass *>(klass);

  coax_parent_class = static_cast<GObjectClass *>(g_type_class_peek_parent(klass));

  object_class->set_property = ptz_port_coax_set_property;
  object_class->get_property = ptz_port_coax_get_property;
  object_class->dispose = ptz_port_coax_dispose;
  object_class->finalize = ptz_port_coax_finalize;

  port_class->open = ptz_port_coax_open;
  port_class->close = ptz_port_coax_close;
  port_class->read = ptz_port_coax_read;
  port_class->write = ptz_port_coax_write;
  port_class->config = ptz_port_coax_config;

  // The names hold underscores, which GLib stores in its canonical form:
  // only nick and blurb can stay static.
  constexpr auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_NICK | G_PARAM_STATIC_BLURB);
  g_object_class_install_property(object_class, PROP_ID_DEVICE,
                                  g_param_spec_string(PTZ_PORT_COAX_PROP_DEVICE, "Device name", "PTZ Port Device name",
                                                      GYRANT_PATH_COAX_SOCKET, flags));
  g_object_class_install_property(object_class, PROP_ID_PORT_MODE,
                                  g_param_spec_string(PTZ_PORT_COAX_PROP_PORT_MODE, "Port mode",
                                                      "Coax PTZ Control Port mode", kDefaultPortModeName, flags));
  // A configuration tool may write the names of the enumeration only.
  gyrant_property_takes_enum_names(g_object_class_find_property(object_class, PTZ_PORT_COAX_PROP_PORT_MODE),
                                   ptz_port_coax_mode_get_type());
}

void coax_instance_init(GTypeInstance *instance, gpointer)
{
  auto *port = reinterpret_cast<PTZPortCoax *>(instance);
  port->port_index = 0;
  port->device = nullptr;
  port->port_mode = COAX_PTZ_PORT_MODE_COAXCTRL;
  port->dbus_server = nullptr;
}

} // namespace

// ------------------------------------------------------------------------
// Types

extern "C" GType ptz_port_coax_get_type(void)
{
  static gsize type_id = 0;
  if (g_once_init_enter(&type_id)) {
    GType type = g_type_register_static_simple(ptz_port_get_type(), g_intern_static_string("PTZPortCoax"),
                                               sizeof(PTZPortCoaxClass), coax_class_init, sizeof(PTZPortCoax),
                                               coax_instance_init, static_cast<GTypeFlags>(0));
    g_once_init_leave(&type_id, type);
  }
  return type_id;
}

// Guarded, so that two threads making their first coax ports at once do not
// both try to register the enumeration.
extern "C" GType ptz_port_coax_mode_get_type(void)
{
  static constexpr GEnumValue kValues[] = {
      {COAX_PTZ_PORT_MODE_COAXCTRL, "coaxctrl", "coaxctrl-nice-name"},
      {0, nullptr, nullptr},
  };
  static gsize type_id = 0;
  if (g_once_init_enter(&type_id)) {
    GType type = g_enum_register_static(g_intern_static_string("CoaxPTZPortMode"), kValues);
    g_once_init_leave(&type_id, type);
  }
  return type_id;
}

extern "C" PTZPortCoax *ptz_port_coax_new(gint32 channel)
{
  g_autofree gchar *device = gyrant_sysroot_path(GYRANT_PATH_COAX_SOCKET);
  g_autofree gchar *dotted_name = g_strdup_printf("Port.CoaxPTZControl.Ch%d", channel);

  auto *port = PTZ_PORT_COAX(g_object_new(PTZ_TYPE_PORT_COAX, PTZ_PORT_COAX_PROP_DEVICE, device,
                                          PTZ_PORT_COAX_PROP_PORT_MODE, kDefaultPortModeName, nullptr));
  port->dbus_server = ptz_port_dbus_server_new(G_OBJECT(port), kIntrospection, dotted_name);
  port->port_index = channel;
  PTZ_PORT(port)->param_group = g_strdup("");
  return port;
}

extern "C" void ptz_port_coax_dispose(GObject *object)
{
  auto *port = PTZ_PORT_COAX(object);
  g_clear_object(&port->dbus_server);
  coax_parent_class->dispose(object);
}

extern "C" void ptz_port_coax_finalize(GObject *object)
{
  auto *port = PTZ_PORT_COAX(object);
  g_clear_pointer(&port->device, g_free);
  coax_parent_class->finalize(object);
}
