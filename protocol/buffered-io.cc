// Moving whole buffers over non-blocking descriptors within a time limit,
// and the message readers built on top.
//
// A timed transfer tries first and waits only when the descriptor would
// block: a message whose bytes are already there (or whose room is) costs
// one system call, not a wait and a call. The wait is poll() rather than a
// descriptor set: a port manager serving many clients holds descriptors at
// and above FD_SETSIZE, which a set cannot name.

#include <gyrant-ports/ptz-port-protocol.h>

#include "gyrant-log.h"
#include "gyrant-owned-fd.h"
#include "ptz-port-framing.h"
#include "ptz-port-protocol-private.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

std::atomic<gyrant_protocol::ClockSource> clock_source{nullptr};

enum class Direction { read, write };

constexpr int kMaxSegments = 4;

const char *function_name(Direction direction)
{
  return direction == Direction::read ? "buffered_read" : "buffered_write";
}

// The bytes still to move: the caller's segments with the first done bytes
// cut off, a segment that starts where the one before it ends joined to it
// (one segment takes the cheaper send/recv, not sendmsg/recvmsg). Gives the
// number of segments in out.
int remaining_segments(const iovec *segments, int count, gsize done, iovec *out)
{
  int used = 0;
  for (int i = 0; i < count; i++) {
    if (done >= segments[i].iov_len) {
      done -= segments[i].iov_len;
      continue;
    }
    auto *base = static_cast<guint8 *>(segments[i].iov_base) + done;
    const gsize length = segments[i].iov_len - done;
    done = 0;
    if (used > 0 && static_cast<guint8 *>(out[used - 1].iov_base) + out[used - 1].iov_len == base) {
      out[used - 1].iov_len += length;
      continue;
    }
    out[used].iov_base = base;
    out[used].iov_len = length;
    used++;
  }
  return used;
}

// One write of the segments. A peer that went away must fail the write, not
// raise SIGPIPE in the host; descriptors that are not sockets (ttys) take a
// plain write, and *not_socket remembers that for the calls after.
gssize write_segments(gint fd, const iovec *segments, int count, int flags, bool *not_socket)
{
  gssize written = -1;
  if (!*not_socket) {
    if (count == 1) {
      written = send(fd, segments[0].iov_base, segments[0].iov_len, MSG_NOSIGNAL | flags);
    } else {
      msghdr message = {};
      message.msg_iov = const_cast<iovec *>(segments);
      message.msg_iovlen = static_cast<size_t>(count);
      written = sendmsg(fd, &message, MSG_NOSIGNAL | flags);
    }
    if (written >= 0 || errno != ENOTSOCK)
      return written;
    *not_socket = true;
    // A try must not block: without MSG_DONTWAIT for it, the descriptor
    // waits first like any other.
    if (flags != 0) {
      errno = EAGAIN;
      return -1;
    }
  }
  return count == 1 ? write(fd, segments[0].iov_base, segments[0].iov_len) : writev(fd, segments, count);
}

// One read into the segments; as write_segments, a try (flags
// MSG_DONTWAIT) on a descriptor that is not a socket does not read.
gssize read_segments(gint fd, const iovec *segments, int count, int flags, bool *not_socket)
{
  if (flags == 0 || *not_socket)
    return count == 1 ? read(fd, segments[0].iov_base, segments[0].iov_len) : readv(fd, segments, count);
  gssize got;
  if (count == 1) {
    got = recv(fd, segments[0].iov_base, segments[0].iov_len, flags);
  } else {
    msghdr message = {};
    message.msg_iov = const_cast<iovec *>(segments);
    message.msg_iovlen = static_cast<size_t>(count);
    got = recvmsg(fd, &message, flags);
  }
  if (got < 0 && errno == ENOTSOCK) {
    *not_socket = true;
    errno = EAGAIN;
  }
  return got;
}

