#include "camera_socket.h"

#include <glib-unix.h>
#include <glib/gstdio.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "gyrant-unix-socket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ptz_sim {

namespace {

bool fill_address(const std::string &path, sockaddr_un *address)
{
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, because the terminating zero needs a byte. The
  // memset above supplies that zero, as memcpy copies only the characters.
  if (path.size() >= sizeof address->sun_path)
    return false;
  std::memcpy(address->sun_path, path.c_str(), path.size());
  return true;
}

// Whether a peer still listens at the socket file.
bool someone_listens(const std::string &path)
{
  gyrant::OwnedFd probe(gyrant_unix_connect(path.c_str(), GYRANT_UNIX_CONNECT_BLOCKING, nullptr));
  return static_cast<bool>(probe);
}

} // namespace

CameraSocket::CameraSocket(std::string path, CameraModel *camera, bool verbose, std::string label)
    : path_(std::move(path)), camera_(camera), verbose_(verbose), label_(std::move(label))
{
}

CameraSocket::~CameraSocket()
{
  for (Connection &connection : connections_) {
    g_source_remove(connection.source);
    connection.fd.reset();
  }
  if (listener_source_ != 0)
    g_source_remove(listener_source_);
  if (listen_fd_) {
    listen_fd_.reset();
    struct stat status;
    if (lstat(path_.c_str(), &status) == 0 && status.st_dev == socket_device_ && status.st_ino == socket_inode_)
      unlink(path_.c_str());
  }
}

bool CameraSocket::clear_path()
{
  sockaddr_un address;
  if (!fill_address(path_, &address)) {
    std::fprintf(stderr, "ptz-sim: %s: the socket path is %zu characters long; at most %zu fit\n", path_.c_str(),
                 path_.size(), sizeof address.sun_path - 1);
    return false;
  }
  struct stat status;
  if (lstat(path_.c_str(), &status) != 0)
    return true;
  if (!S_ISSOCK(status.st_mode)) {
    std::fprintf(stderr, "ptz-sim: %s exists and is not a socket; not replacing it\n", path_.c_str());
    return false;
  }
  if (someone_listens(path_)) {
    std::fprintf(stderr, "ptz-sim: %s: another peer listens there already\n", path_.c_str());
    return false;
  }
  unlink(path_.c_str());
  return true;
}

bool CameraSocket::listen()
{
  g_autofree gchar *folder = g_path_get_dirname(path_.c_str());
  if (g_mkdir_with_parents(folder, 0755) != 0) {
    std::fprintf(stderr, "ptz-sim: cannot make %s: %s\n", folder, g_strerror(errno));
    return false;
  }
  if (!clear_path())
    return false;

  sockaddr_un address;
  fill_address(path_, &address);
  listen_fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listen_fd_ || bind(listen_fd_.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_.get(), 8) != 0) {
    std::fprintf(stderr, "ptz-sim: cannot listen on %s: %s\n", path_.c_str(), g_strerror(errno));
    return false;
  }
  struct stat status;
  if (lstat(path_.c_str(), &status) == 0) {
    socket_device_ = status.st_dev;
    socket_inode_ = status.st_ino;
  }
  listener_source_ = g_unix_fd_add(listen_fd_.get(), G_IO_IN, on_listener, this);
  return true;
}

void CameraSocket::say(const std::string &line) const
{
  if (!verbose_)
    return;
  std::printf("ptz-sim: %s: %s\n", label_.c_str(), line.c_str());
  std::fflush(stdout);
}

gboolean CameraSocket::on_listener(gint, GIOCondition, gpointer user_data)
{
  static_cast<CameraSocket *>(user_data)->accept_all();
  return G_SOURCE_CONTINUE;
}

void CameraSocket::accept_all()
{
  for (;;) {
    gyrant::OwnedFd fd(accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      if (errno == EINTR)
        continue;
      if (errno != EAGAIN)
        std::fprintf(stderr, "ptz-sim: %s: accept failed: %s\n", label_.c_str(), g_strerror(errno));
      return;
    }
    connections_opened_++;
    if (connections_.size() >= kMaxConnections) {
      fd.reset();
      std::fprintf(stderr, "ptz-sim: %s: connection %u refused: %zu connections are open already\n", label_.c_str(),
                   connections_opened_, connections_.size());
      continue;
    }
    const int watched = fd.get();
    Connection &connection = connections_.emplace_back(Connection{this, connections_opened_, std::move(fd), 0, {}});
    connection.source =
        g_unix_fd_add(watched, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_connection, &connection);
    say("connection " + std::to_string(connection.number) + " opened on " + path_);
  }
}

void CameraSocket::end_connection(std::list<Connection>::iterator connection, const char *why)
{
  connection->fd.reset();
  say("connection " + std::to_string(connection->number) + " closed: " + why);
  connections_.erase(connection);
}

// An answer goes to the connection that asked. One that does not fit that
// socket's buffer now is dropped: the camera does not wait for a listener
// that does not read.
gboolean CameraSocket::on_connection(gint fd, GIOCondition, gpointer user_data)
{
  auto *connection = static_cast<Connection *>(user_data);
  CameraSocket *self = connection->owner;
  const CameraModel::Send send = [fd](const guint8 *bytes, std::size_t length) {
    return ::send(fd, bytes, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
  };
  int error = 0;
  if (self->camera_->feed_from(fd, &connection->decoder, send, &error))
    return G_SOURCE_CONTINUE;
  for (auto it = self->connections_.begin(); it != self->connections_.end(); ++it)
    if (&*it == connection) {
      self->end_connection(it, error != 0 ? g_strerror(error) : "end of stream");
      break;
    }
  return G_SOURCE_REMOVE;
}

} // namespace ptz_sim
