#include "pmd-notify.h"

#include "gyrant-owned.h"

#include <gyrant-log.h>

#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The notification protocol is one datagram of newline-separated
// assignments to the AF_UNIX socket that NOTIFY_SOCKET names: a path, or an
// abstract name written with a leading '@'. Sent here directly rather than
// through the service manager's client library, which would bring half a
// dozen libraries into the daemon's memory for this one datagram. 0 when
// no manager listens, a negative errno when it could not be told.
int send_notification(const std::string &message)
{
  const char *socket_name = g_getenv("NOTIFY_SOCKET");
  if (socket_name == nullptr || socket_name[0] == '\0')
    return 0;
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  size_t length = strlen(socket_name);
  if ((socket_name[0] != '/' && socket_name[0] != '@') || length >= sizeof(address.sun_path))
    return -EINVAL;
  memcpy(address.sun_path, socket_name, length);
  if (address.sun_path[0] == '@')
    address.sun_path[0] = '\0';
  socklen_t address_length =
      static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length + (socket_name[0] == '/' ? 1 : 0));
  gyrant::OwnedFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return -errno;
  ssize_t sent;
  do
    sent = sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const struct sockaddr *>(&address), address_length);
  while (sent < 0 && errno == EINTR);
  return sent < 0 ? -errno : 1;
}

// Only a manager that could not be told is worth a line.
void notify(const char *what, const std::string &message)
{
  int result = send_notification(message);
  if (result < 0)
    gyrant_log(LOG_WARNING, "%s: cannot tell the service manager %s: %s", "pmd_notify", what, strerror(-result));
}

} // namespace

void pmd_notify_ready(const std::string &status)
{
  notify("READY", "READY=1\nSTATUS=" + status);
}

void pmd_notify_reloading(void)
{
  notify("RELOADING", "RELOADING=1\nSTATUS=reloading the configuration");
}

void pmd_notify_stopping(void)
{
  notify("STOPPING", "STOPPING=1\nSTATUS=stopping");
}
