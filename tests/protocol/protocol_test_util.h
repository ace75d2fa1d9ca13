// Payload bytes for the messages a peer puts on the wire, an owner of
// configuration records, and a stopwatch for the time-out cases.
#pragma once

#include <gyrant-ports/ptz-port-config.h>
#include <gyrant-ports/ptz-port-protocol.h>

#include "gyrant-owned.h"
#include "socket_pair.h"
#include "wire_bytes.h"

#include <chrono>
#include <memory>

#include <syslog.h>

namespace gyrant_test {

using gyrant::ConfigPtr;

// Payload bytes that differ from their neighbours, so a byte out of place
// shows.
inline Bytes pattern(size_t count, guint8 first = 1)
{
  Bytes bytes(count);
  for (size_t i = 0; i < count; i++)
    bytes[i] = static_cast<guint8>(first + i * 7);
  return bytes;
}

class Stopwatch {
public:
  long long elapsed_ms() const
  {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  }

private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

} // namespace gyrant_test
