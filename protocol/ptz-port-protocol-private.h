// What the senders and receivers of the port-manager protocol share: the
// header builder, the vectored write, the clamp that turns a caller's
// time-out into what the waits take, the clock they measure with, and (from
// the framing core) the largest payload a header can announce. Inside the
// library and its in-tree users (the port manager daemon takes the payload
// limit from here). C++ only.
#pragma once

#include <gyrant-ports/ptz-port-protocol.h>

#include "ptz-port-framing.h"

#include <glib.h>

#include <sys/uio.h>

namespace gyrant_protocol {

// A header of this protocol version with the length still 0; the sender
// sets the length of what it writes.
inline PTZPortMessageHeader make_header(guint type, guint status = MESSAGE_STATUS_OK,
                                        guint lock_type = LOCK_TYPE_UNDEFINED)
{
  PTZPortMessageHeader header;
  build_header(reinterpret_cast<guint8 *>(&header), type, 0, status, lock_type);
  return header;
}

// The fields of a header a receiver has read.
inline HeaderView view_of(const PTZPortMessageHeader &header)
{
  return parse_header(reinterpret_cast<const guint8 *>(&header), sizeof(header));
}

// TRUE for version 0.1.1; another version is logged with what came and what
// was expected, as check_message_version does. Exported for the port manager,
// which refuses a client's wrong version with the same line.
bool check_version(const HeaderView &view);

// buffered_write over the segments as if they were one buffer, in one
// system call where the descriptor takes it all: the count written, or -1,
// with buffered_write's checks and log lines. With per_segment_timeout,
// each segment after the first gets the whole time-out again once the one
// before it is out, as a buffered_write of its own would; with a time-out of
// 0 each segment then gets its own attempt. At most four segments.
gint buffered_write_segments(gint fd, const iovec *segments, int count, gint timeout_ms, bool per_segment_timeout);

// Up to this many payload bytes go through a buffer on the stack so that a
// message moves in one piece: a send (recv) of header and payload joined,
// and a copy, cost less than a sendmsg (recvmsg) that gathers (scatters)
// them. Over a Unix stream socket the copy stops paying between 8 and
// 16 KiB; 4 KiB keeps the stack use of a call small (get_serial_data holds
// at most two such buffers at once, under 9 KiB).
inline constexpr gsize kGatherLimit = 4096;

// The start of a time-out, read from the clock only once something asks for
// it: a call whose first try moves everything never reads the clock.
struct LazyStart {
  bool started = false;
  gint64 start_us = 0;

  gint64 us();
};

// buffered_read of needed bytes into buffer whose reads also take up to room
// more bytes that are already there into ahead, in the same system call:
// the count read into both (needed and more once complete), fewer than
// needed when the time ran out, or -1. A caller whose own time-out has not
// started yet gives its unstarted start: should the read have to wait, the
// caller's time-out starts with the read's. tried: the caller's own try
// with MSG_DONTWAIT found the socket empty just now, so a timed read waits
// before it reads.
gint buffered_read_ahead(gint fd, guint8 *buffer, gsize needed, guint8 *ahead, gsize room, gint timeout_ms,
                         LazyStart *callers_start = nullptr, bool tried = false);

// A time-out in milliseconds as the waits take it: a deadline already
// passed is 0, one beyond what a gint holds is the largest it holds.
inline gint clamp_timeout(gint64 timeout_ms)
{
  return static_cast<gint>(CLAMP(timeout_ms, 0, G_MAXINT));
}

// Where the clock of the time-outs reads its microseconds.
using ClockSource = gint64 (*)();

// The clock of every time-out: monotonic, so a change of the wall clock
// neither ends a wait early nor stretches it.
GYRANT_PORTS_API gint64 monotonic_us();

// Puts source in place of the system's monotonic clock for every time-out
// measured from now on (null puts the system's back). For tests that must
// place a deadline exactly: the waits themselves still end by the real
// clock, but whether a time-out has passed is judged by this one.
GYRANT_PORTS_API void set_clock_source(ClockSource source);

inline gint64 monotonic_ms()
{
  return monotonic_us() / 1000;
}

inline gint64 LazyStart::us()
{
  if (!started) {
    start_us = monotonic_us();
    started = true;
  }
  return start_us;
}

} // namespace gyrant_protocol
