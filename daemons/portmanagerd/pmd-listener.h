// The listening Unix stream socket of one port-manager index.
#pragma once

#include <glib.h>
#include <sys/types.h>

#include <string>

struct PmdListener {
  int fd = -1;
  std::string path;
  // Identity of the node we bound, so that stopping removes only our own.
  dev_t device = 0;
  ino_t inode = 0;
};

// Binds and listens (non-blocking, close-on-exec) at path with mode 0660,
// the group set to `group` when it is not empty. A socket left by a crashed
// run (nobody accepts on it) is replaced; a live socket or a path that is not
// a socket is left alone and the call fails. Every failure is logged.
gboolean pmd_listener_open(const char *path, const char *group, PmdListener *listener);

// Closes the socket and removes its node if it is still the one we bound.
void pmd_listener_close(PmdListener *listener);

// Accepts one connection as a non-blocking, close-on-exec descriptor; -1
// when none is waiting or on failure (logged unless nothing was waiting).
int pmd_listener_accept(const PmdListener *listener);

// The peer's process and user from SO_PEERCRED; FALSE when unavailable.
gboolean pmd_peer_credentials(int fd, pid_t *pid, uid_t *uid);
