/*
 * Builds the frames a host sends to the controller, exchanges them through an i2c-dev node, and
 * follows the interrupt line over a Unix socket. The address goes into a frame's CRC and again
 * into the transfer that carries it, and the two have to agree for the controller to accept the
 * frame. Bus calls hand back the ioctl result and errno for the caller to check, while the
 * constructors throw. LineReader remembers the last level it took, and wait_level builds on that
 * between calls to take_change.
 */
#include "i2c_bus.h"

#include <i2c_controller.h>
#include <pelco-d.h>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace i2c_test {

std::vector<guint8> write_frame(guint8 address, const std::vector<guint8> &data)
{
  std::vector<guint8> frame;
  frame.reserve(data.size() + 3);
  frame.push_back(ptz_sim::kI2cHeader0);
  frame.push_back(ptz_sim::kI2cHeader1);
  for (guint8 byte : data)
    frame.push_back(byte);
  const guint8 address_byte = static_cast<guint8>(address << 1);
  // The CRC of the address byte seeds the CRC of the frame, so the address counts without being in
  // the message: address 0x20 with data 0x41 gives 15 00 41 39.
  frame.push_back(ptz_sim::crc8_smbus(frame.data(), frame.size(), ptz_sim::crc8_smbus(&address_byte, 1)));
  return frame;
}

std::vector<guint8> read_request(guint8 address)
{
  return write_frame(address, {});
}

std::vector<guint8> host_text(const std::vector<guint8> &payload)
{
  size_t length = payload.size();
  // A zero in the last place would not shorten the text, so the search stops before it. Writing
  // the bound as i + 1 keeps an empty payload from wrapping. FF 01 00 59 gives FF 01 00.
  for (size_t i = 0; i + 1 < payload.size(); i++) {
    if (payload[i] == 0) {
      length = i + 1;
      break;
    }
  }
  return {payload.begin(), payload.begin() + static_cast<long>(length)};
}

Bus::Bus(const std::string &device)
{
  fd_ = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0)
    throw std::runtime_error("cannot open " + device + ": " + g_strerror(errno));
}

Bus::~Bus()
{
  if (fd_ >= 0)
    close(fd_);
}

namespace {

Bus::Result result_of(int rc)
{
  return {rc, rc < 0 ? errno : 0};
}

Bus::Result transfer(int fd, i2c_msg *messages, __u32 count)
{
  i2c_rdwr_ioctl_data data = {messages, count};
  // On success I2C_RDWR returns the number of messages done, so a good write gives 1 and a good
  // request with its read gives 2, not 0.
  return result_of(ioctl(fd, I2C_RDWR, &data));
}

} // namespace

Bus::Result Bus::bind(guint address) const
{
  return result_of(ioctl(fd_, I2C_SLAVE_FORCE, static_cast<unsigned long>(address)));
}

Bus::Result Bus::write(guint8 address, const std::vector<guint8> &message) const
{
  std::vector<guint8> buffer = message;
  i2c_msg messages[1] = {{address, 0, static_cast<__u16>(buffer.size()), buffer.data()}};
  return transfer(fd_, messages, 1);
}

Bus::Result Bus::read(guint8 address, const std::vector<guint8> &request, size_t length,
                      std::vector<guint8> *read) const
{
  std::vector<guint8> request_buffer = request;
  // Filled with a pattern the controller never sends, so that bytes it
  // left alone show.
  read->assign(length, 0xA5);
  // Both messages go in one ioctl, which joins them with a repeated start, so no stop falls
  // between the request and the response.
  i2c_msg messages[2] = {
      {address, 0, static_cast<__u16>(request_buffer.size()), request_buffer.data()},
      {address, I2C_M_RD, static_cast<__u16>(read->size()), read->data()},
  };
  return transfer(fd_, messages, 2);
}

Bus::Result Bus::read_alone(guint8 address, size_t length, std::vector<guint8> *read) const
{
  read->assign(length, 0xA5);
  i2c_msg messages[1] = {{address, I2C_M_RD, static_cast<__u16>(read->size()), read->data()}};
  return transfer(fd_, messages, 1);
}

LineReader::LineReader(const std::string &socket_path)
{
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path)
    throw std::runtime_error("socket path too long: " + socket_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
    throw std::runtime_error("cannot connect to " + socket_path + ": " + g_strerror(errno));
}

LineReader::~LineReader()
{
  if (fd_ >= 0)
    close(fd_);
}

int LineReader::take_change(int timeout_ms)
{
  pollfd watched = {fd_, POLLPRI, 0};
  int ready = poll(&watched, 1, timeout_ms);
  if (ready <= 0 || !(watched.revents & POLLPRI))
    return -1;
  char byte = 0;
  if (recv(fd_, &byte, 1, MSG_OOB) != 1)
    return -1;
  // Earlier level bytes that the latest one overtook stay in the stream.
  char stale[64];
  while (recv(fd_, stale, sizeof stale, MSG_DONTWAIT) > 0) {
  }
  level_ = byte == '1' ? 1 : byte == '0' ? 0 : -1;
  return level_;
}

bool LineReader::wait_level(int level, int timeout_ms)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // A level already taken returns at once, without looking for newer changes. take_change leaves
  // level_ alone when nothing arrives, and the time left is worked out anew each round, so several
  // changes share one deadline.
  while (level_ != level) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left < 0)
      return false;
    take_change(static_cast<int>(left));
  }
  return true;
}

} // namespace i2c_test
