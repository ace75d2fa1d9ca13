// Helpers of the tool tests: the simulated camera as a child process and
// its line as a port would see it.
#pragma once

#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include <child_process.h>
#include <pelco_frames.h>

namespace tools_test {

// ptz-sim camera on a link in a folder, started and waited for.
class SimulatedCamera {
public:
  // Throws std::runtime_error when the camera does not come up.
  SimulatedCamera(const std::string &link, int address = 1);
  ~SimulatedCamera();

  const std::string &link() const
  {
    return link_;
  }
  gyrant_test::ChildProcess &process()
  {
    return process_;
  }
  // Ends the camera with signal_number; its exit status.
  int stop(int signal_number = 15);

private:
  std::string link_;
  gyrant_test::ChildProcess process_;
};

// The camera's line opened as a port opens it (raw, no controlling tty).
class Line {
public:
  explicit Line(const std::string &path);
  ~Line();
  Line(const Line &) = delete;
  Line &operator=(const Line &) = delete;

  void write_bytes(const std::vector<guint8> &bytes) const;
  // Waits up to timeout_ms for length bytes; returns what arrived.
  std::vector<guint8> read_bytes(size_t length, int timeout_ms = 5000) const;
  // The line's output speed in bit/s, read with the C library.
  unsigned speed() const;

private:
  int fd_ = -1;
};

// The bytes of a frame written as "FF 01 00 ...".
using gyrant_test::hex;
using gyrant_test::hex_of;

} // namespace tools_test