// One read or write: the count moved, 0 when the descriptor had nothing to
// give or take right now, -1 for a failure or the end of the stream. flags
// is MSG_DONTWAIT for the try before the first wait: it cannot block even
// on a socket left in blocking mode, and it does not touch a descriptor
// that is no socket (that one waits first, as before).
gssize transfer_once(Direction direction, gint fd, const iovec *segments, int count, gsize done, int flags,
                     bool *not_socket)
{
  iovec rest[kMaxSegments];
  const int rest_count = remaining_segments(segments, count, done, rest);
  const gssize moved = direction == Direction::read ? read_segments(fd, rest, rest_count, flags, not_socket)
                                                    : write_segments(fd, rest, rest_count, flags, not_socket);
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

// The end of the segment that holds byte done, counted from the start: a
// transfer that reaches it has finished that segment.
gsize segment_end(const iovec *segments, int count, gsize done)
{
  gsize end = 0;
  for (int i = 0; i < count; i++) {
    end += segments[i].iov_len;
    if (done < end)
      return end;
  }
  return end;
}

// The transfer of all the bytes of the segments within the time-out. With
// per_segment, each segment after the first starts its own time-out, as
// separate calls would. A read with needed below the whole length is done
// once it has that many bytes: the rest is room for what is already there.
// A caller that has not read the clock yet gives its unstarted start: the
// transfer's time-out then starts at the same moment as the caller's. With
// tried, the caller's own try on the socket found nothing to move just now:
// a timed transfer waits at once.
gint buffered_transfer(Direction direction, gint fd, const iovec *segments, int count, gint timeout_ms,
                       bool per_segment, gsize needed = G_MAXSIZE, gyrant_protocol::LazyStart *callers_start = nullptr,
                       bool tried = false)
{
  gsize length = 0;
  for (int i = 0; i < count; i++)
    length += segments[i].iov_len;
  const gsize total = length;
  length = MIN(length, needed);
  if (length == 0)
    return 0;
  for (int i = 0; i < count; i++) {
    if (segments[i].iov_len != 0 && segments[i].iov_base == nullptr) {
      gyrant_log(LOG_ERR, "%s failed - no buffer", function_name(direction));
      return -1;
    }
  }
  if (fd < 0) {
    gyrant_log(LOG_ERR, "%s failed - invalid fd", function_name(direction));
    return -1;
  }

  bool not_socket = false;
  gsize transferred = 0;
  if (timeout_ms == 0) {
    // One attempt (per segment, when each has its own time-out): a segment
    // reached exactly has not had its attempt yet.
    for (;;) {
      const gsize end = segment_end(segments, count, transferred);
      const gssize moved = transfer_once(direction, fd, segments, count, transferred, 0, &not_socket);
      if (moved < 0)
        return -1;
      transferred += static_cast<gsize>(moved);
      if (!per_segment || transferred != end || transferred >= length)
        return static_cast<gint>(transferred);
    }
  }
  // poll() would wait for ever on a negative time-out; the wait fails instead.
  if (timeout_ms < 0)
    return -1;

  // The first pass tries the transfer as if a wait had said ready at once.
  // Only a try that leaves bytes to move needs the clock: it starts there,
  // a system call later than a wait would have started it.
  gsize end = segment_end(segments, count, transferred);
  gssize moved = tried ? 0 : transfer_once(direction, fd, segments, count, transferred, MSG_DONTWAIT, &not_socket);
  if (moved < 0)
    return -1;
  transferred = static_cast<gsize>(moved);
  if (transferred >= length)
    return static_cast<gint>(transferred);

  gint64 start_us = callers_start != nullptr ? callers_start->us() : gyrant_protocol::monotonic_us();
  gint64 remaining_ms = timeout_ms;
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
      end = segment_end(segments, count, transferred);
      moved = transfer_once(direction, fd, segments, count, transferred, 0, &not_socket);
      if (moved < 0)
        return -1;
      transferred += static_cast<gsize>(moved);
      // The next segment's own time-out starts once this one is out.
      if (per_segment && transferred >= end && transferred < total)
        start_us = gyrant_protocol::monotonic_us();
    }

    remaining_ms = timeout_ms - elapsed_ms(start_us);
    if (remaining_ms <= 0 || transferred >= length)
      return static_cast<gint>(transferred);
  }
}

} // namespace

gint64 gyrant_protocol::monotonic_us()
{
  const ClockSource source = clock_source.load(std::memory_order_acquire);
  return source != nullptr ? source() : g_get_monotonic_time();
}

void gyrant_protocol::set_clock_source(ClockSource source)
{
  clock_source.store(source, std::memory_order_release);
}

gint gyrant_protocol::buffered_write_segments(gint fd, const iovec *segments, int count, gint timeout_ms,
                                              bool per_segment_timeout)
{
  g_return_val_if_fail(count > 0 && count <= kMaxSegments, -1);
  return buffered_transfer(Direction::write, fd, segments, count, timeout_ms, per_segment_timeout);
}

gint gyrant_protocol::buffered_read_ahead(gint fd, guint8 *buffer, gsize needed, guint8 *ahead, gsize room,
                                          gint timeout_ms, LazyStart *callers_start, bool tried)
{
  // A small room is read in one piece on the stack and handed out from
  // there: one recv and a short copy cost less than a recvmsg into both.
  guint8 joined[kHeaderSize + kGatherLimit];
  if (room != 0 && buffer != nullptr && ahead != nullptr && needed + room <= sizeof(joined)) {
    const iovec segments[] = {{joined, needed}, {joined + needed, room}};
    const gint got =
        buffered_transfer(Direction::read, fd, segments, 2, timeout_ms, false, needed, callers_start, tried);
    if (got > 0) {
      const gsize count = static_cast<gsize>(got);
      std::memcpy(buffer, joined, MIN(count, needed));
      if (count > needed)
        std::memcpy(ahead, joined + needed, count - needed);
    }
    return got;
  }
  const iovec segments[] = {{buffer, needed}, {ahead, room}};
  return buffered_transfer(Direction::read, fd, segments, room != 0 ? 2 : 1, timeout_ms, false, needed, callers_start,
                           tried);
}

extern "C" gint buffered_read(gint fd, guint8 *buffer, gsize length, gint timeout_ms)
{
  const iovec segment = {buffer, length};
  return buffered_transfer(Direction::read, fd, &segment, 1, timeout_ms, false);
}

extern "C" gint buffered_write(gint fd, const guint8 *buffer, gsize length, gint timeout_ms)
{
  // The write direction never stores through the pointer.
  const iovec segment = {const_cast<guint8 *>(buffer), length};
  return buffered_transfer(Direction::write, fd, &segment, 1, timeout_ms, false);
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
  return gyrant_close_fd(fd);
}
