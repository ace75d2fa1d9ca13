// Bytes of messages as a peer puts them on the wire, and a stopwatch for the
// time-out cases.
#pragma once

#include <gyrant-ports/ptz-port-protocol.h>

#include "socket_pair.h"

#include <chrono>
#include <initializer_list>

#include <syslog.h>

namespace gyrant_test {

// A header with version 0.1.1 unless told otherwise.
inline Bytes header_bytes(guint type, guint length = 0, guint status = 0, guint lock_type = 0,
                          std::initializer_list<guint8> version = {0, 1, 1})
{
  Bytes bytes(version);
  bytes.push_back(static_cast<guint8>(type));
  bytes.push_back(static_cast<guint8>(length >> 8));
  bytes.push_back(static_cast<guint8>(length));
  bytes.push_back(static_cast<guint8>(status));
  bytes.push_back(static_cast<guint8>(lock_type));
  return bytes;
}

// Payload bytes that differ from their neighbours, so a byte out of place
// shows.
inline Bytes pattern(size_t count, guint8 first = 1)
{
  Bytes bytes(count);
  for (size_t i = 0; i < count; i++)
    bytes[i] = static_cast<guint8>(first + i * 7);
  return bytes;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
  Bytes all;
  for (const auto &part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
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
