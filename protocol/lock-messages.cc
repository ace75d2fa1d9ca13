// The lock handshake and serial data in both directions.
//
// The pending count is the caller's: the number of payload bytes of the
// message in progress still unread in the socket. A reader that stops in the
// middle of a payload leaves the rest counted there, and the next read (data
// or lock response) takes those bytes first.

#include <gyrant-ports/ptz-port-protocol.h>

#include "gyrant-log.h"
#include "ptz-port-protocol-private.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>

namespace {

using gyrant_protocol::check_version;
using gyrant_protocol::clamp_timeout;
using gyrant_protocol::HeaderView;
using gyrant_protocol::kHeaderSize;
using gyrant_protocol::kMaxPayloadLength;
using gyrant_protocol::make_header;
using gyrant_protocol::monotonic_ms;
using gyrant_protocol::view_of;

constexpr gint lock_resp_send_timeout_ms = 5000;
constexpr gint lock_resp_read_timeout_ms = 1000;
// Asynchronous data is held below the capacity, so at most 1023 bytes here.
constexpr guint temporary_buffer_size = 1024;

bool write_header(gint fd, const PTZPortMessageHeader &header, gint timeout_ms)
{
  return buffered_write(fd, reinterpret_cast<const guint8 *>(&header), sizeof(header), timeout_ms) ==
         static_cast<gint>(sizeof(header));
}

} // namespace

// ------------------------------------------------------------------------
// Lock request, client to port manager:
//   00 01 01 02  00 00  00  lt     the requested lock type lt; 3 gives the
//                                  lock back and has no answer
// Lock response, port manager to client:
//   00 01 01 03  00 00  st  lt     the lock type it answers; status 0 grants
// Data messages of type 0 or 4 may come before the response.

extern "C" gint send_lock_req(gint fd, guint lock_type, guint timeout_ms)
{
  if (fd < 0)
    return 1;
  return write_header(fd, make_header(MESSAGE_TYPE_LOCK_REQ, MESSAGE_STATUS_OK, lock_type), clamp_timeout(timeout_ms))
             ? 0
             : 1;
}

extern "C" gboolean send_lock_resp(gint fd, guint lock_type, guint status)
{
  return write_header(fd, make_header(MESSAGE_TYPE_LOCK_RESP, status, lock_type), lock_resp_send_timeout_ms);
}

// Data messages of type 0 or 4 that arrive before the lock response are
// asynchronous data: they go behind the fill of the caller's buffer, or of a
// temporary one that is thrown away. A message is kept only if the fill
// after it stays below the capacity; that holds for the pending bytes of an
// earlier read as well.
extern "C" gint get_lock_resp(gint fd, guint lock_type, guint8 *data, guint data_size, guint *received_length,
                              guint *pending_length, guint retries, gboolean *is_config)
{
  const bool callers_buffer = data != nullptr && received_length != nullptr;
  g_autofree guint8 *temporary = callers_buffer ? nullptr : static_cast<guint8 *>(g_malloc(temporary_buffer_size));
  guint8 *buffer = callers_buffer ? data : temporary;
  // 64 bits, so a fill near the top of guint cannot wrap past the check.
  const guint64 capacity = callers_buffer ? data_size : temporary_buffer_size;
  guint64 fill = callers_buffer ? *received_length : 0;

  auto append = [&](guint length) {
    if (fill + length >= capacity) {
      gyrant_log(LOG_WARNING, "%s: Async buffer full.", "get_lock_resp");
      return false;
    }
    if (read_message_data(fd, buffer + fill, length, lock_resp_read_timeout_ms, retries) != static_cast<gint>(length))
      return false;
    fill += length;
    return true;
  };

  if (*pending_length != 0) {
    if (!append(*pending_length))
      return MESSAGE_STATUS_FAILED;
    *pending_length = 0;
  }

  HeaderView view;
  for (;;) {
    PTZPortMessageHeader header;
    if (!read_message_header(fd, &header, lock_resp_read_timeout_ms, retries))
      return MESSAGE_STATUS_FAILED;
    view = view_of(header);
    if (!check_version(view))
      return MESSAGE_STATUS_FAILED;
    if (view.type == MESSAGE_TYPE_LOCK_RESP)
      break;
    if (view.type != MESSAGE_TYPE_UNDEFINED && view.type != MESSAGE_TYPE_CONFIG_REQ)
      return MESSAGE_STATUS_FAILED;
    if (!append(view.payload_length))
      return MESSAGE_STATUS_FAILED;
    if (is_config != nullptr)
      *is_config = view.type == MESSAGE_TYPE_CONFIG_REQ;
  }

  const guint granted_type = view.lock_type;
  if (granted_type == LOCK_TYPE_UNDEFINED) {
    gyrant_log(LOG_WARNING, "%s: lock type undefined", "get_lock_resp");
    return MESSAGE_STATUS_FAILED;
  }
  if (granted_type != lock_type) {
    gyrant_log(LOG_WARNING, "%s, different lock types, req:%d rsp:%d", "get_lock_resp", static_cast<gint>(lock_type),
               static_cast<gint>(granted_type));
    return MESSAGE_STATUS_FAILED;
  }
  const guint status = view.status;
  if (status != MESSAGE_STATUS_OK) {
    gyrant_log(LOG_WARNING, "%s: failed with message_status: %d", "get_lock_resp", static_cast<gint>(status));
    return static_cast<gint>(status);
  }

  if (callers_buffer)
    *received_length = static_cast<guint>(fill);
  else if (fill > 0)
    gyrant_log(LOG_WARNING, "%s: Throwing away %d bytes of async data", "get_lock_resp", static_cast<gint>(fill));
  return MESSAGE_STATUS_OK;
}

