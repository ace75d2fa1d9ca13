/*
 * Plays the server end of the port manager's socket for tests and builds the byte strings of the
 * requests a test expects to receive. FakePortManager owns the listening socket and its file, and
 * hands out each accepted connection as a FakePeer, which owns that descriptor alone. Waits are
 * measured against a fixed deadline, so interruptions and partial reads do not stretch a timeout.
 */
#include "fake_port_manager.h"

#include "socket_pair.h"

#include <gyrant-sysroot.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace gyrant_test {

namespace {

// Stops at 0 because poll takes a negative timeout as no limit: a deadline missed by 3 ms must
// give 0, not -3.
int remaining_ms(std::chrono::steady_clock::time_point deadline)
{
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for events on fd until the deadline; TRUE when they came.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
  for (;;) {
    pollfd entry{fd, events, 0};
    // The remaining time is worked out afresh on each turn: with 100 ms allowed and a signal after
    // 30, the next poll gets about 70. Hang-ups and errors also count as ready, so the following
    // read can report them.
    int ready = poll(&entry, 1, remaining_ms(deadline));
    if (ready > 0)
      return true;
    if (ready == 0 || errno != EINTR)
      return false;
  }
}

} // namespace

Bytes connect_request_bytes()
{
  return header_bytes(5, 0);
}

// The length is cast to 16 bits, so the record must not exceed 65535 bytes.
Bytes config_request_bytes(const Bytes &serialized_record)
{
  return concat({header_bytes(4, static_cast<guint16>(serialized_record.size())), serialized_record});
}

// The lock type travels in the header itself, which is why the length is 0.
Bytes lock_request_bytes(guint8 lock_type)
{
  return header_bytes(2, 0, 0, lock_type);
}

Bytes serial_data_bytes(const Bytes &payload)
{
  return concat({header_bytes(1, static_cast<guint16>(payload.size())), payload});
}

Bytes gap_time_bytes(guint32 gap_time)
{
  return concat({header_bytes(9, 4), be32_bytes(gap_time)});
}

// ------------------------------------------------------------------------

FakePeer::~FakePeer()
{
  close();
}

FakePeer::FakePeer(FakePeer &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FakePeer &FakePeer::operator=(FakePeer &&other) noexcept
{
  // Without this check, moving a peer onto itself would close its own connection.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Returns what came in time, so a short result means a timeout, end of stream or error. If 4 of 10
// bytes arrive first, the next read asks for 6 at offset 4. It does not read past count, which
// leaves a following message in the socket.
Bytes FakePeer::read_bytes(size_t count, int timeout_ms) const
{
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  Bytes bytes(count);
  size_t filled = 0;
  while (filled < count && wait_for(fd_, POLLIN, deadline)) {
    ssize_t got = read(fd_, bytes.data() + filled, count - filled);
    if (got <= 0 && !(got < 0 && errno == EINTR))
      break;
    if (got > 0)
      filled += static_cast<size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

Bytes FakePeer::read_available() const
{
  return gyrant_test::read_available(fd_);
}

// Throws away any data still queued before the end of stream. A reset counts as an end too, since
// a Unix socket reports one when the other side closes with unread data.
bool FakePeer::wait_for_eof(int timeout_ms) const
{
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  guint8 chunk[256];
  while (wait_for(fd_, POLLIN, deadline)) {
    ssize_t got = read(fd_, chunk, sizeof chunk);
    if (got == 0 || (got < 0 && errno == ECONNRESET))
      return true;
    if (got < 0 && errno != EINTR)
      return false;
  }
  return false;
}

void FakePeer::write_bytes(const Bytes &bytes) const
{
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed connection into an EPIPE error and so into the exception below,
    // where SIGPIPE would end the test process.
    ssize_t put = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0)
      throw std::runtime_error(std::string("fake port manager write: ") + std::strerror(errno));
    done += static_cast<size_t>(put);
  }
}

void FakePeer::close()
{
  // The global function is named explicitly, because a plain close here would call this method
  // again.
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

// ------------------------------------------------------------------------

FakePortManager::FakePortManager(int port_index)
{
  g_autofree gchar *prefix = gyrant_sysroot_path(GYRANT_PATH_PORTMANAGER_SOCKET);
  path_ = std::string(prefix) + std::to_string(port_index);
  start();
}

FakePortManager::~FakePortManager()
{
  stop();
}

void FakePortManager::start()
{
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0)
    throw std::runtime_error("fake port manager: socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path_.size() >= sizeof address.sun_path)
    throw std::runtime_error("fake port manager: path too long: " + path_);
  // The NUL need not be copied: the address starts zeroed and the check above leaves at least one
  // byte over.
  std::memcpy(address.sun_path, path_.c_str(), path_.size());
  // bind refuses a path that exists, so a socket file left by an earlier run has to go first.
  unlink(path_.c_str());
  if (bind(listen_fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) < 0 || listen(listen_fd_, 8) < 0)
    throw std::runtime_error(std::string("fake port manager: bind/listen: ") + std::strerror(errno));
}

// Peers already accepted stay connected, since they have their own descriptors. start may follow
// to listen on the same path again, and a second stop does nothing.
void FakePortManager::stop()
{
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    unlink(path_.c_str());
  }
  listen_fd_ = -1;
}

FakePeer FakePortManager::accept_client(int timeout_ms) const
{
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Waiting first keeps the timeout, as accept4 would block on this socket. After stop, poll
  // ignores the descriptor -1, so the call lasts the whole timeout and gives a peer holding -1.
  if (!wait_for(listen_fd_, POLLIN, deadline))
    return FakePeer(-1);
  return FakePeer(accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
}

} // namespace gyrant_test
