// A camera behind a Unix stream socket: the peers that carry PTZ bytes over
// a socket (the encoder daemon's coax socket, a remote channel's socket)
// listen with one of these. Connections are served one after another, as a
// camera line has one talker at a time: while one is open, the next waits
// in the listen backlog. Each connection starts with a fresh frame decoder;
// the camera's position and presets carry over.
#pragma once

#include <glib.h>

#include <string>

#include "camera_model.h"

namespace ptz_sim {

class CameraSocket {
public:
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
  static gboolean on_listener(gint fd, GIOCondition condition, gpointer user_data);
  static gboolean on_connection(gint fd, GIOCondition condition, gpointer user_data);

  bool clear_path();
  void watch_listener();
  void accept_one();
  void end_connection(const char *why);
  bool send(const guint8 *bytes, std::size_t length);
  void say(const std::string &line) const;

  std::string path_;
  CameraModel *camera_;
  bool verbose_;
  std::string label_;
  int listen_fd_ = -1;
  int connection_fd_ = -1;
  guint listener_source_ = 0;
  guint connection_source_ = 0;
  pelco_d::StreamDecoder decoder_;
  guint connections_ = 0;
  dev_t socket_device_ = 0;
  ino_t socket_inode_ = 0;
};

} // namespace ptz_sim
