#include "pmd-listener.h"

#include "gyrant-unix-socket.h"

#include <gyrant-log.h>

#include <errno.h>
#include <grp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace {

constexpr mode_t kSocketMode = 0660;
// Port clients connect non-blocking, and a Unix socket refuses such a
// connect at once (EAGAIN) while the backlog is full: a burst of clients
// starting together must all get in before the loop accepts them, and those
// beyond MaxClients are then refused with a log line. The kernel caps it.
constexpr int kBacklog = SOMAXCONN;

bool fill_address(const char *path, sockaddr_un *address)
{
  *address = {};
  address->sun_family = AF_UNIX;
  if (strlen(path) >= sizeof(address->sun_path))
    return false;
  strncpy(address->sun_path, path, sizeof(address->sun_path) - 1);
  return true;
}

// Whether some process accepts connections on the socket at path; a full
// backlog (EAGAIN) also means someone listens.
bool socket_is_served(const char *path)
{
  GyrantUnixConnectResult result;
  gyrant::OwnedFd probe(gyrant_unix_connect(path, GYRANT_UNIX_CONNECT_NONBLOCK_BEFORE, &result));
  return probe || (result.step == GYRANT_UNIX_CONNECT_CONNECT && result.error == EAGAIN);
}

bool lookup_group(const char *group, gid_t *gid)
{
  long size = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct group entry {};
  struct group *found = nullptr;
  if (getgrnam_r(group, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return false;
  *gid = found->gr_gid;
  return true;
}

// Prepares the path for bind: gives TRUE when nothing is in the way any more.
bool clear_stale_socket(const char *path)
{
  struct stat status {};
  if (lstat(path, &status) != 0) {
    if (errno == ENOENT)
      return true;
    gyrant_log(LOG_ERR, "%s: cannot examine %s: %s", "pmd_listener_open", path, g_strerror(errno));
    return false;
  }
  if (!S_ISSOCK(status.st_mode)) {
    gyrant_log(LOG_ERR, "%s: %s exists and is not a socket; leaving it alone", "pmd_listener_open", path);
    return false;
  }
  if (socket_is_served(path)) {
    gyrant_log(LOG_ERR, "%s: %s is served by another running port manager", "pmd_listener_open", path);
    return false;
  }
  if (unlink(path) != 0) {
    gyrant_log(LOG_ERR, "%s: cannot remove stale socket %s: %s", "pmd_listener_open", path, g_strerror(errno));
    return false;
  }
  gyrant_log(LOG_INFO, "%s: replaced stale socket %s", "pmd_listener_open", path);
  return true;
}

void log_quiet_connections(PmdListener *listener)
{
  if (listener->connections_quiet > 0)
    gyrant_log(LOG_INFO, "%s: %s: %u more connections within %u ms, not logged one by one", "pmd_listener_accept",
               listener->path.c_str(), listener->connections_quiet, kPmdConnectionLogIntervalMs);
  listener->connections_quiet = 0;
}

gboolean on_quiet_summary(gpointer user_data)
{
  auto *listener = static_cast<PmdListener *>(user_data);
  listener->quiet_summary_timer = 0;
  log_quiet_connections(listener);
  return G_SOURCE_REMOVE;
}

// Whether a connection accepted now is logged one by one.
bool admit_to_log(PmdListener *listener)
{
  const gint64 interval_us = static_cast<gint64>(kPmdConnectionLogIntervalMs) * 1000;
  gint64 now = g_get_monotonic_time();
  if (listener->connections_logged == 0 || now - listener->log_interval_start_us >= interval_us) {
    listener->log_interval_start_us = now;
    listener->connections_logged = 0;
  }
  if (listener->connections_logged < kPmdConnectionsLogged) {
    listener->connections_logged++;
    return true;
  }
  listener->connections_quiet++;
  if (listener->quiet_summary_timer == 0) {
    gint64 left_us = listener->log_interval_start_us + interval_us - now;
    listener->quiet_summary_timer =
        g_timeout_add(static_cast<guint>(MAX(left_us, 0) / 1000 + 1), on_quiet_summary, listener);
  }
  return false;
}

} // namespace

gboolean pmd_listener_open(const char *path, const char *group, PmdListener *listener)
{
  sockaddr_un address;
  if (!fill_address(path, &address)) {
    gyrant_log(LOG_ERR, "%s: socket path %s is too long", "pmd_listener_open", path);
    return FALSE;
  }
  gid_t gid = 0;
  bool set_group = group != nullptr && *group != '\0';
  if (set_group && !lookup_group(group, &gid)) {
    gyrant_log(LOG_ERR, "%s: unknown group %s for %s", "pmd_listener_open", group, path);
    return FALSE;
  }
  g_autofree gchar *folder = g_path_get_dirname(path);
  if (g_mkdir_with_parents(folder, 0755) != 0) {
    gyrant_log(LOG_ERR, "%s: cannot create %s: %s", "pmd_listener_open", folder, g_strerror(errno));
    return FALSE;
  }
  if (!clear_stale_socket(path))
    return FALSE;

  gyrant::OwnedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    gyrant_log(LOG_ERR, "%s: socket: %s", "pmd_listener_open", g_strerror(errno));
    return FALSE;
  }
  // The node is created with the mode that bind derives from the umask;
  // narrowing it first leaves no moment in which others may connect.
  mode_t previous_umask = umask(0777 & ~kSocketMode);
  int bound = bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof(address));
  int bind_errno = errno;
  umask(previous_umask);
  if (bound != 0) {
    gyrant_log(LOG_ERR, "%s: bind %s: %s", "pmd_listener_open", path, g_strerror(bind_errno));
    return FALSE;
  }

  struct stat status {};
  const char *failed_step = nullptr;
  if (set_group && chown(path, static_cast<uid_t>(-1), gid) != 0)
    failed_step = "chown";
  else if (chmod(path, kSocketMode) != 0)
    failed_step = "chmod";
  else if (stat(path, &status) != 0)
    failed_step = "stat";
  else if (listen(fd.get(), kBacklog) != 0)
    failed_step = "listen";
  if (failed_step != nullptr) {
    gyrant_log(LOG_ERR, "%s: %s %s: %s", "pmd_listener_open", failed_step, path, g_strerror(errno));
    fd.reset();
    unlink(path);
    return FALSE;
  }

  listener->fd = std::move(fd);
  listener->path = path;
  listener->device = status.st_dev;
  listener->inode = status.st_ino;
  return TRUE;
}

