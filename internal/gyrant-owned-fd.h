// The one owner of a descriptor in this tree, in libgyrant_internal so that
// every library and program has it, the common library and the simulated
// peers included: a descriptor that code opens is held by an OwnedFd from
// the open on, and closed by it, so that no early return leaves a bare close
// behind. The library's C structs (a port's fd field) keep a plain int and
// are closed through close_fd, which is this owner's close. C++ only.
#pragma once

#include <glib.h>

#include <gyrant-ports/gyrant-export.h>

#include <cerrno>
#include <utility>

G_BEGIN_DECLS

// Closes *fd unless it is negative and sets it to -1; a failed close is
// logged at error level as "close_fd fd:N, failed: <error>" and leaves the
// close's error in errno, anything else leaves errno as it was. 0, or the
// result of the close; -1 for a null fd. The body of the library's
// close_fd, which gives its result.
GYRANT_VISIBLE gint gyrant_close_fd(gint *fd);

G_END_DECLS

namespace gyrant {

// One open descriptor. It is closed through gyrant_close_fd when the owner
// goes out of scope or is reset, unless it was released first. Going out of
// scope never changes errno, not even through a failed close: the owner's
// scope may be ending on the way out of a failure whose cause the caller
// reads from errno.
class OwnedFd {
public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd &&other) noexcept : fd_(other.release()) {}
  OwnedFd &operator=(OwnedFd &&other) noexcept
  {
    if (this != &other)
      reset(other.release());
    return *this;
  }
  OwnedFd(const OwnedFd &) = delete;
  OwnedFd &operator=(const OwnedFd &) = delete;
  ~OwnedFd()
  {
    const int saved_errno = errno;
    reset();
    errno = saved_errno;
  }

  int get() const
  {
    return fd_;
  }
  explicit operator bool() const
  {
    return fd_ >= 0;
  }

  // The descriptor, no longer owned.
  int release()
  {
    return std::exchange(fd_, -1);
  }

  // Closes the descriptor held (the result of gyrant_close_fd, 0 when none)
  // and owns fd instead.
  gint reset(int fd = -1)
  {
    gint result = gyrant_close_fd(&fd_);
    fd_ = fd;
    return result;
  }

  // Hands the descriptor to a port's fd field and gives it. A descriptor the
  // field still holds is closed first, so a second open never leaks the
  // first one's.
  template <typename Port> gint release_into(Port *port)
  {
    gyrant_close_fd(&port->fd);
    port->fd = release();
    return port->fd;
  }

private:
  int fd_ = -1;
};

} // namespace gyrant
