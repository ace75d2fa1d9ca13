// The baseline of the micro-benchmarks: what a caller writes without the
// library to move a chunk over a non-blocking socket.
#pragma once

#include <glib.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace gyrant_bench {

// Moves exactly length bytes, waiting up to timeout_ms with poll() whenever
// the socket has nothing to give or no room.
inline bool plain_transfer(int fd, guint8 *buffer, std::size_t length, bool reading, int timeout_ms)
{
  std::size_t done = 0;
  while (done < length) {
    ssize_t count = reading ? read(fd, buffer + done, length - done) : write(fd, buffer + done, length - done);
    if (count > 0) {
      done += static_cast<std::size_t>(count);
      continue;
    }
    if (count == 0 || (errno != EAGAIN && errno != EINTR))
      return false;
    struct pollfd entry = {fd, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
    poll(&entry, 1, timeout_ms);
  }
  return true;
}

} // namespace gyrant_bench
