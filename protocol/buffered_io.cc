// Moving whole buffers over non-blocking descriptors within a time limit,
// and the message readers built on top.
//
// The wait is poll() rather than a descriptor set: a port manager serving
// many clients holds descriptors at and above FD_SETSIZE, which a set cannot
// name.

#include <gyrant-ports/ptz-port-protocol.h>

#include "gyrant-log.h"
#include "ptz-port-protocol-private.h"

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

enum class Direction { read, write };

const char *function_name(Direction direction)
{
  return direction == Direction::read ? "buffered_read" : "buffered_write";
}

// A peer that went away must fail the write, not raise SIGPIPE in the host.
// Descriptors that are not sockets (ttys) take a plain write.
gssize write_without_sigpipe(gint fd, const guint8 *buffer, gsize length)
{
  gssize written = send(fd, buffer, length, MSG_NOSIGNAL);
  if (written < 0 && errno == ENOTSOCK)
    written = write(fd, buffer, length);
  return written;
}

// One read or write: the count moved, 0 when the descriptor had nothing to
// give or take right now, -1 for a failure or the end of the stream.
gssize transfer_once(Direction direction, gint fd, guint8 *buffer, gsize length)
{
  const gssize moved =
      direction == Direction::read ? read(fd, buffer, length) : write_without_sigpipe(fd, buffer, length);
  if (moved > 0)
    return moved;
  if (moved == 0)
    return -1;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
    return 0;
  return -1;
}

// Whole milliseconds since start_us, a reading of the protocol's clock.
gint64 elapsed_ms(gint64 start_us)
{
  return (gyrant_protocol::monotonic_us() - start_us) / 1000;
}

gint buffered_transfer(Direction direction, gint fd, guint8 *buffer, gsize length, gint timeout_ms)
{
  if (length == 0)
    return 0;
  if (buffer == nullptr) {
    gyrant_log(LOG_ERR, "%s failed - no buffer", function_name(direction));
    return -1;
  }
  if (fd < 0) {
    gyrant_log(LOG_ERR, "%s failed - invalid fd", function_name(direction));
    return -1;
  }

  if (timeout_ms == 0)
    return static_cast<gint>(transfer_once(direction, fd, buffer, length));
  // poll() would wait for ever on a negative time-out; the wait fails instead.
  if (timeout_ms < 0)
    return -1;

  const gint64 start_us = gyrant_protocol::monotonic_us();
  gint64 remaining_ms = timeout_ms;
  gsize transferred = 0;
  const short wanted = direction == Direction::read ? POLLIN : POLLOUT;

  for (;;) {
    pollfd waited = {fd, wanted, 0};
    bool ready = false;
    const int polled = poll(&waited, 1, static_cast<int>(remaining_ms));
    if (polled < 0) {
      // An interrupted wait still tries the transfer, as a wait that
      // returned would.
      if (errno == EINTR || (direction == Direction::read && errno == EAGAIN))
        ready = true;
      else
        return -1;
    } else if (polled > 0) {
      if (waited.revents & POLLNVAL)
        return -1;
      ready = true;
    }

    if (ready) {
      const gssize moved = transfer_once(direction, fd, buffer + transferred, length - transferred);
      if (moved < 0)
        return -1;
      transferred += static_cast<gsize>(moved);
    }

    remaining_ms = timeout_ms - elapsed_ms(start_us);
    if (remaining_ms <= 0 || transferred == length)
      return static_cast<gint>(transferred);
  }
}

} // namespace

extern "C" gint buffered_read(gint fd, guint8 *buffer, gsize length, gint timeout_ms)
{
  return buffered_transfer(Direction::read, fd, buffer, length, timeout_ms);
}

extern "C" gint buffered_write(gint fd, const guint8 *buffer, gsize length, gint timeout_ms)
{
  // The write direction never stores through the pointer.
  return buffered_transfer(Direction::write, fd, const_cast<guint8 *>(buffer), length, timeout_ms);
}

extern "C" gboolean read_message_header(gint fd, PTZPortMessageHeader *header, gint timeout_ms, guint retries)
{
  auto *bytes = reinterpret_cast<guint8 *>(header);
  for (guint attempt = 0;; attempt++) {
    const gint bytes_read = buffered_read(fd, bytes, PTZ_PORT_MESSAGE_HEADER_SIZE, timeout_ms);
    if (bytes_read == PTZ_PORT_MESSAGE_HEADER_SIZE)
      return TRUE;
    // The bytes already taken cannot be put back: the stream is broken.
    if (bytes_read > 0) {
      gyrant_log(LOG_WARNING, "%s: Failed to read header, fd:%d, bytes_read=%d", "read_message_header", fd, bytes_read);
      return FALSE;
    }
    if (attempt == retries)
      break;
  }
  if (retries != 0)
    gyrant_log(LOG_WARNING, "%s, Timed out when reading header, fd:%d", "read_message_header", fd);
  return FALSE;
}

extern "C" gint read_message_data(gint fd, guint8 *buffer, guint length, gint timeout_ms, guint retries)
{
  if (length == 0)
    return 0;

  guint bytes_read = 0;
  for (guint attempt = 0; bytes_read < length; attempt++) {
    const gint got = buffered_read(fd, buffer + bytes_read, length - bytes_read, timeout_ms);
    if (got > 0)
      bytes_read += static_cast<guint>(got);
    if (attempt == retries)
      break;
  }
  if (bytes_read < length && retries != 0) {
    gyrant_log(LOG_WARNING, "%s, Timed out when reading message data", "read_message_data");
    return -1;
  }
  return static_cast<gint>(bytes_read);
}

extern "C" gint close_fd(gint *fd)
{
  if (fd == nullptr)
    return -1;
  if (*fd < 0)
    return 0;

  const gint result = close(*fd);
  if (result != 0) {
    const int saved_errno = errno;
    gyrant_log(LOG_ERR, "%s fd:%d, failed: %s", "close_fd", *fd, g_strerror(saved_errno));
  }
  *fd = -1;
  return result;
}
