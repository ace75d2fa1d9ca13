// The monitor of a port-manager index: what the daemon sends to the device
// and what comes back, with the client each byte belongs to, and the lock
// grants and releases, for a field engineer watching a live port.
//
// Each index N has a Unix stream socket /run/ptz/portmanagerdmonitor<N>
// (below GYRANT_SYSROOT when set), mode 0660 with the group of the index's
// own socket. It is read-only: the daemon reads and drops whatever a monitor
// sends. At most kPmdMonitorMaxWatchers monitors are served at once.
//
// The daemon sends records, each a 20-byte header and a payload. Integers
// are big-endian:
//
//   offset size
//   0      1    kind (PmdMonitorKind)
//   1      1    lock type: of the grant or release; in hello, the type held
//   2      2    payload length
//   4      4    client id ("client 3" in the daemon's log); 0: none
//   8      8    wall-clock time of the event, microseconds since the epoch
//   16     4    count: hello, clients waiting for the lock; lost, data bytes lost
//   20     ...  payload
//
//   hello        always first: the client id is the lock holder (0: the lock
//                is free); the payload is text, "P0 kind=serial serial_index=0"
//                or "P1 kind=pty device=/dev/ttyS1"
//   to-device    bytes a client sent for the device, as the daemon took them
//                (client id: the sender)
//   dropped      bytes a client sent while the device was not open, which
//                the daemon dropped (client id: the sender)
//   from-device  bytes the device sent (client id: the client they go to,
//                the sender of the bytes the device took last, or before
//                any the holder)
//   unclaimed    bytes the device sent that no client can claim and the
//                daemon dropped (client id: the sender they answer, who has
//                gone; 0: nobody had sent bytes and nobody held the lock)
//   lock-granted, lock-released
//                client id and lock type of the holder
//   lost         the monitor did not keep up: count data bytes and, as a
//                4-byte payload, that many records were dropped before this
//                one; everything after it is complete again
//
// Lossy by design: the daemon never waits for a monitor. Each monitor has a
// bounded queue; a record that does not fit is counted, not queued, and the
// count goes out as a lost record as soon as there is room again.
#pragma once

#include <glib.h>

#include <cstddef>
#include <string>
#include <vector>

enum class PmdMonitorKind : guint8 {
  Hello = 1,
  ToDevice = 2,
  FromDevice = 3,
  LockGranted = 4,
  LockReleased = 5,
  Lost = 6,
  Dropped = 7,
  Unclaimed = 8,
};

constexpr std::size_t kPmdMonitorHeaderSize = 20;
constexpr std::size_t kPmdMonitorMaxPayload = G_MAXUINT16;
constexpr guint kPmdMonitorMaxWatchers = 8;

struct PmdMonitorRecord {
  PmdMonitorKind kind = PmdMonitorKind::Hello;
  guint8 lock_type = 0;
  guint32 client = 0;
  gint64 time_us = 0;
  guint32 count = 0;
  std::vector<guint8> payload;
};

namespace pmd_monitor_wire {

inline void put_be(std::vector<guint8> *out, guint64 value, int bytes)
{
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
    out->push_back(static_cast<guint8>(value >> shift));
}

inline guint64 get_be(const guint8 *in, int bytes)
{
  guint64 value = 0;
  for (int i = 0; i < bytes; i++)
    value = (value << 8) | in[i];
  return value;
}

// Appends the record; a payload beyond kPmdMonitorMaxPayload is cut there
// (the daemon never makes one: a data message carries at most that much).
inline void encode(const PmdMonitorRecord &record, const guint8 *payload, std::size_t length, std::vector<guint8> *out)
{
  length = MIN(length, kPmdMonitorMaxPayload);
  out->push_back(static_cast<guint8>(record.kind));
  out->push_back(record.lock_type);
  put_be(out, length, 2);
  put_be(out, record.client, 4);
  put_be(out, static_cast<guint64>(record.time_us), 8);
  put_be(out, record.count, 4);
  out->insert(out->end(), payload, payload + length);
}

inline std::size_t encoded_size(std::size_t payload_length)
{
  return kPmdMonitorHeaderSize + MIN(payload_length, kPmdMonitorMaxPayload);
}

// Takes one record from the front of bytes: its full size, or 0 while it is
// not complete yet.
inline std::size_t decode(const guint8 *bytes, std::size_t length, PmdMonitorRecord *record)
{
  if (length < kPmdMonitorHeaderSize)
    return 0;
  std::size_t payload_length = static_cast<std::size_t>(get_be(bytes + 2, 2));
  if (length < kPmdMonitorHeaderSize + payload_length)
    return 0;
  record->kind = static_cast<PmdMonitorKind>(bytes[0]);
  record->lock_type = bytes[1];
  record->client = static_cast<guint32>(get_be(bytes + 4, 4));
  record->time_us = static_cast<gint64>(get_be(bytes + 8, 8));
  record->count = static_cast<guint32>(get_be(bytes + 16, 4));
  record->payload.assign(bytes + kPmdMonitorHeaderSize, bytes + kPmdMonitorHeaderSize + payload_length);
  return kPmdMonitorHeaderSize + payload_length;
}

} // namespace pmd_monitor_wire
