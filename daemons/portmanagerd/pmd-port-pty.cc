#include "pmd-port-pty.h"

#include "gyrant-fd-port.h"
#include "gyrant-owned.h"
#include "gyrant-tty-lock.h"

#include <gyrant-log.h>

#include <gyrant-os-seam.h>
#include <gyrant-ports/ptz-port-protocol.h>

#include <errno.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

struct _PmdPortPty {
  PTZPort parent_instance;
  gchar *device;
};

G_DEFINE_FINAL_TYPE(PmdPortPty, pmd_port_pty, PTZ_TYPE_PORT)

namespace {

// Bytes must pass unchanged in both directions: no echo, no line editing,
// no translation of carriage returns or flow-control characters.
bool make_raw(int fd)
{
  const GyrantOsSeam *seam = gyrant_os_seam();
  struct termios attributes {};
  if (seam->tcgetattr(fd, &attributes) != 0)
    return false;
  cfmakeraw(&attributes);
  attributes.c_cc[VMIN] = 1;
  attributes.c_cc[VTIME] = 0;
  return seam->tcsetattr(fd, TCSANOW, &attributes) == 0;
}

// Failures leave errno set for the caller's single log line.
gint pty_open(PTZPort *base)
{
  PmdPortPty *port = PMD_PORT_PTY(base);
  if (base->fd >= 0)
    return base->fd;
  gyrant::OwnedFd fd(open(port->device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd)
    return -1;
  // One owner per line, as for the library's serial ports.
  g_autofree gchar *why = nullptr;
  if (!gyrant_tty_lock(fd.get(), &why)) {
    // EWOULDBLOCK while another program holds the line, or what else kept
    // the lock from being taken.
    const int lock_errno = errno;
    gyrant_log(LOG_ERR, "%s: %s is in use: %s", "pmd_port_pty_open", port->device, why);
    fd.reset();
    errno = lock_errno;
    return -1;
  }
  if (!make_raw(fd.get())) {
    int saved_errno = errno;
    fd.reset();
    errno = saved_errno;
    return -1;
  }
  fd.release_into(base);
  PTZ_PORT_GET_CLASS(base)->notify_opened(base);
  return base->fd;
}

// A pty is no socket: the daemon's one attempt per write (time-out 0) is a
// plain write, not a send that fails with ENOTSOCK first. The count
// written, 0 when the line has no room now, -1 for a failure.
gint pty_write(PTZPort *base, const guint8 *buffer, guint length, gpointer data, gint timeout_ms)
{
  if (timeout_ms != 0 || base->fd < 0 || buffer == nullptr)
    return gyrant_fd_port_write(base, buffer, length, data, timeout_ms);
  if (length == 0)
    return 0;
  ssize_t written = write(base->fd, buffer, length);
  if (written > 0)
    return static_cast<gint>(written);
  if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    return 0;
  return -1;
}

} // namespace

static void pmd_port_pty_finalize(GObject *object)
{
  PmdPortPty *port = PMD_PORT_PTY(object);
  PTZPort *base = PTZ_PORT(object);
  if (base->fd >= 0)
    close_fd(&base->fd);
  g_free(port->device);
  G_OBJECT_CLASS(pmd_port_pty_parent_class)->finalize(object);
}

static void pmd_port_pty_class_init(PmdPortPtyClass *klass)
{
  G_OBJECT_CLASS(klass)->finalize = pmd_port_pty_finalize;
  auto *port_class = PTZ_PORT_CLASS(klass);
  gyrant_fd_port_class_init(port_class);
  port_class->open = pty_open;
  port_class->write = pty_write;
}

static void pmd_port_pty_init(PmdPortPty *) {}

PTZPort *pmd_port_pty_new(const char *device)
{
  PmdPortPty *port = PMD_PORT_PTY(g_object_new(PMD_TYPE_PORT_PTY, nullptr));
  port->device = g_strdup(device);
  return PTZ_PORT(port);
}

const char *pmd_port_pty_get_device(PmdPortPty *port)
{
  return port->device;
}
