// A camera behind a Unix stream socket: the peers that carry PTZ bytes over
// a socket (the encoder daemon's coax socket, a remote channel's socket)
// listen with one of these. Every connection is served at once, as the
// encoder daemon serves every client of its socket: one camera behind the
// socket, each answer sent to the connection whose query it answers. Each
// connection has a frame decoder of its own, so half a frame on one never
// joins the bytes of another; the camera's position and presets are shared.
// Beyond kMaxConnections open at once, a new connection is closed at once
// and the refusal written to standard error.
#pragma once

#include <glib.h>

#include <list>
#include <string>

#include "camera_model.h"
#include "gyrant-owned-fd.h"

namespace ptz_sim {

class CameraSocket {
public:
  static constexpr std::size_t kMaxConnections = 64;

  // label names the socket in --verbose lines ("encoder", "channel 2").
  CameraSocket(std::string path, CameraModel *camera, bool verbose, std::string label);
  // Closes the sockets and removes the socket file, unless another peer has
  // put its own there since.
  ~CameraSocket();
  CameraSocket(const CameraSocket &) = delete;
  CameraSocket &operator=(const CameraSocket &) = delete;

  // Makes the folders, replaces a socket that nobody listens on any more and
  // listens; refuses anything else at the path. The problem goes to standard
  // error.
  bool listen();

  const std::string &path() const
  {
    return path_;
  }

private:
  struct Connection {
    CameraSocket *owner;
    guint number;
    gyrant::OwnedFd fd;
    guint source = 0;
    pelco_d::StreamDecoder decoder;
  };

  static gboolean on_listener(gint fd, GIOCondition condition, gpointer user_data);
  static gboolean on_connection(gint fd, GIOCondition condition, gpointer user_data);

  bool clear_path();
  void accept_all();
  void end_connection(std::list<Connection>::iterator connection, const char *why);
  void say(const std::string &line) const;

  std::string path_;
  CameraModel *camera_;
  bool verbose_;
  std::string label_;
  gyrant::OwnedFd listen_fd_;
  guint listener_source_ = 0;
  // A list, so that each watch's pointer to its connection stays valid.
  std::list<Connection> connections_;
  guint connections_opened_ = 0;
  dev_t socket_device_ = 0;
  ino_t socket_inode_ = 0;
};

} // namespace ptz_sim
