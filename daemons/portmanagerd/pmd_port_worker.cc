#include "pmd-port-worker.h"

#include <gyrant-ports/ptz-port-config.h>
#include <gyrant-ports/ptz-port-protocol.h>

#include <glib-unix.h>

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

constexpr gsize kTransferSize = 4096;
// Reads of the inner port before the worker looks at its other end again.
constexpr int kReadsPerRound = 16;
// The lock the worker holds on the inner port while it is open.
constexpr guint kWorkerLockType = 1;

} // namespace

struct _PmdPortWorker {
  PTZPort parent_instance;
  PTZPort *inner;
  PmdPortWatch (*watch)(PTZPort *port);
  gint far_fd; // the worker's end of the socket pair
  std::thread *thread;
  // The error that ended the worker, 0 for a hang-up of the inner port.
  std::atomic<int> *failure;
  // A record for the inner port, waiting for the worker; owned.
  std::mutex *config_mutex;
  PTZPortConfig *pending_config;
  // The record the inner port was last given, kept since it may borrow it.
  PTZPortConfig *inner_config;
};

G_DEFINE_FINAL_TYPE(PmdPortWorker, pmd_port_worker, PTZ_TYPE_PORT)

namespace {

// The one place a record reaches the inner port: the thread that owns the
// inner port at that moment calls it.
void apply_config(PmdPortWorker *port)
{
  PTZPortConfig *record = nullptr;
  {
    std::lock_guard<std::mutex> guard(*port->config_mutex);
    record = port->pending_config;
    port->pending_config = nullptr;
  }
  if (record == nullptr)
    return;
  PTZ_PORT_GET_CLASS(port->inner)->config(port->inner, record);
  ptz_port_config_deallocate(port->inner_config);
  port->inner_config = record;
}

bool send_all(gint fd, const guint8 *bytes, gsize length)
{
  while (length > 0) {
    ssize_t sent = send(fd, bytes, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent <= 0)
      return false;
    bytes += sent;
    length -= static_cast<gsize>(sent);
  }
  return true;
}

// Writes bytes to the inner port; the errno of a failure, or 0.
int write_inner(PmdPortWorker *port, const guint8 *bytes, gsize length)
{
  PTZPortClass *klass = PTZ_PORT_GET_CLASS(port->inner);
  while (length > 0) {
    errno = 0;
    gint count = klass->write(port->inner, bytes, static_cast<guint>(length), nullptr, 0);
    // A kind that passes the write call's result on says "full" as EAGAIN.
    if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return errno != 0 ? errno : EIO;
    if (count <= 0) {
      // The inner port took nothing: wait until it can take more.
      PmdPortWatch watch = port->watch(port->inner);
      struct pollfd out = {watch.fd, POLLOUT, 0};
      if (poll(&out, 1, -1) < 0 && errno != EINTR)
        return errno;
      continue;
    }
    gsize written = MIN(static_cast<gsize>(count), length);
    bytes += written;
    length -= written;
  }
  return 0;
}

enum class ReadResult { Drained, More, Stop };

// Reads the inner port until it has nothing more, at most kReadsPerRound
// times, sending each piece to the daemon's end. More: the inner port may
// still have bytes (an interrupt line that stays high gives no new edge).
// Stop: the worker must end (failure set, or the daemon's end is gone).
ReadResult read_inner(PmdPortWorker *port)
{
  PTZPortClass *klass = PTZ_PORT_GET_CLASS(port->inner);
  for (int round = 0; round < kReadsPerRound; round++) {
    guint8 buffer[kTransferSize];
    errno = 0;
    gint count = klass->read(port->inner, buffer, sizeof(buffer), nullptr, 0);
    if (count < 0) {
      port->failure->store(errno);
      return ReadResult::Stop;
    }
    if (count == 0)
      return ReadResult::Drained;
    if (!send_all(port->far_fd, buffer, static_cast<gsize>(count)))
      return ReadResult::Stop;
  }
  return ReadResult::More;
}

void run_worker(PmdPortWorker *port)
{
  PmdPortWatch watch = port->watch(port->inner);
  struct pollfd fds[2] = {
      {port->far_fd, POLLIN, 0},
      {watch.fd, static_cast<short>(watch.input), 0},
  };
  const nfds_t count = watch.fd >= 0 ? 2 : 1;
  bool more_input = false;
  for (;;) {
    // While the inner port may have more, bytes to write still go first.
    int ready = poll(fds, count, more_input ? 0 : -1);
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      port->failure->store(errno);
      break;
    }
    if (fds[0].revents != 0) {
      guint8 buffer[kTransferSize];
      ssize_t received = recv(port->far_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (received < 0 && (errno == EINTR || errno == EAGAIN))
        continue;
      // The daemon closed its end: the port is being closed.
      if (received <= 0)
        break;
      apply_config(port);
      int error = write_inner(port, buffer, static_cast<gsize>(received));
      if (error != 0) {
        port->failure->store(error);
        break;
      }
    }
    const bool input = count == 2 && (fds[1].revents & watch.input);
    if (input || more_input) {
      ReadResult result = read_inner(port);
      if (result == ReadResult::Stop)
        break;
      more_input = result == ReadResult::More;
    }
    if (count == 2 && (fds[1].revents & (watch.hang_up | POLLNVAL))) {
      port->failure->store(0);
      break;
    }
  }
  // The daemon's end sees the end of the stream; its read fails with the
  // error kept in failure.
  shutdown(port->far_fd, SHUT_RDWR);
}

void stop_worker(PmdPortWorker *port)
{
  if (port->thread == nullptr)
    return;
  // The worker sees the end of the stream, or fails its send, and ends.
  shutdown(port->parent_instance.fd, SHUT_RDWR);
  port->thread->join();
  delete port->thread;
  port->thread = nullptr;
  close_fd(&port->far_fd);
}

gint worker_open(PTZPort *base)
{
  PmdPortWorker *port = PMD_PORT_WORKER(base);
  if (base->fd >= 0)
    return base->fd;
  apply_config(port);
  PTZPortClass *inner_class = PTZ_PORT_GET_CLASS(port->inner);
  if (inner_class->open(port->inner) < 0)
    return -1;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    int error = errno;
    inner_class->close(port->inner);
    errno = error;
    return -1;
  }
  inner_class->lock(port->inner, kWorkerLockType, nullptr, 0, nullptr);
  port->failure->store(0);
  base->fd = ends[0];
  port->far_fd = ends[1];
  // The daemon's end never blocks; the worker's end does.
  g_unix_set_fd_nonblocking(base->fd, TRUE, nullptr);
  port->thread = new std::thread(run_worker, port);
  return base->fd;
}

