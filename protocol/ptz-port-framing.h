// The framing of the port-manager protocol as pure functions over bytes:
// reading a header or a whole message where it lies in memory, and building
// headers and the messages the port manager sends into a caller's buffer.
//
// Both ends use it. The library's blocking receivers read 8 bytes from a
// descriptor and parse them here; the port manager's non-blocking loop
// parses a message where it lies in its input buffer, hands the payload on
// from there, and builds its answers straight into its output buffer. No
// function here logs, allocates or touches a descriptor, so the same bytes
// give the same answer at either end.
//
// Inside the library and its in-tree users (the port manager). C++ only.
#pragma once

#include <gyrant-ports/gyrant-export.h>
#include <gyrant-ports/ptz-port-protocol.h>

#include <glib.h>

namespace gyrant_protocol {

inline constexpr gsize kHeaderSize = PTZ_PORT_MESSAGE_HEADER_SIZE;
// The length field of a message header holds 16 bits. A longer payload
// would be announced short and its tail read as the next messages.
inline constexpr guint kMaxPayloadLength = 0xFFFF;
// A connect response with status 0 carries a challenge-sized payload.
inline constexpr gsize kConnectRespMaxSize = kHeaderSize + PTZ_PORT_CHALLENGE_SIZE;

// The fields of a header. With fewer than 8 bytes, complete is false and
// every other field is 0.
struct HeaderView {
  bool complete = false;
  // Version 0.1.1; the three bytes as read are kept for the log line of a
  // receiver that refuses another version.
  bool version_ok = false;
  guint8 version_major = 0;
  guint8 version_minor = 0;
  guint8 version_patch = 0;
  guint type = 0;
  guint payload_length = 0;
  guint status = 0;
  guint lock_type = 0;
};

// A message at the start of a buffer. complete is true once the header and
// all the payload it announces are there; payload then points into the
// caller's bytes (null for an empty payload) and size is what the message
// takes from the stream (8 + payload length). An incomplete message still
// reports its header once 8 bytes are there, so a reader can refuse a
// wrong version or a payload too long for it before the rest arrives.
struct MessageView {
  HeaderView header;
  bool complete = false;
  const guint8 *payload = nullptr;
  gsize size = 0;
};

HeaderView parse_header(const guint8 *bytes, gsize length);
MessageView parse_message(const guint8 *bytes, gsize length);

// Writes the 8 bytes of a version 0.1.1 header: the type, the length
// big-endian, the status and the lock type, each field its low bits. The
// caller keeps payload_length within kMaxPayloadLength.
void build_header(guint8 *out, guint type, guint payload_length, guint status = MESSAGE_STATUS_OK,
                  guint lock_type = LOCK_TYPE_UNDEFINED);

// The builders below write a whole message into out, which has room bytes,
// and give its size; 0 (nothing written) when the room is too small or the
// payload too long for the length field.

// A data message of the given type: header and length bytes of data.
gsize build_serial_data(guint8 *out, gsize room, guint type, const guint8 *data, gsize length);
// A lock response: 8 bytes.
gsize build_lock_resp(guint8 *out, gsize room, guint lock_type, guint status);
// A connect response: with status 0 and a challenge, the header and the 64
// challenge bytes; otherwise the header alone with the status.
gsize build_connect_resp(guint8 *out, gsize room, guint status, const guint8 *challenge);

} // namespace gyrant_protocol
