/* Connecting a Unix stream socket, for the port kinds that reach a peer
 * through one (the port client, the coax port, the remote port). The helper
 * does the steps and reports which one failed with its errno; each port kind
 * logs its own texts from that. */
#ifndef GYRANT_UNIX_SOCKET_H
#define GYRANT_UNIX_SOCKET_H

#include <gyrant-ports/gyrant-export.h>

GYRANT_BEGIN_DECLS

typedef enum {
  GYRANT_UNIX_CONNECT_DONE = 0,
  GYRANT_UNIX_CONNECT_SOCKET,        /* socket() failed */
  GYRANT_UNIX_CONNECT_PATH_TOO_LONG, /* the path does not fit sun_path (108 bytes with its NUL) */
  GYRANT_UNIX_CONNECT_CONNECT,       /* connect() failed */
  GYRANT_UNIX_CONNECT_GET_FLAGS,     /* fcntl(F_GETFL) failed */
  GYRANT_UNIX_CONNECT_SET_FLAGS,     /* fcntl(F_SETFL) with O_NONBLOCK failed */
} GyrantUnixConnectStep;

typedef enum {
  /* The socket stays blocking. */
  GYRANT_UNIX_CONNECT_BLOCKING,
  /* O_NONBLOCK is set right after the socket is made, so the connect itself
   * does not wait: a listener whose backlog is full fails with EAGAIN. */
  GYRANT_UNIX_CONNECT_NONBLOCK_BEFORE,
  /* The connect waits as a blocking one does; O_NONBLOCK is set after it. */
  GYRANT_UNIX_CONNECT_NONBLOCK_AFTER,
} GyrantUnixConnectMode;

typedef struct {
  GyrantUnixConnectStep step; /* GYRANT_UNIX_CONNECT_DONE on success */
  int error;                  /* errno of the failed step; 0 for PATH_TOO_LONG */
} GyrantUnixConnectResult;

/* Connects an AF_UNIX stream socket (close-on-exec) to path. Gives the
 * descriptor, or -1 with the failed step and its errno in *result (which may
 * be null). Steps run in this order: socket, (flags for NONBLOCK_BEFORE),
 * path length, connect, (flags for NONBLOCK_AFTER); after a failure the
 * socket is closed and errno is the step's errno. */
int gyrant_unix_connect(const char *path, GyrantUnixConnectMode mode, GyrantUnixConnectResult *result);

GYRANT_END_DECLS

#endif /* GYRANT_UNIX_SOCKET_H */