void pmd_listener_close(PmdListener *listener)
{
  g_clear_handle_id(&listener->quiet_summary_timer, g_source_remove);
  log_quiet_connections(listener);
  if (!listener->fd)
    return;
  listener->fd.reset();
  struct stat status {};
  if (lstat(listener->path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) && status.st_dev == listener->device &&
      status.st_ino == listener->inode)
    unlink(listener->path.c_str());
}

gyrant::OwnedFd pmd_listener_accept(const PmdListener *listener)
{
  gyrant::OwnedFd fd(accept4(listener->fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!fd && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
    gyrant_log(LOG_ERR, "%s: accept on %s: %s", "pmd_listener_accept", listener->path.c_str(), g_strerror(errno));
  return fd;
}

guint pmd_listener_accept_batch(PmdListener *listener, const PmdAcceptFunc &accepted, guint batch)
{
  guint count = 0;
  while (count < batch) {
    gyrant::OwnedFd fd = pmd_listener_accept(listener);
    if (!fd)
      break;
    count++;
    accepted(std::move(fd), admit_to_log(listener));
  }
  return count;
}

gboolean pmd_peer_credentials(int fd, pid_t *pid, uid_t *uid)
{
  struct ucred credentials {};
  socklen_t size = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
    return FALSE;
  *pid = credentials.pid;
  *uid = credentials.uid;
  return TRUE;
}
