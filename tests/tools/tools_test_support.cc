/*
 * Runs a simulated camera as a child process and talks to its serial line through a raw,
 * non-blocking descriptor. The camera must be up before a Line opens the same link, because the
 * constructor waits for its announcement. Both directions wait in poll, so a stalled line ends in
 * a timeout, not a hang.
 */
#include "tools_test_support.h"

#include <deadline.h>
#include <pelco-d.h>
#include <pty_pair.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace tools_test {

SimulatedCamera::SimulatedCamera(const std::string &link, int address)
    : link_(link), process_({PTZ_SIM_PATH, "camera", "--link", link, "--address", std::to_string(address), "--verbose"})
{
  process_.start();
  // The text ends after "on ", so address 1 waits for "ptz-sim: camera 1 on " and address 12
  // cannot match it.
  if (!process_.wait_for_out("ptz-sim: camera " + std::to_string(address) + " on "))
    throw std::runtime_error("the camera did not come up: " + process_.err());
}

SimulatedCamera::~SimulatedCamera()
{
  if (process_.running())
    process_.stop();
}

int SimulatedCamera::stop(int signal_number)
{
  return process_.stop(signal_number);
}

Line::Line(const std::string &path)
{
  fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0)
    throw std::runtime_error("cannot open " + path);
  struct termios attributes;
  if (tcgetattr(fd_, &attributes) == 0) {
    // Raw mode stops the terminal layer from echoing or translating bytes; binary frames would
    // otherwise arrive altered.
    cfmakeraw(&attributes);
    tcsetattr(fd_, TCSANOW, &attributes);
  }
}

Line::~Line()
{
  if (fd_ >= 0)
    close(fd_);
}

void Line::write_bytes(const std::vector<guint8> &bytes) const
{
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t count = write(fd_, bytes.data() + written, bytes.size() - written);
    if (count > 0) {
      written += static_cast<size_t>(count);
      continue;
    }
    // A short write goes round again from the first unsent byte: 3 of 7 bytes taken leaves 4 to
    // send.
    struct pollfd entry = {fd_, POLLOUT, 0};
    if (poll(&entry, 1, 5000) <= 0)
      throw std::runtime_error("the line does not take bytes");
  }
}

std::vector<guint8> Line::read_bytes(size_t length, int timeout_ms) const
{
  std::vector<guint8> bytes;
  const auto deadline = gyrant_test::deadline_in(timeout_ms);
  while (bytes.size() < length && gyrant_test::poll_until(fd_, POLLIN, deadline)) {
    guint8 chunk[64];
    // The cap keeps bytes beyond length in the line for the next call.
    ssize_t count = read(fd_, chunk, std::min(sizeof chunk, length - bytes.size()));
    if (count > 0)
      bytes.insert(bytes.end(), chunk, chunk + count);
  }
  return bytes;
}

unsigned Line::speed() const
{
  struct termios attributes;
  if (tcgetattr(fd_, &attributes) != 0)
    return 0;
  return gyrant_test::speed_to_rate(cfgetospeed(&attributes));
}

} // namespace tools_test
