// Owners of what the library's C types hand out, in one place: a move-only
// descriptor owner, and the std::unique_ptr deleters of the C free
// functions. Code in ports/ and protocol/ (and the in-tree targets that use
// the library's internal headers) takes its owners from here rather than
// writing a deleter of its own, so that no early return leaves a bare close
// or free behind. The GObject types' g_autoptr cleanups stay in their public
// headers, where hosts find them. C++ only.
#pragma once

#include <gyrant-ports/ptz-port-config.h>
#include <gyrant-ports/ptz-port-protocol.h>
#include <gyrant-ports/ptz-port.h>

#include <glib-object.h>

#include <memory>
#include <utility>

namespace gyrant {

// One open descriptor. It is closed through close_fd, which logs a failed
// close, when the owner goes out of scope or is reset, unless it was
// released first.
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
    reset();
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

  // Closes the descriptor held (the result of close_fd, 0 when none) and
  // owns fd instead.
  gint reset(int fd = -1)
  {
    gint result = close_fd(&fd_);
    fd_ = fd;
    return result;
  }

  // Hands the descriptor to a port's fd field and gives it. A descriptor the
  // field still holds is closed first, so a second open never leaks the
  // first one's.
  gint release_into(PTZPort *port)
  {
    close_fd(&port->fd);
    port->fd = release();
    return port->fd;
  }

private:
  int fd_ = -1;
};

struct ArrayFree {
  void operator()(GArray *array) const
  {
    g_array_free(array, TRUE);
  }
};
// A byte array with its data.
using ArrayPtr = std::unique_ptr<GArray, ArrayFree>;

struct ConfigFree {
  void operator()(PTZPortConfig *config) const
  {
    ptz_port_config_deallocate(config);
  }
};
using ConfigPtr = std::unique_ptr<PTZPortConfig, ConfigFree>;

struct ObjectUnref {
  void operator()(gpointer object) const
  {
    g_object_unref(object);
  }
};
// One reference on a GObject.
template <typename T> using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

} // namespace gyrant
