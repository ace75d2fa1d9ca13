/*
 * Publishes a simulated interrupt level on a Unix stream socket and pushes changes to the
 * connected readers. serve builds the object step by step, and an early return destroys the
 * half-built one, so the destructor copes with descriptors still at -1 and a thread that was not
 * started. Once running, the accepting thread adds readers while set walks the same list, so
 * mutex_ guards both the list and the level. An eventfd wakes the thread for shutdown, and the
 * thread is joined before its descriptors close.
 */
#include "sim_irq_line.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gyrant-sysroot.h"

namespace ptz_sim {

namespace {

constexpr const char *kLineFolder = "/run/ugpio";

bool fill_address(const std::string &path, sockaddr_un *address)
{
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // One byte is kept for the terminating NUL: with the 108-byte sun_path of Linux, a path of 107
  // bytes fits and one of 108 is refused.
  if (path.size() >= sizeof address->sun_path)
    return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Someone accepts connections at path.
bool line_is_served(const sockaddr_un &address)
{
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0)
    return false;
  bool served = connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
  close(probe);
  return served;
}

} // namespace

std::unique_ptr<SimIrqLine> SimIrqLine::serve(const std::string &line, std::string *error)
{
  std::unique_ptr<SimIrqLine> served(new SimIrqLine());
  g_autofree gchar *folder = gyrant_sysroot_path(kLineFolder);
  served->path_ = std::string(folder) + "/" + line;

  sockaddr_un address;
  if (!fill_address(served->path_, &address)) {
    *error = "the socket path " + served->path_ + " is too long";
    return nullptr;
  }
  if (g_mkdir_with_parents(folder, 0755) != 0) {
    *error = std::string("cannot make ") + folder + ": " + g_strerror(errno);
    return nullptr;
  }
  struct stat status;
  // lstat looks at the entry itself, so a symbolic link, even one to a socket, is refused rather
  // than followed.
  if (lstat(served->path_.c_str(), &status) == 0) {
    if (!S_ISSOCK(status.st_mode)) {
      *error = served->path_ + " exists and is not a socket; not replacing it";
      return nullptr;
    }
    if (line_is_served(address)) {
      *error = "the line " + line + " is served by another owner at " + served->path_;
      return nullptr;
    }
    unlink(served->path_.c_str());
  }

  served->listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (served->listen_fd_ < 0 ||
      bind(served->listen_fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
      listen(served->listen_fd_, 16) != 0) {
    *error = "cannot serve " + served->path_ + ": " + g_strerror(errno);
    return nullptr;
  }
  // The destructor compares these numbers before it unlinks. They are still 0 when bind fails, so
  // a file made by someone else is not taken for ours.
  struct stat bound;
  if (stat(served->path_.c_str(), &bound) == 0) {
    served->socket_device_ = bound.st_dev;
    served->socket_inode_ = bound.st_ino;
  }
  served->stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (served->stop_fd_ < 0) {
    *error = std::string("cannot make an eventfd: ") + g_strerror(errno);
    unlink(served->path_.c_str());
    return nullptr;
  }
  // Started last, because the thread reads the path and both descriptors without the lock and they
  // must not change any more.
  served->acceptor_ = std::thread(&SimIrqLine::accept_readers, served.get());
  return served;
}

SimIrqLine::~SimIrqLine()
{
  if (acceptor_.joinable()) {
    // An eventfd takes an 8-byte integer. Nobody reads it back, so the descriptor stays readable
    // and the stop is seen even if the thread is not in poll yet.
    const guint64 one = 1;
    if (write(stop_fd_, &one, sizeof one) != sizeof one)
      g_error("SimIrqLine: cannot stop the accepting thread: %s", g_strerror(errno));
    acceptor_.join();
  }
  if (listen_fd_ >= 0) {
    // The path may have been taken over by another owner since; only a
    // socket that is still ours goes.
    struct stat at_path;
    if (lstat(path_.c_str(), &at_path) == 0 && at_path.st_dev == socket_device_ && at_path.st_ino == socket_inode_)
      unlink(path_.c_str());
    close(listen_fd_);
  }
  if (stop_fd_ >= 0)
    close(stop_fd_);
  for (int reader : readers_)
    close(reader);
}

bool SimIrqLine::send_level(int fd, int level)
{
  const char byte = level ? '1' : '0';
  for (;;) {
    // MSG_DONTWAIT makes a full socket an error instead of blocking the caller, which holds the
    // mutex; MSG_NOSIGNAL does the same for a closed peer instead of raising SIGPIPE.
    ssize_t sent = send(fd, &byte, 1, MSG_OOB | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent == 1)
      return true;
    if (sent < 0 && errno == EINTR)
      continue;
    return false;
  }
}

void SimIrqLine::accept_readers()
{
  pollfd watched[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      g_printerr("ptz-sim: line %s: poll failed: %s\n", path_.c_str(), g_strerror(errno));
      return;
    }
    if (watched[1].revents != 0)
      return;
    int reader = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (reader < 0)
      continue;
    // The first byte and the entry in the list belong under one lock: a set between them would
    // change the level without telling this reader.
    std::lock_guard<std::mutex> lock(mutex_);
    if (send_level(reader, level_))
      readers_.push_back(reader);
    else
      close(reader);
  }
}

void SimIrqLine::set(int level)
{
  // Any non-zero value counts as 1, so set(2) after set(1) is no change and sends nothing, just
  // like set(0) on a fresh line.
  level = level ? 1 : 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (level == level_)
    return;
  level_ = level;
  // A reader that is gone, or one that lets its socket fill up, leaves.
  std::erase_if(readers_, [level](int reader) {
    if (send_level(reader, level))
      return false;
    close(reader);
    return true;
  });
}

int SimIrqLine::get() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return level_;
}

} // namespace ptz_sim