// ------------------------------------------------------------------------
// Serial data, either way:
//   00 01 01 ty  len16  00  00     then len data bytes; the type is the
//                                  sender's (the port client writes 1)

extern "C" gint send_serial_data(gint fd, const guint8 *data, gint length, gint timeout_ms, guint message_type)
{
  // A length the 16-bit field cannot announce would leave the peer reading
  // the tail of the data as further messages.
  if (length < 0 || static_cast<guint>(length) > kMaxPayloadLength) {
    gyrant_log(LOG_ERR, "%s: data length %d does not fit a message", "send_serial_data", length);
    return -1;
  }
  if (length > 0 && data == nullptr) {
    gyrant_log(LOG_ERR, "%s failed - no buffer", "send_serial_data");
    return -1;
  }

  // Header and data in one call where the socket takes them, with the
  // time-out of each as if written one after the other: the data's starts
  // once the header is out. A small payload is copied behind the header, so
  // that the two go out as one piece.
  guint8 message[kHeaderSize + gyrant_protocol::kGatherLimit];
  gyrant_protocol::build_header(message, message_type, static_cast<guint>(length));
  const auto size = static_cast<gsize>(length);
  const guint8 *payload = data;
  if (size != 0 && size <= gyrant_protocol::kGatherLimit) {
    std::memcpy(message + kHeaderSize, data, size);
    payload = message + kHeaderSize;
  }
  iovec parts[] = {{message, kHeaderSize}, {const_cast<guint8 *>(payload), size}};
  int count = length > 0 ? 2 : 1;
  const gsize total = kHeaderSize + size;

  // The usual case: a socket with room takes the whole message in the first
  // try. Whatever else happens (no room, a part taken, not a socket, a
  // failure) goes the whole way, from where the try left off.
  gsize done = 0;
  if (fd >= 0 && timeout_ms > 0) {
    gssize tried;
    if (count == 1 || payload == message + kHeaderSize) {
      tried = send(fd, message, total, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      msghdr header = {};
      header.msg_iov = parts;
      header.msg_iovlen = 2;
      tried = sendmsg(fd, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (tried == static_cast<gssize>(total))
      return length;
    if (tried > 0)
      done = static_cast<gsize>(tried);
  }
  if (done >= kHeaderSize) {
    // The header is out: the rest of the payload has a time-out of its own.
    parts[0] = {const_cast<guint8 *>(payload) + (done - kHeaderSize), total - done};
    count = 1;
  } else {
    parts[0] = {message + done, kHeaderSize - done};
  }
  const gint sent = gyrant_protocol::buffered_write_segments(fd, parts, count, timeout_ms, true);
  return sent >= 0 && static_cast<gsize>(sent) == total - done ? length : -1;
}

namespace {

// How get_serial_data takes a header: as read_message_header with no retry
// would, logging a part of a header (which is lost) and nothing else.
bool header_complete(gint fd, gint got)
{
  if (got >= static_cast<gint>(kHeaderSize))
    return true;
  if (got > 0)
    gyrant_log(LOG_WARNING, "%s: Failed to read header, fd:%d, bytes_read=%d", "read_message_header", fd, got);
  return false;
}

// The bytes a reader took from the socket ahead of their turn lie at
// buffer + placed, where the next payload byte goes: the payload that
// follows a header is then already in place. Taking a header from there
// moves the bytes after it down.
struct ReadAhead {
  guint8 *at;
  guint count;
};

// The next header into header: from the bytes read ahead, or from the
// socket, where one read also takes up to room bytes that are already there
// behind it (allowed: never with a time-out of 0, whose reader stops at the
// first pass that moves no payload byte and must leave what follows in the
// socket). callers_start, when given, is the reader's unstarted clock;
// tried, that the reader's own try found the socket empty just now.
bool take_header(gint fd, guint8 *header, ReadAhead *ahead, guint room, gint wait_ms, bool allowed,
                 gyrant_protocol::LazyStart *callers_start, bool tried)
{
  if (ahead->count == 0) {
    const gint got = allowed ? gyrant_protocol::buffered_read_ahead(fd, header, kHeaderSize, ahead->at, room, wait_ms,
                                                                    callers_start, tried)
                             : buffered_read(fd, header, kHeaderSize, wait_ms);
    if (got > static_cast<gint>(kHeaderSize))
      ahead->count = static_cast<guint>(got) - kHeaderSize;
    return header_complete(fd, got);
  }

  const guint taken = MIN(ahead->count, static_cast<guint>(kHeaderSize));
  std::memcpy(header, ahead->at, taken);
  ahead->count -= taken;
  std::memmove(ahead->at, ahead->at + taken, ahead->count);
  if (taken == kHeaderSize)
    return true;
  // The read ahead ended inside a header: the rest comes as the read of a
  // whole header would have waited for it.
  const gint rest = buffered_read(fd, header + taken, kHeaderSize - taken, wait_ms);
  return header_complete(fd, rest < 0 ? -1 : static_cast<gint>(taken) + rest);
}

// wanted payload bytes to ahead->at: those read ahead first, then the socket
// within the time wait_ms() gives, as read_message_data with no retry: the
// count, 0 when the read failed (the bytes it took are lost then, as a
// failed read's are). The wait is asked for only when the socket is read.
template <typename Wait> gint take_payload(gint fd, ReadAhead *ahead, guint wanted, Wait wait_ms)
{
  const guint taken = MIN(ahead->count, wanted);
  ahead->count -= taken;
  if (taken == wanted)
    return static_cast<gint>(taken);
  const gint rest = buffered_read(fd, ahead->at + taken, wanted - taken, wait_ms());
  return rest < 0 ? 0 : static_cast<gint>(taken) + rest;
}

} // namespace

// Places the payload bytes of incoming messages, whatever their type, into
// the buffer until it is full or the time-out has passed. With a time-out of
// 0 it takes what is there and stops at the first pass that moves no payload
// byte.
//
// A header is read together with what follows it in the socket, up to the
// room left in the buffer, so a message costs one read, not two. Bytes read
// beyond the message are the next messages: they are handled as if read
// from the socket in the passes after, all of them, also when the time runs
// out meanwhile, since what was taken cannot be put back.
//
// The clock is read only once the call has to wait or to know the time
// left: a call whose first read brings all it needs reads it never. The
// time-out then starts with the first wait, a system call after the call
// began.
extern "C" gint get_serial_data(gint fd, guint8 *buffer, guint length, guint timeout_ms, guint *pending_length,
                                gboolean *is_config)
{
  gyrant_protocol::LazyStart start;
  // Milliseconds left before the deadline, which is the start plus the
  // time-out; the clock starts here if nothing has started it yet.
  auto time_left_ms = [&]() -> gint64 {
    if (timeout_ms == 0)
      return 0;
    if (!start.started) {
      start.us();
      return timeout_ms;
    }
    return start.start_us / 1000 + timeout_ms - monotonic_ms();
  };
  gint64 header_wait_ms = timeout_ms;
  bool header_read = false;
  guint last_header_type = MESSAGE_TYPE_UNDEFINED;
  guint placed = 0;
  ReadAhead ahead = {buffer, 0};

  // The usual case first: a timed read whose socket holds a header and all
  // the payload the buffer takes gets them with one try. What else the try
  // took (a part of a header, a shorter message, the next messages) the
  // passes below take on from where it left off: the header bytes from
  // first_header, the rest as bytes read ahead.
  guint8 first_header[kHeaderSize];
  guint first_header_bytes = 0;
  bool tried = false;
  if (*pending_length == 0 && timeout_ms != 0 && fd >= 0 && buffer != nullptr && length != 0) {
    guint8 joined[kHeaderSize + gyrant_protocol::kGatherLimit];
    const bool small = length <= gyrant_protocol::kGatherLimit;
    gssize got;
    if (small) {
      got = recv(fd, joined, kHeaderSize + length, MSG_DONTWAIT);
    } else {
      iovec parts[] = {{first_header, kHeaderSize}, {buffer, length}};
      msghdr message = {};
      message.msg_iov = parts;
      message.msg_iovlen = 2;
      got = recvmsg(fd, &message, MSG_DONTWAIT);
    }
    if (got > 0) {
      const auto count = static_cast<guint>(got);
      first_header_bytes = MIN(count, static_cast<guint>(kHeaderSize));
      ahead.count = count - first_header_bytes;
      if (small) {
        std::memcpy(first_header, joined, first_header_bytes);
        std::memcpy(buffer, joined + kHeaderSize, ahead.count);
      }
      if (first_header_bytes == kHeaderSize) {
        const HeaderView view = gyrant_protocol::parse_header(first_header, sizeof(first_header));
        if (view.payload_length >= length && ahead.count == length) {
          *pending_length = view.payload_length - length;
          if (is_config != nullptr && *pending_length == 0)
            *is_config = view.type == MESSAGE_TYPE_CONFIG_REQ;
          return static_cast<gint>(length);
        }
      }
    } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      tried = true;
    }
  }

  for (;;) {
    ahead.at = buffer + placed;
    if (*pending_length == 0) {
      guint8 header[kHeaderSize];
      bool complete;
      if (first_header_bytes != 0) {
        const guint taken = first_header_bytes;
        first_header_bytes = 0;
        std::memcpy(header, first_header, taken);
        complete = taken == kHeaderSize;
        if (!complete) {
          // The rest of the header, as the read of a whole one would have
          // waited for it; the call's time-out starts no later than the wait.
          start.us();
          const gint rest = buffered_read(fd, header + taken, kHeaderSize - taken, clamp_timeout(header_wait_ms));
          complete = header_complete(fd, rest < 0 ? -1 : static_cast<gint>(taken) + rest);
        }
      } else {
        complete = take_header(fd, header, &ahead, length - placed, clamp_timeout(header_wait_ms), timeout_ms != 0,
                               start.started ? nullptr : &start, tried);
      }
      tried = false;
      if (complete) {
        const HeaderView view = gyrant_protocol::parse_header(header, sizeof(header));
        header_read = true;
        last_header_type = view.type;
        *pending_length = view.payload_length;
      }
    }

    guint transferred = 0;
    if (*pending_length != 0) {
      // Never more than the room left: the rest stays counted as pending.
      const guint wanted = MIN(*pending_length, length - placed);
      const gint got = take_payload(fd, &ahead, wanted, [&] { return clamp_timeout(time_left_ms()); });
      if (got > 0) {
        transferred = static_cast<guint>(got);
        placed += transferred;
        *pending_length -= transferred;
      }
    }

    if (is_config != nullptr && *pending_length == 0)
      *is_config = header_read && last_header_type == MESSAGE_TYPE_CONFIG_REQ;
    if (placed == length)
      return static_cast<gint>(placed);

    if (timeout_ms != 0) {
      const gint64 now_us = gyrant_protocol::monotonic_us();
      if (!start.started) {
        start.start_us = now_us;
        start.started = true;
      }
      const gint64 now_ms = now_us / 1000;
      const gint64 start_ms = start.start_us / 1000;
      const gint64 deadline_ms = start_ms + timeout_ms;
      if (now_ms - start_ms <= timeout_ms && deadline_ms - now_ms > 0) {
        header_wait_ms = deadline_ms - now_ms;
        continue;
      }
    }
    if (ahead.count != 0) {
      header_wait_ms = 0;
      continue;
    }
    if (timeout_ms != 0 || transferred == 0)
      return static_cast<gint>(placed);
    header_wait_ms = 0;
  }
}
