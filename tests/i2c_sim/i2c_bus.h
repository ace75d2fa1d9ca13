// The host side of the simulated I2C controller, with the raw i2c-dev
// ioctls a port makes, and its interrupt line as a GPIO reader sees it.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

#include "pelco_frames.h"

namespace i2c_test {

// 15 00 DATA CRC for a controller at address (the frame without the address
// byte, which only enters the CRC).
std::vector<guint8> write_frame(guint8 address, const std::vector<guint8> &data);
// 15 00 CRC: the first message of a read transaction.
std::vector<guint8> read_request(guint8 address);

// The bytes a host keeps of a response payload: up to and including the
// first zero among the first read_size - 1 bytes, all of them when there is
// none.
std::vector<guint8> host_text(const std::vector<guint8> &payload);

using gyrant_test::hex;
using gyrant_test::hex_of;

// An i2c-dev node opened as the I2C port opens it.
class Bus {
public:
  // Throws std::runtime_error when the node cannot be opened.
  explicit Bus(const std::string &device);
  ~Bus();
  Bus(const Bus &) = delete;
  Bus &operator=(const Bus &) = delete;

  struct Result {
    int rc = 0;    // the ioctl's result
    int error = 0; // errno when it failed
  };
  Result bind(guint address) const;
  // One I2C_RDWR with one write message.
  Result write(guint8 address, const std::vector<guint8> &message) const;
  // One I2C_RDWR with the request and a read of length bytes into *read.
  Result read(guint8 address, const std::vector<guint8> &request, size_t length, std::vector<guint8> *read) const;
  // One I2C_RDWR with a read of length bytes and nothing before it.
  Result read_alone(guint8 address, size_t length, std::vector<guint8> *read) const;

private:
  int fd_ = -1;
};

// A reader of a simulated GPIO line: connects to the line's socket and takes
// the level bytes the owner sends with MSG_OOB.
class LineReader {
public:
  // Throws std::runtime_error when nobody serves the socket.
  explicit LineReader(const std::string &socket_path);
  ~LineReader();
  LineReader(const LineReader &) = delete;
  LineReader &operator=(const LineReader &) = delete;

  // Takes every level change that has arrived, waiting up to timeout_ms for
  // the first one; the level after them, or -1 when none came.
  int take_change(int timeout_ms);
  // Waits until the level is level; false at the deadline.
  bool wait_level(int level, int timeout_ms = 5000);
  // The level last taken (-1 before the first).
  int level() const
  {
    return level_;
  }

private:
  int fd_ = -1;
  int level_ = -1;
};

} // namespace i2c_test
