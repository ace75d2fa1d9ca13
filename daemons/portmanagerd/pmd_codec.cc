/*
 * Lets code that sends or receives on a descriptor work on bytes in memory, through a socket pair.
 * decode puts a message in at one end and has the callback read it from the other; encode has the
 * callback write and collects the bytes at the opposite end. open must succeed before either is
 * used. Both empty the pair before they return, because a leftover byte would become the start of
 * the next message.
 */
#include "pmd-codec.h"

#include <gyrant-log.h>

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Room for the largest message the daemon builds or accepts, with margin.
constexpr int kPairBufferSize = 256 * 1024;

} // namespace

PmdCodec::~PmdCodec()
{
  close_fd(&inject_fd_);
  close_fd(&library_fd_);
}

gboolean PmdCodec::open()
{
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
    gyrant_log(LOG_ERR, "%s: socketpair: %s", "pmd_codec_open", g_strerror(errno));
    return FALSE;
  }
  // Nobody reads one end while the other is being filled, so a whole message has to fit in the
  // socket buffers.
  for (int fd : pair) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kPairBufferSize, sizeof(kPairBufferSize));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kPairBufferSize, sizeof(kPairBufferSize));
  }
  inject_fd_ = pair[0];
  library_fd_ = pair[1];
  return TRUE;
}

// Reads until the socket is empty or fails; with out null the bytes are discarded.
void PmdCodec::drain(gint fd, std::vector<guint8> *out)
{
  guint8 chunk[4096];
  for (;;) {
    ssize_t count = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (count <= 0)
      return;
    if (out != nullptr)
      out->insert(out->end(), chunk, chunk + count);
  }
}

gboolean PmdCodec::decode(const guint8 *message, gsize length, const std::function<void(gint fd)> &receive)
{
  gsize sent = 0;
  while (sent < length) {
    // The reader runs only after this loop, so a full buffer cannot clear by waiting: it is a
    // failure, and the part already staged is drained.
    ssize_t count = send(inject_fd_, message + sent, length - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (count <= 0) {
      gyrant_log(LOG_ERR, "%s: cannot stage a message of %" G_GSIZE_FORMAT " bytes: %s", "pmd_codec_decode", length,
                 count < 0 ? g_strerror(errno) : "no room");
      drain(library_fd_, nullptr);
      return FALSE;
    }
    sent += static_cast<gsize>(count);
  }
  receive(library_fd_);
  drain(library_fd_, nullptr);
  return TRUE;
}

gboolean PmdCodec::encode(const std::function<gboolean(gint fd)> &send_message, std::vector<guint8> *out)
{
  // Collected apart from out, so that a failed send leaves the caller's bytes as they were while
  // the pair is still emptied.
  std::vector<guint8> bytes;
  gboolean sent = send_message(library_fd_);
  drain(inject_fd_, &bytes);
  if (!sent)
    return FALSE;
  out->insert(out->end(), bytes.begin(), bytes.end());
  return TRUE;
}
