// The listening Unix stream socket of one port-manager index.
#pragma once

#include <glib.h>
#include <sys/types.h>

#include <functional>
#include <string>

// Connections taken per wake-up of a listener: a burst of connections on
// one index yields to the rest of the loop after this many, and the
// level-triggered watch brings the listener back for the rest.
constexpr guint kPmdAcceptBatch = 16;
// Connections per interval whose lines (connected, refused, ended) are
// logged one by one; those beyond are counted, and one line at the end of
// the interval says how many there were.
constexpr guint kPmdConnectionsLogged = 32;
constexpr guint kPmdConnectionLogIntervalMs = 1000;

struct PmdListener {
  int fd = -1;
  std::string path;
  // Identity of the node we bound, so that stopping removes only our own.
  dev_t device = 0;
  ino_t inode = 0;

  // The connections of this interval, logged and not logged.
  gint64 log_interval_start_us = 0;
  guint connections_logged = 0;
  guint connections_quiet = 0;
  guint quiet_summary_timer = 0;
};

// Binds and listens (non-blocking, close-on-exec) at path with mode 0660,
// the group set to `group` when it is not empty. A socket left by a crashed
// run (nobody accepts on it) is replaced; a live socket or a path that is not
// a socket is left alone and the call fails. Every failure is logged.
gboolean pmd_listener_open(const char *path, const char *group, PmdListener *listener);

// Closes the socket and removes its node if it is still the one we bound;
// says how many connections of this interval went unlogged.
void pmd_listener_close(PmdListener *listener);

// Accepts one connection as a non-blocking, close-on-exec descriptor; -1
// when none is waiting or on failure (logged unless nothing was waiting).
int pmd_listener_accept(const PmdListener *listener);

// fd: the connection, the callee's from now on; logged: whether its lines
// are logged one by one (see kPmdConnectionsLogged).
using PmdAcceptFunc = std::function<void(int fd, bool logged)>;

// Accepts the connections that wait, at most batch of them, handing each to
// accepted; the number accepted. Those beyond the batch wait for the next
// wake-up of the listener, so that the loop serves everything else between.
guint pmd_listener_accept_batch(PmdListener *listener, const PmdAcceptFunc &accepted, guint batch = kPmdAcceptBatch);

// The peer's process and user from SO_PEERCRED; FALSE when unavailable.
gboolean pmd_peer_credentials(int fd, pid_t *pid, uid_t *uid);
