// The camera at the far end of the road benchmark: a process of its own that
// answers every 7 bytes it receives with 7 bytes (the same 7 back, as a
// Pelco-D camera answers a query with a frame of the same size). It does
// nothing else, so what the benchmark measures is the road, not the camera.
//
//   bench_camera --pty LINK      makes a pseudo-terminal, answers on its
//                                master and links LINK to the slave, which
//                                the road opens (the daemon's pty port, or
//                                the benchmark itself for the bare road)
//   bench_camera --open DEVICE   opens a terminal someone else made (the
//                                slave of socat's PTY address) and answers
//                                on it
//   bench_camera --listen PATH   listens on a Unix stream socket and answers
//                                each connection in turn, as the encoder
//                                daemon's coax socket would
//
// It prints "ready" on standard output once it answers, and ends on SIGTERM
// or when its line goes away.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace {

constexpr size_t kFrameLength = 7;

int fail(const char *what, const std::string &where)
{
  fprintf(stderr, "bench_camera: %s %s: %s\n", what, where.c_str(), strerror(errno));
  return 1;
}

bool make_raw(int fd)
{
  struct termios attributes {};
  if (tcgetattr(fd, &attributes) != 0)
    return false;
  cfmakeraw(&attributes);
  attributes.c_cc[VMIN] = 1;
  attributes.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSANOW, &attributes) == 0;
}

bool write_all(int fd, const unsigned char *bytes, size_t length)
{
  while (length > 0) {
    ssize_t count = write(fd, bytes, length);
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0)
      return false;
    bytes += count;
    length -= static_cast<size_t>(count);
  }
  return true;
}

// Answers frames on a blocking descriptor until it fails or ends.
void answer(int fd)
{
  unsigned char frame[kFrameLength];
  size_t filled = 0;
  for (;;) {
    ssize_t count = read(fd, frame + filled, kFrameLength - filled);
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0)
      return;
    filled += static_cast<size_t>(count);
    if (filled < kFrameLength)
      continue;
    filled = 0;
    if (!write_all(fd, frame, kFrameLength))
      return;
  }
}

void say_ready()
{
  printf("ready\n");
  fflush(stdout);
}

int serve_new_pty(const std::string &link)
{
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
    return fail("cannot make a pseudo-terminal for", link);
  const char *slave_path = ptsname(master);
  // Holding the slave open keeps the master from reading end-of-line errors
  // while the road has not opened it yet or reopens it; the camera never
  // reads this descriptor, so every byte goes to the road's reader.
  int slave = slave_path != nullptr ? open(slave_path, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  if (slave < 0 || !make_raw(slave))
    return fail("cannot open the slave for", link);
  unlink(link.c_str());
  if (symlink(slave_path, link.c_str()) != 0)
    return fail("cannot link", link);
  say_ready();
  answer(master);
  return 0;
}

int serve_device(const std::string &device)
{
  int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 || !make_raw(fd))
    return fail("cannot open", device);
  say_ready();
  answer(fd);
  return 0;
}

int serve_socket(const std::string &path)
{
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return fail("cannot listen on", path);
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unlink(path.c_str());
  if (listener < 0 || bind(listener, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 ||
      listen(listener, 8) != 0)
    return fail("cannot listen on", path);
  say_ready();
  for (;;) {
    int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED)
        continue;
      return fail("cannot accept on", path);
    }
    answer(connection);
    close(connection);
  }
}

} // namespace

int main(int argc, char **argv)
{
  if (argc != 3) {
    fprintf(stderr, "usage: bench_camera --pty LINK | --open DEVICE | --listen PATH\n");
    return 2;
  }
  std::string mode = argv[1];
  std::string where = argv[2];
  if (mode == "--pty")
    return serve_new_pty(where);
  if (mode == "--open")
    return serve_device(where);
  if (mode == "--listen")
    return serve_socket(where);
  fprintf(stderr, "bench_camera: unknown mode %s\n", mode.c_str());
  return 2;
}
