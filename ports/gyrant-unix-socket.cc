#include "gyrant-unix-socket.h"

#include "gyrant-owned.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace {

// The socket is closed before errno is set, so the caller sees the step's
// errno whatever the close does.
int fail(gyrant::OwnedFd &fd, GyrantUnixConnectStep step, int error, GyrantUnixConnectResult *result)
{
  fd.reset();
  if (result != nullptr) {
    result->step = step;
    result->error = error;
  }
  errno = error;
  return -1;
}

bool set_nonblocking(int fd, GyrantUnixConnectStep *failed_step)
{
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) {
    *failed_step = GYRANT_UNIX_CONNECT_GET_FLAGS;
    return false;
  }
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    *failed_step = GYRANT_UNIX_CONNECT_SET_FLAGS;
    return false;
  }
  return true;
}

} // namespace

int gyrant_unix_connect(const char *path, GyrantUnixConnectMode mode, GyrantUnixConnectResult *result)
{
  gyrant::OwnedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return fail(fd, GYRANT_UNIX_CONNECT_SOCKET, errno, result);

  GyrantUnixConnectStep failed_step = GYRANT_UNIX_CONNECT_DONE;
  if (mode == GYRANT_UNIX_CONNECT_NONBLOCK_BEFORE && !set_nonblocking(fd.get(), &failed_step))
    return fail(fd, failed_step, errno, result);

  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  size_t length = path != nullptr ? std::strlen(path) : sizeof address.sun_path;
  if (length >= sizeof address.sun_path)
    return fail(fd, GYRANT_UNIX_CONNECT_PATH_TOO_LONG, 0, result);
  std::memcpy(address.sun_path, path, length);

  int connected;
  do
    connected = connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
  while (connected < 0 && errno == EINTR && mode != GYRANT_UNIX_CONNECT_NONBLOCK_BEFORE);
  if (connected < 0)
    return fail(fd, GYRANT_UNIX_CONNECT_CONNECT, errno, result);

  if (mode == GYRANT_UNIX_CONNECT_NONBLOCK_AFTER && !set_nonblocking(fd.get(), &failed_step))
    return fail(fd, failed_step, errno, result);

  if (result != nullptr) {
    result->step = GYRANT_UNIX_CONNECT_DONE;
    result->error = 0;
  }
  return fd.release();
}