gint worker_close(PTZPort *base)
{
  PmdPortWorker *port = PMD_PORT_WORKER(base);
  if (base->fd < 0)
    return 0;
  stop_worker(port);
  close_fd(&base->fd);
  PTZPortClass *inner_class = PTZ_PORT_GET_CLASS(port->inner);
  inner_class->unlock(port->inner);
  return inner_class->close(port->inner);
}

gint worker_read(PTZPort *base, guint8 *buffer, guint length, gpointer, gint)
{
  PmdPortWorker *port = PMD_PORT_WORKER(base);
  if (base->fd < 0) {
    errno = EBADF;
    return -1;
  }
  ssize_t received = recv(base->fd, buffer, length, MSG_DONTWAIT);
  if (received > 0)
    return static_cast<gint>(received);
  if (received < 0 && (errno == EAGAIN || errno == EINTR))
    return 0;
  if (received == 0)
    errno = port->failure->load();
  return -1;
}

gint worker_write(PTZPort *base, const guint8 *buffer, guint length, gpointer, gint)
{
  if (base->fd < 0) {
    errno = EBADF;
    return -1;
  }
  ssize_t sent = send(base->fd, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent >= 0)
    return static_cast<gint>(sent);
  return errno == EAGAIN || errno == EINTR ? 0 : -1;
}

// The record goes to the inner port through the worker while it runs, or at
// the next open.
void worker_config(PTZPort *base, PTZPortConfig *config)
{
  PmdPortWorker *port = PMD_PORT_WORKER(base);
  if (config == nullptr)
    return;
  PTZPortConfig *copy = ptz_port_config_copy(config);
  std::lock_guard<std::mutex> guard(*port->config_mutex);
  ptz_port_config_deallocate(port->pending_config);
  port->pending_config = copy;
}

} // namespace

static void pmd_port_worker_finalize(GObject *object)
{
  PmdPortWorker *port = PMD_PORT_WORKER(object);
  worker_close(PTZ_PORT(object));
  g_clear_object(&port->inner);
  ptz_port_config_deallocate(port->pending_config);
  ptz_port_config_deallocate(port->inner_config);
  delete port->config_mutex;
  delete port->failure;
  G_OBJECT_CLASS(pmd_port_worker_parent_class)->finalize(object);
}

static void pmd_port_worker_class_init(PmdPortWorkerClass *klass)
{
  G_OBJECT_CLASS(klass)->finalize = pmd_port_worker_finalize;
  auto *port_class = PTZ_PORT_CLASS(klass);
  port_class->open = worker_open;
  port_class->close = worker_close;
  port_class->read = worker_read;
  port_class->write = worker_write;
  port_class->config = worker_config;
}

static void pmd_port_worker_init(PmdPortWorker *port)
{
  port->far_fd = -1;
  port->failure = new std::atomic<int>(0);
  port->config_mutex = new std::mutex;
}

PTZPort *pmd_port_worker_new(PTZPort *inner, PmdPortWatch (*watch)(PTZPort *port))
{
  auto *port = PMD_PORT_WORKER(g_object_new(PMD_TYPE_PORT_WORKER, nullptr));
  port->inner = inner;
  port->watch = watch;
  return PTZ_PORT(port);
}

PTZPort *pmd_port_worker_get_inner(PmdPortWorker *port)
{
  return port->inner;
}
