// What the senders and receivers of the port-manager protocol share: the
// header builder, the clamp that turns a caller's time-out into what the
// waits take, the clock they measure with, and the largest payload a header
// can announce. Inside the library and its in-tree users (the port manager
// daemon takes the payload limit from here). C++ only.
#pragma once

#include <gyrant-ports/ptz-port-protocol.h>

#include <glib.h>

namespace gyrant_protocol {

// The length field of a message header holds 16 bits. A longer payload
// would be announced short and its tail read as the next messages.
inline constexpr guint kMaxPayloadLength = 0xFFFF;

// A header of this protocol version with the length still 0; the sender
// sets the length of what it writes.
inline PTZPortMessageHeader make_header(guint type, guint status = MESSAGE_STATUS_OK,
                                        guint lock_type = LOCK_TYPE_UNDEFINED)
{
  PTZPortMessageHeader header;
  init_message(&header);
  set_message_type(static_cast<gint>(type), &header);
  set_message_status(static_cast<gint>(status), &header);
  set_message_lock_type(static_cast<gint>(lock_type), &header);
  return header;
}

// A time-out in milliseconds as the waits take it: a deadline already
// passed is 0, one beyond what a gint holds is the largest it holds.
inline gint clamp_timeout(gint64 timeout_ms)
{
  return static_cast<gint>(CLAMP(timeout_ms, 0, G_MAXINT));
}

// The clock of every time-out: monotonic, so a change of the wall clock
// neither ends a wait early nor stretches it.
inline gint64 monotonic_us()
{
  return g_get_monotonic_time();
}

inline gint64 monotonic_ms()
{
  return monotonic_us() / 1000;
}

} // namespace gyrant_protocol
