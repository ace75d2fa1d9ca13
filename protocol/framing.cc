// The framing core: headers and messages parsed and built where they lie in
// memory (ptz-port-framing.h).

#include "ptz-port-framing.h"

#include <cstring>

namespace gyrant_protocol {

// A null pointer or fewer than eight bytes gives back the view as constructed, which parse_message
// reads as incomplete. A wrong version still fills in the other fields, so version_ok has to be
// checked separately.
HeaderView parse_header(const guint8 *bytes, gsize length)
{
  HeaderView view;
  if (bytes == nullptr || length < kHeaderSize)
    return view;
  view.complete = true;
  view.version_major = bytes[0];
  view.version_minor = bytes[1];
  view.version_patch = bytes[2];
  view.version_ok = bytes[0] == PTZ_PORT_PROTOCOL_VERSION_MAJOR && bytes[1] == PTZ_PORT_PROTOCOL_VERSION_MINOR &&
                    bytes[2] == PTZ_PORT_PROTOCOL_VERSION_PATCH;
  view.type = bytes[3];
  // High byte first: 01 02 gives 258.
  view.payload_length = (guint{bytes[4]} << 8) | guint{bytes[5]};
  view.status = bytes[6];
  view.lock_type = bytes[7];
  return view;
}

MessageView parse_message(const guint8 *bytes, gsize length)
{
  MessageView view;
  view.header = parse_header(bytes, length);
  if (!view.header.complete)
    return view;
  const gsize size = kHeaderSize + view.header.payload_length;
  // The parsed header stays in the view, so a caller can work out how many bytes are still needed.
  if (length < size)
    return view;
  view.complete = true;
  view.size = size;
  // Points into the caller's bytes without copying, so it is valid only as long as they are.
  view.payload = view.header.payload_length != 0 ? bytes + kHeaderSize : nullptr;
  return view;
}

// Does no checks: out needs eight writable bytes, and values are cut to their fields, so a
// payload_length of 65536 would be announced as 0.
void build_header(guint8 *out, guint type, guint payload_length, guint status, guint lock_type)
{
  out[0] = PTZ_PORT_PROTOCOL_VERSION_MAJOR;
  out[1] = PTZ_PORT_PROTOCOL_VERSION_MINOR;
  out[2] = PTZ_PORT_PROTOCOL_VERSION_PATCH;
  out[3] = static_cast<guint8>(type);
  out[4] = static_cast<guint8>(payload_length >> 8);
  out[5] = static_cast<guint8>(payload_length);
  out[6] = static_cast<guint8>(status);
  out[7] = static_cast<guint8>(lock_type);
}

gsize build_serial_data(guint8 *out, gsize room, guint type, const guint8 *data, gsize length)
{
  // The length limit is tested before the sum, which therefore cannot wrap. A refusal returns 0
  // with out untouched.
  if (out == nullptr || length > kMaxPayloadLength || room < kHeaderSize + length || (length != 0 && data == nullptr))
    return 0;
  build_header(out, type, static_cast<guint>(length));
  if (length != 0)
    std::memcpy(out + kHeaderSize, data, length);
  return kHeaderSize + length;
}

gsize build_lock_resp(guint8 *out, gsize room, guint lock_type, guint status)
{
  if (out == nullptr || room < kHeaderSize)
    return 0;
  // get_lock_resp rejects an answer whose lock type differs from the one requested.
  build_header(out, MESSAGE_TYPE_LOCK_RESP, 0, status, lock_type);
  return kHeaderSize;
}

gsize build_connect_resp(guint8 *out, gsize room, guint status, const guint8 *challenge)
{
  // Any other status drops the challenge and needs room for the header alone.
  const bool with_challenge = status == MESSAGE_STATUS_OK && challenge != nullptr;
  const gsize length = with_challenge ? PTZ_PORT_CHALLENGE_SIZE : 0;
  if (out == nullptr || room < kHeaderSize + length)
    return 0;
  build_header(out, MESSAGE_TYPE_CONNECT_RESP, static_cast<guint>(length), status);
  if (with_challenge)
    std::memcpy(out + kHeaderSize, challenge, length);
  return kHeaderSize + length;
}

} // namespace gyrant_protocol
