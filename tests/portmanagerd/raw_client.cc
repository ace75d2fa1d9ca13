/*
 * Turns each step of a client into calls of the protocol library on one non-blocking socket and
 * reduces their results to a bool, a status or a string. A failed connect leaves fd_ at -1, so a
 * test checks connected() before it goes on. Lock answers and data are read through the same
 * pending_length_, so what one receive leaves there is seen by the next.
 */
#include "raw_client.h"

#include <deadline.h>

#include <gyrant-sysroot.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace gyrant_test {

std::string portmanager_socket_path(int index)
{
  g_autofree gchar *base = gyrant_sysroot_path(GYRANT_PATH_PORTMANAGER_SOCKET);
  return std::string(base) + std::to_string(index);
}

RawClient::RawClient(int index)
{
  std::string path = portmanager_socket_path(index);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  // A Unix stream socket connects at once or fails, with EAGAIN when the backlog is full, so even
  // on a non-blocking socket there is no pending connect to wait for.
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

RawClient::~RawClient()
{
  close();
}

void RawClient::close()
{
  close_fd(&fd_);
  pending_length_ = 0;
}

int RawClient::handshake(const PTZPortConfig *config)
{
  if (send_connect_req(fd_) != 0)
    return -1;
  if (send_config_req(fd_, config) != 0)
    return -1;
  return get_connect_resp(fd_, nullptr, nullptr, 5);
}

bool RawClient::request_lock(guint lock_type)
{
  return send_lock_req(fd_, lock_type, 1000) == 0;
}

int RawClient::lock_answer(guint lock_type, guint retries)
{
  return get_lock_resp(fd_, lock_type, nullptr, 0, nullptr, &pending_length_, retries, nullptr);
}

int RawClient::lock(guint lock_type, guint retries)
{
  if (!request_lock(lock_type))
    return -1;
  return lock_answer(lock_type, retries);
}

// No answer is read, so true says only that the request was sent, not that the daemon has handled
// it.
bool RawClient::release()
{
  return send_lock_req(fd_, LOCK_TYPE_RELEASE, 1000) == 0;
}

bool RawClient::write(const std::string &bytes, int timeout_ms)
{
  gint length = static_cast<gint>(bytes.size());
  return send_serial_data(fd_, reinterpret_cast<const guint8 *>(bytes.data()), length, timeout_ms,
                          MESSAGE_TYPE_SERIAL_DATA) == length;
}

bool RawClient::gap_time(guint milliseconds)
{
  return send_gap_time(fd_, milliseconds) == 0;
}

std::string RawClient::read(size_t length, int timeout_ms)
{
  std::string buffer(length, '\0');
  gint count = get_serial_data(fd_, reinterpret_cast<guint8 *>(buffer.data()), static_cast<guint>(length),
                               static_cast<guint>(timeout_ms), &pending_length_, nullptr);
  // An error and a timeout without data both end as an empty string. A partial result is cut to
  // what came: 3 bytes of 10 requested give a string of size 3.
  buffer.resize(count > 0 ? static_cast<size_t>(count) : 0);
  return buffer;
}

bool RawClient::send_raw(const std::string &bytes)
{
  return buffered_write(fd_, reinterpret_cast<const guint8 *>(bytes.data()), bytes.size(), 1000) ==
         static_cast<gint>(bytes.size());
}

bool RawClient::readable_within(int timeout_ms) const
{
  struct pollfd entry = {fd_, POLLIN, 0};
  return poll(&entry, 1, timeout_ms) > 0;
}

bool RawClient::wait_closed(int timeout_ms) const
{
  const auto deadline = deadline_in(timeout_ms);
  while (poll_until(fd_, POLLIN, deadline)) {
    char chunk[4096];
    ssize_t count = recv(fd_, chunk, sizeof(chunk), MSG_DONTWAIT);
    // A reset counts as closed just like the 0 of an orderly end. EAGAIN and EINTR only mean that
    // this attempt got nothing, so the loop polls again until the deadline.
    if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR))
      return true;
  }
  return false;
}

PTZPortConfigSerial make_serial_config(gint baud_rate)
{
  PTZPortConfigSerial config{};
  config.type = PTZ_PORT_CONFIG_TYPE_SERIAL;
  // The strings are literals with their const cast away, so the record must not go to code that
  // frees or modifies them.
  config.port_mode = const_cast<gchar *>("RS232");
  config.baud_rate = baud_rate;
  config.data_bits = 8;
  config.stop_bits = 1;
  config.parity = const_cast<gchar *>("None");
  return config;
}

} // namespace gyrant_test
