// Puts the library's protocol functions to work inside a non-blocking daemon.
//
// The receivers and senders of the protocol library read and write one
// descriptor and may wait on it for seconds. The daemon never hands them a
// client socket: it buffers each client's bytes itself and only passes a
// message on once the message is complete. The codec owns one socket pair;
// decoding writes a complete message into one end and lets the library's
// receiver read it from the other, where every byte is already waiting, so
// no receiver ever waits. Encoding lets the library's sender write into the
// pair and collects the bytes for the client's bounded output queue. Both
// ends are drained after every call, so nothing of one message can leak into
// the next.
#pragma once

#include <gyrant-ports/ptz-port-protocol.h>

#include <functional>
#include <vector>

class PmdCodec {
public:
  PmdCodec() = default;
  ~PmdCodec();
  PmdCodec(const PmdCodec &) = delete;
  PmdCodec &operator=(const PmdCodec &) = delete;

  // FALSE (logged) when the socket pair cannot be made.
  gboolean open();

  // Runs receive(descriptor) with the descriptor holding exactly the bytes
  // of message. FALSE when the message could not be handed over.
  gboolean decode(const guint8 *message, gsize length, const std::function<void(gint fd)> &receive);

  // Runs send(descriptor) and appends what it wrote to out. FALSE when
  // nothing complete came out.
  gboolean encode(const std::function<gboolean(gint fd)> &send, std::vector<guint8> *out);

private:
  void drain(gint fd, std::vector<guint8> *out);

  // inject_fd_ is written by the daemon and read by the library; library_fd_
  // is the end the library's functions are given.
  gint inject_fd_ = -1;
  gint library_fd_ = -1;
};
