// Connection messages: connect, link, config request, gap time and the
// port manager's generic request reader.
//
// Every sender writes the header and its payload in one call, as one buffer. No receiver
// resynchronises the stream: one that gives up after a header leaves the
// payload in the socket, and the port client closes such a connection.

#include <gyrant-ports/ptz-port-protocol.h>

#include <gyrant-ports/ptz-common.h>

#include "gyrant-log.h"
#include "gyrant-owned.h"
#include "ptz-port-config-private.h"
#include "ptz-port-protocol-private.h"

namespace {

using gyrant_protocol::check_version;
using gyrant_protocol::clamp_timeout;
using gyrant_protocol::HeaderView;
using gyrant_protocol::kMaxPayloadLength;
using gyrant_protocol::make_header;
using gyrant_protocol::view_of;

constexpr gint send_timeout_ms = 1000;
// The port manager gives a new client time to send its first requests.
constexpr gint request_timeout_ms = 4000;
constexpr gint response_timeout_ms = 1000;
constexpr gint payload_timeout_ms = 1000;

// The header announces length bytes; the payload, when given, is those
// bytes. The length field holds 16 bits: a longer payload would be announced
// short and its tail read by the peer as the next messages, so it is refused.
bool write_message(const char *function, gint fd, PTZPortMessageHeader header, gsize length, const guint8 *payload)
{
  if (length > kMaxPayloadLength) {
    gyrant_log(LOG_ERR, "%s: payload of %" G_GSIZE_FORMAT " bytes exceeds the message length field", function, length);
    return false;
  }
  set_message_length(static_cast<gint>(length), &header);

  // One write of header and payload together, as if they were one buffer.
  const iovec parts[] = {{&header, sizeof(header)}, {const_cast<guint8 *>(payload), length}};
  const int count = payload != nullptr && length != 0 ? 2 : 1;
  const gsize total = sizeof(header) + (count == 2 ? length : 0);
  return gyrant_protocol::buffered_write_segments(fd, parts, count, send_timeout_ms, false) == static_cast<gint>(total);
}

// How the port manager takes a request: one read of the whole header.
bool read_header_once(gint fd, HeaderView *view, gint timeout_ms)
{
  PTZPortMessageHeader header;
  if (buffered_read(fd, reinterpret_cast<guint8 *>(&header), sizeof(header), timeout_ms) !=
      static_cast<gint>(sizeof(header)))
    return false;
  *view = view_of(header);
  return true;
}

// How the port client takes a response: read_message_header's attempts.
bool read_header_with_retries(gint fd, HeaderView *view, gint timeout_ms, guint retries)
{
  PTZPortMessageHeader header;
  if (!read_message_header(fd, &header, timeout_ms, retries))
    return false;
  *view = view_of(header);
  return true;
}

} // namespace

// ------------------------------------------------------------------------
// Connect request, client to port manager:
//   00 01 01 05  00 00  00  00     type 5, no payload

extern "C" gint send_connect_req(gint fd)
{
  return write_message("send_connect_req", fd, make_header(MESSAGE_TYPE_CONNECT_REQ), 0, nullptr) ? 0 : 1;
}

extern "C" gint get_connect_req(gint fd)
{
  HeaderView header;
  if (!read_header_once(fd, &header, request_timeout_ms))
    return MESSAGE_STATUS_FAILED;
  if (!check_version(header))
    return MESSAGE_RESULT_BAD_VERSION;
  return header.type == MESSAGE_TYPE_CONNECT_REQ ? MESSAGE_STATUS_OK : MESSAGE_STATUS_FAILED;
}

// ------------------------------------------------------------------------
// Connect response, port manager to client:
//   00 01 01 06  00 40  00  00     status 0, then 64 payload bytes (the size
//                                  of a challenge)
//   00 01 01 06  00 00  st  00     any status st, no payload

extern "C" gboolean send_connect_resp(gint fd, guint status, const guint8 *payload)
{
  const bool with_payload = status == MESSAGE_STATUS_OK && payload != nullptr;
  return write_message("send_connect_resp", fd, make_header(MESSAGE_TYPE_CONNECT_RESP, status),
                       with_payload ? PTZ_PORT_CHALLENGE_SIZE : 0, with_payload ? payload : nullptr);
}

extern "C" gint get_connect_resp(gint fd, void **payload, guint *payload_length, guint retries)
{
  HeaderView header;
  if (!read_header_with_retries(fd, &header, response_timeout_ms, retries))
    return MESSAGE_STATUS_FAILED;
  if (!check_version(header))
    return MESSAGE_RESULT_BAD_VERSION;
  if (header.type != MESSAGE_TYPE_CONNECT_RESP) {
    gyrant_log(LOG_ERR, "%s: Got unexpected message=%d", "get_connect_resp", static_cast<gint>(header.type));
    return MESSAGE_STATUS_FAILED;
  }

  const guint status = header.status;
  const guint length = header.payload_length;
  if (status != MESSAGE_STATUS_OK || length == 0)
    return static_cast<gint>(status);
  if (length != PTZ_PORT_CHALLENGE_SIZE || payload == nullptr)
    return MESSAGE_STATUS_BAD_LENGTH;

  // The buffer is the caller's from here on, also when the read fails.
  auto *buffer = static_cast<guint8 *>(g_malloc0(PTZ_PORT_CHALLENGE_SIZE));
  *payload = buffer;
  if (read_message_data(fd, buffer, PTZ_PORT_CHALLENGE_SIZE, payload_timeout_ms, retries) != PTZ_PORT_CHALLENGE_SIZE)
    return MESSAGE_STATUS_FAILED;
  if (payload_length != nullptr)
    *payload_length = PTZ_PORT_CHALLENGE_SIZE;
  return MESSAGE_STATUS_OK;
}

