// The monitor of a port-manager index: what the daemon sends to the device
// and what comes back, with the client each byte belongs to, and the lock
// grants and releases, for a field engineer watching a live port.
//
// Each index N has a Unix stream socket /run/ptz/portmanagerdmonitor<N>
// (below GYRANT_SYSROOT when set), mode 0660 with the group of the index's
// own socket. It is read-only: the daemon shuts down its reading side as it
// accepts a monitor, so a monitor's write fails (EPIPE) and costs the daemon
// nothing. At most kPmdMonitorMaxWatchers monitors are served at once; one
// more still gets the hello, marked full, and is closed after it, so that a
// look at the port (ptz-port status) never needs a monitor's place.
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
//                is free), the lock type the type held, the count the clients
//                waiting; the payload is the port's typed fields (below)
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
//   ending       the daemon ends this index now: it stops, or a reload
//                restarts the index (its monitor socket comes back) or
//                removes it; the connection closes after it
//
// The hello's payload is a list of fields, each a 1-byte tag
// (PmdHelloField), a 2-byte length and the value: integers as 4 bytes,
// text as UTF-8 without a terminator, flags as 1 byte. A field the port
// does not have is left out; a reader skips tags it does not know.
//
// Lossy by design: the daemon never waits for a monitor. Each monitor has a
// bounded queue; a record that does not fit is counted, not queued, and the
// count goes out as a lost record as soon as there is room again.
#pragma once

#include <glib.h>

#include <cstddef>
#include <optional>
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
  Ending = 9,
};

enum class PmdHelloField : guint8 {
  Index = 1,       // integer: the port-manager index
  Kind = 2,        // text: the kind as the configuration file spells it
  SerialIndex = 3, // integer: the serial port index the port owns
  Channel = 4,     // integer: the coax or remote channel
  Device = 5,      // text: the configured device node or socket
  DeviceName = 6,  // text: the device as the daemon's log names it, "pty device /dev/pts/3"
  DeviceOpen = 7,  // flag: 1 while the device is open
  Full = 8,        // integer: monitors connected already; this one is closed after the hello
};

constexpr std::size_t kPmdMonitorHeaderSize = 20;
constexpr std::size_t kPmdMonitorMaxPayload = G_MAXUINT16;
constexpr guint kPmdMonitorMaxWatchers = 8;

// The fields of a hello.
struct PmdHello {
  std::optional<guint32> index;
  std::string kind;
  std::optional<guint32> serial_index;
  std::optional<guint32> channel;
  std::string device;
  std::string device_name;
  bool device_open = false;
  // Set: the monitor set was full, with this many monitors.
  std::optional<guint32> full;
};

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

inline void put_field(std::vector<guint8> *out, PmdHelloField tag, const guint8 *value, std::size_t length)
{
  length = MIN(length, static_cast<std::size_t>(G_MAXUINT16));
  out->push_back(static_cast<guint8>(tag));
  put_be(out, length, 2);
  out->insert(out->end(), value, value + length);
}

inline void put_number(std::vector<guint8> *out, PmdHelloField tag, guint32 value)
{
  std::vector<guint8> bytes;
  put_be(&bytes, value, 4);
  put_field(out, tag, bytes.data(), bytes.size());
}

inline void put_text(std::vector<guint8> *out, PmdHelloField tag, const std::string &text)
{
  put_field(out, tag, reinterpret_cast<const guint8 *>(text.data()), text.size());
}

// The hello's payload.
inline std::vector<guint8> encode_hello(const PmdHello &hello)
{
  std::vector<guint8> out;
  if (hello.index)
    put_number(&out, PmdHelloField::Index, *hello.index);
  if (!hello.kind.empty())
    put_text(&out, PmdHelloField::Kind, hello.kind);
  if (hello.serial_index)
    put_number(&out, PmdHelloField::SerialIndex, *hello.serial_index);
  if (hello.channel)
    put_number(&out, PmdHelloField::Channel, *hello.channel);
  if (!hello.device.empty())
    put_text(&out, PmdHelloField::Device, hello.device);
  if (!hello.device_name.empty())
    put_text(&out, PmdHelloField::DeviceName, hello.device_name);
  const guint8 open = hello.device_open ? 1 : 0;
  put_field(&out, PmdHelloField::DeviceOpen, &open, 1);
  if (hello.full)
    put_number(&out, PmdHelloField::Full, *hello.full);
  return out;
}

// Reads a hello's payload; false when a field runs past its end or a
// known field has the wrong size.
inline bool decode_hello(const std::vector<guint8> &payload, PmdHello *hello)
{
  *hello = PmdHello();
  std::size_t offset = 0;
  while (offset < payload.size()) {
    if (payload.size() - offset < 3)
      return false;
    const auto tag = static_cast<PmdHelloField>(payload[offset]);
    const std::size_t length = static_cast<std::size_t>(get_be(payload.data() + offset + 1, 2));
    offset += 3;
    if (payload.size() - offset < length)
      return false;
    const guint8 *value = payload.data() + offset;
    offset += length;
    const std::string text(reinterpret_cast<const char *>(value), length);
    std::optional<guint32> *number = nullptr;
    switch (tag) {
    case PmdHelloField::Index:
      number = &hello->index;
      break;
    case PmdHelloField::SerialIndex:
      number = &hello->serial_index;
      break;
    case PmdHelloField::Channel:
      number = &hello->channel;
      break;
    case PmdHelloField::Full:
      number = &hello->full;
      break;
    case PmdHelloField::Kind:
      hello->kind = text;
      continue;
    case PmdHelloField::Device:
      hello->device = text;
      continue;
    case PmdHelloField::DeviceName:
      hello->device_name = text;
      continue;
    case PmdHelloField::DeviceOpen:
      if (length != 1)
        return false;
      hello->device_open = value[0] != 0;
      continue;
    default:
      continue;
    }
    if (length != 4)
      return false;
    *number = static_cast<guint32>(get_be(value, 4));
  }
  return true;
}

} // namespace pmd_monitor_wire
