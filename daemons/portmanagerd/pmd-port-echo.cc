#include "pmd-port-echo.h"

#include "gyrant-fd-port.h"
#include "pmd-watch.h"

#include <gyrant-ports/ptz-port-protocol.h>

#include <glib-unix.h>

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// What the far end holds between reading and writing back. While it is not
// all written back the far end reads nothing more, so the echo is bounded
// and the daemon's own writes wait for room as they would on a slow device.
constexpr gsize kEchoBufferSize = 4096;

} // namespace

struct _PmdPortEcho {
  PTZPort parent_instance;
  gint far_fd;
  PmdWatchId far_source; // none after the instance is zeroed
  GIOCondition far_condition;
  guint8 pending[kEchoBufferSize];
  gsize pending_length;
  gsize pending_sent;
};

G_DEFINE_FINAL_TYPE(PmdPortEcho, pmd_port_echo, PTZ_TYPE_PORT)

namespace {

gboolean on_far_io(gint fd, GIOCondition condition, gpointer user_data);

void watch_far(PmdPortEcho *port, GIOCondition wanted)
{
  if (port->far_source != PmdWatchId::none && wanted == port->far_condition)
    return;
  port->far_condition = wanted;
  pmd_watch_update(&port->far_source, port->far_fd, wanted, on_far_io, port);
}

void stop_far(PmdPortEcho *port)
{
  pmd_watch_clear(&port->far_source);
  port->far_condition = static_cast<GIOCondition>(0);
  close_fd(&port->far_fd);
  port->pending_length = 0;
  port->pending_sent = 0;
}

// Writes back what is pending, then reads more, until the socket would block
// or a read that left room in the buffer is written back: that read took all
// there was, and the level-triggered watch comes back for more. FALSE when
// the port's end has gone away: the far end then closes too, and the port's
// descriptor sees the hang-up.
gboolean pump_far(PmdPortEcho *port)
{
  bool took_all = false;
  for (;;) {
    if (port->pending_sent < port->pending_length) {
      ssize_t sent = send(port->far_fd, port->pending + port->pending_sent, port->pending_length - port->pending_sent,
                          MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent > 0) {
        port->pending_sent += static_cast<gsize>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR)
        continue;
      return sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    port->pending_length = 0;
    port->pending_sent = 0;
    if (took_all)
      return TRUE;
    ssize_t received = recv(port->far_fd, port->pending, sizeof(port->pending), MSG_DONTWAIT);
    if (received > 0) {
      port->pending_length = static_cast<gsize>(received);
      took_all = port->pending_length < sizeof(port->pending);
      continue;
    }
    if (received < 0 && errno == EINTR)
      continue;
    return received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

gboolean on_far_io(gint, GIOCondition, gpointer user_data)
{
  auto *port = PMD_PORT_ECHO(user_data);
  if (!pump_far(port)) {
    stop_far(port);
    return G_SOURCE_REMOVE;
  }
  watch_far(port, port->pending_sent < port->pending_length ? G_IO_OUT : G_IO_IN);
  return G_SOURCE_CONTINUE;
}

gint echo_open(PTZPort *base)
{
  PmdPortEcho *port = PMD_PORT_ECHO(base);
  if (base->fd >= 0)
    return base->fd;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0)
    return -1;
  base->fd = ends[0];
  port->far_fd = ends[1];
  watch_far(port, G_IO_IN);
  PTZ_PORT_GET_CLASS(base)->notify_opened(base);
  return base->fd;
}

gint echo_close(PTZPort *base)
{
  stop_far(PMD_PORT_ECHO(base));
  return gyrant_fd_port_close(base);
}

} // namespace

static void pmd_port_echo_finalize(GObject *object)
{
  PTZPort *base = PTZ_PORT(object);
  stop_far(PMD_PORT_ECHO(object));
  close_fd(&base->fd);
  G_OBJECT_CLASS(pmd_port_echo_parent_class)->finalize(object);
}

static void pmd_port_echo_class_init(PmdPortEchoClass *klass)
{
  G_OBJECT_CLASS(klass)->finalize = pmd_port_echo_finalize;
  auto *port_class = PTZ_PORT_CLASS(klass);
  gyrant_fd_port_class_init(port_class);
  port_class->open = echo_open;
  port_class->close = echo_close;
}

static void pmd_port_echo_init(PmdPortEcho *port)
{
  port->far_fd = -1;
}

PTZPort *pmd_port_echo_new(void)
{
  return PTZ_PORT(g_object_new(PMD_TYPE_PORT_ECHO, nullptr));
}