// ------------------------------------------------------------------------
// Link request, requester to responder:
//   00 01 01 07  len16  00  00     then len opaque bytes; both sides agree on
//                                  the length beforehand

extern "C" gint send_link_req(gint fd, guint length, const guint8 *payload)
{
  return write_message("send_link_req", fd, make_header(MESSAGE_TYPE_LINK_REQ), length, length != 0 ? payload : nullptr)
             ? 0
             : 1;
}

extern "C" gint get_link_req(gint fd, void **payload, guint expected_length)
{
  if (payload == nullptr)
    return MESSAGE_STATUS_FAILED;

  HeaderView header;
  if (!read_header_once(fd, &header, request_timeout_ms))
    return MESSAGE_STATUS_FAILED;
  if (!check_version(header))
    return MESSAGE_RESULT_BAD_VERSION;
  if (header.type != MESSAGE_TYPE_LINK_REQ)
    return MESSAGE_STATUS_FAILED;
  if (expected_length == 0)
    return MESSAGE_STATUS_OK;
  if (header.payload_length != expected_length)
    return MESSAGE_STATUS_BAD_LENGTH;

  g_autofree guint8 *buffer = static_cast<guint8 *>(g_malloc0(expected_length));
  if (buffered_read(fd, buffer, expected_length, request_timeout_ms) != static_cast<gint>(expected_length))
    return MESSAGE_STATUS_BAD_LENGTH;
  *payload = g_steal_pointer(&buffer);
  return MESSAGE_STATUS_OK;
}

// ------------------------------------------------------------------------
// Link response, responder to requester:
//   00 01 01 08  00 00  st  00     the responder's status, no payload

extern "C" gboolean send_link_resp(gint fd, guint status)
{
  return write_message("send_link_resp", fd, make_header(MESSAGE_TYPE_LINK_RESP, status), 0, nullptr);
}

extern "C" gint get_link_resp(gint fd, guint retries)
{
  HeaderView header;
  if (!read_header_with_retries(fd, &header, response_timeout_ms, retries))
    return MESSAGE_STATUS_FAILED;
  if (!check_version(header))
    return MESSAGE_RESULT_BAD_VERSION;
  if (header.type != MESSAGE_TYPE_LINK_RESP)
    return MESSAGE_STATUS_FAILED;
  return static_cast<gint>(header.status);
}

// ------------------------------------------------------------------------
// Config request, client to port manager:
//   00 01 01 04  len16  00  00     then the serialized PTZPortConfig; length 0
//                                  and no payload when there is no record

extern "C" gint send_config_req(gint fd, const PTZPortConfig *config)
{
  const PTZPortMessageHeader header = make_header(MESSAGE_TYPE_CONFIG_REQ);
  if (config == nullptr)
    return write_message("send_config_req", fd, header, 0, nullptr) ? 0 : 1;

  const guint32 type = ptz_port_config_type_of(config);
  if (type > PTZ_PORT_CONFIG_TYPE_COAX)
    gyrant_log(LOG_ERR, "Unknown PTZPortConfigType: %d", static_cast<gint>(type));
  gyrant::ArrayPtr serialized(ptz_port_config_serialize(config));
  if (!serialized)
    return MESSAGE_STATUS_BAD_CONFIG;
  return write_message("send_config_req", fd, header, serialized->len,
                       reinterpret_cast<const guint8 *>(serialized->data))
             ? 0
             : 1;
}

extern "C" PTZPortConfig *get_config_req(gint fd, guint timeout_ms)
{
  HeaderView header;
  if (!read_header_once(fd, &header, clamp_timeout(timeout_ms)))
    return nullptr;
  if (!check_version(header) || header.type != MESSAGE_TYPE_CONFIG_REQ)
    return nullptr;
  const guint length = header.payload_length;
  if (length == 0)
    return nullptr;

  gyrant::ArrayPtr serialized(ptz_serialize_create_array());
  g_array_set_size(serialized.get(), length);
  if (buffered_read(fd, reinterpret_cast<guint8 *>(serialized->data), length, payload_timeout_ms) !=
      static_cast<gint>(length))
    return nullptr;
  return ptz_port_config_deserialize(serialized.get());
}

// ------------------------------------------------------------------------
// Gap time, client to port manager (no answer):
//   00 01 01 09  00 04  00  00     then the gap time as one serialized 32-bit
//                                  item

extern "C" gint send_gap_time(gint fd, guint gap_time)
{
  gyrant::ArrayPtr serialized(ptz_serialize_create_array());
  ptz_serialize_32bit(serialized.get(), gap_time);
  return write_message("send_gap_time", fd, make_header(MESSAGE_TYPE_GAP_TIME), serialized->len,
                       reinterpret_cast<const guint8 *>(serialized->data))
             ? 0
             : 1;
}

// ------------------------------------------------------------------------
// Generic request: the port manager takes whatever header a client sends
// next, and its payload into the caller's buffer.

extern "C" gint get_generic_req(gint fd, guint8 *buffer, gint buffer_size, guint *type, guint *lock_type)
{
  HeaderView header;
  if (!read_header_once(fd, &header, response_timeout_ms) || !check_version(header))
    return -1;

  if (type != nullptr)
    *type = header.type;
  if (lock_type != nullptr)
    *lock_type = header.lock_type;

  const gint length = static_cast<gint>(header.payload_length);
  if (length > buffer_size) {
    gyrant_log(LOG_WARNING, "%s: Data size exceeds read buffer size", "get_generic_req");
    return -1;
  }
  if (length == 0)
    return 0;
  if (buffered_read(fd, buffer, static_cast<gsize>(length), payload_timeout_ms) != length) {
    gyrant_log(LOG_WARNING, "%s: Failed to read data", "get_generic_req");
    return -1;
  }
  return length;
}
