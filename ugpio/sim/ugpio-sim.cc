// Simulated lines: the owner serves the level on a Unix stream socket, one
// out-of-band byte per change, and the reading side takes those bytes in line.
// The reading side's calls stand in front of libugpio's and hand every
// request for a line that is not simulated on to it.

#include <ugpio/ugpio-sim.h>

#include "ugpio-private.h"

#include <dlfcn.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

using namespace ugpio_internal;

namespace {

constexpr int kFirstLevelTimeoutMs = 2000;
// How long the owner waits for a reader whose socket is full.
constexpr int kReaderSendTimeoutMs = 1000;

bool fill_address(const std::string &path, sockaddr_un &address)
{
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool make_folders(const std::string &path)
{
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (mkdir(path.substr(0, slash).c_str(), 0755) < 0 && errno != EEXIST)
      return false;
  }
  return true;
}

int connect_to(const std::string &path)
{
  sockaddr_un address;
  if (!fill_address(path, address))
    return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) < 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// A socket at path that nobody accepts on is what a crashed owner leaves.
bool stale_socket(const std::string &path)
{
  int fd = connect_to(path);
  if (fd >= 0) {
    close(fd);
    return false;
  }
  return errno == ECONNREFUSED;
}

int listen_at(const std::string &path)
{
  sockaddr_un address;
  if (!fill_address(path, address) || !make_folders(path))
    return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  int bound = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
  if (bound < 0 && errno == EADDRINUSE && stale_socket(path)) {
    unlink(path.c_str());
    bound = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
  }
  if (bound < 0 || listen(fd, 16) < 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool send_level(int fd, int level)
{
  const char byte = level != 0 ? '1' : '0';
  ssize_t sent;
  do {
    sent = send(fd, &byte, 1, MSG_OOB | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == 1;
}

} // namespace

struct ugpio_sim_line {
  std::string path;
  int listen_fd = -1;
  int wake_fd = -1;
  std::thread server;

  std::mutex mutex;
  // Signalled under mutex whenever readers changed.
  std::condition_variable readers_changed;
  int level = 0;
  std::vector<int> readers;

  // Under mutex. A reader that cannot take its byte is shut down; the
  // server thread then sees the hang-up and closes it.
  void send_to_all()
  {
    for (int reader : readers)
      if (!send_level(reader, level))
        shutdown(reader, SHUT_RDWR);
  }

  void accept_reader()
  {
    int reader = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (reader < 0)
      return;
    const timeval send_timeout = {kReaderSendTimeoutMs / 1000, (kReaderSendTimeoutMs % 1000) * 1000};
    setsockopt(reader, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    std::lock_guard<std::mutex> guard(mutex);
    if (!send_level(reader, level)) {
      close(reader);
      return;
    }
    readers.push_back(reader);
    readers_changed.notify_all();
  }

  // Readers never send; a readable or hung-up reader has gone. Its end is
  // closed before the count changes, so a waiter for the count finds it
  // closed.
  void drop_reader(int reader)
  {
    std::lock_guard<std::mutex> guard(mutex);
    for (auto it = readers.begin(); it != readers.end(); ++it) {
      if (*it == reader) {
        readers.erase(it);
        break;
      }
    }
    close(reader);
    readers_changed.notify_all();
  }

  void serve()
  {
    std::vector<pollfd> watched;
    for (;;) {
      watched.clear();
      watched.push_back({wake_fd, POLLIN, 0});
      watched.push_back({listen_fd, POLLIN, 0});
      {
        std::lock_guard<std::mutex> guard(mutex);
        for (int reader : readers)
          watched.push_back({reader, POLLIN | POLLRDHUP, 0});
      }
      if (poll(watched.data(), watched.size(), -1) < 0) {
        if (errno == EINTR)
          continue;
        return;
      }
      if (watched[0].revents != 0)
        return;
      if (watched[1].revents & POLLIN)
        accept_reader();
      for (size_t i = 2; i < watched.size(); i++)
        if (watched[i].revents != 0)
          drop_reader(watched[i].fd);
    }
  }
};

extern "C" ugpio_sim_line_t *ugpio_sim_line_new(const char *name)
{
  if (!valid_line_name(name)) {
    errno = EINVAL;
    return nullptr;
  }
  try {
    auto line = std::make_unique<ugpio_sim_line>();
    line->path = sim_socket_path(name);
    line->listen_fd = listen_at(line->path);
    if (line->listen_fd < 0)
      return nullptr;
    line->wake_fd = eventfd(0, EFD_CLOEXEC);
    if (line->wake_fd < 0) {
      int error = errno;
      close(line->listen_fd);
      unlink(line->path.c_str());
      errno = error;
      return nullptr;
    }
    ugpio_sim_line *raw = line.get();
    line->server = std::thread([raw] { raw->serve(); });
    return line.release();
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
  } catch (const std::system_error &error) {
    errno = error.code().value();
  }
  return nullptr;
}

extern "C" int ugpio_sim_line_set(ugpio_sim_line_t *line, int level)
{
  if (line == nullptr || (level != 0 && level != 1)) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> guard(line->mutex);
  if (line->level == level)
    return 0;
  line->level = level;
  line->send_to_all();
  return 0;
}

extern "C" int ugpio_sim_line_glitch(ugpio_sim_line_t *line)
{
  if (line == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> guard(line->mutex);
  line->send_to_all();
  return 0;
}

extern "C" int ugpio_sim_line_readers(ugpio_sim_line_t *line)
{
  if (line == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> guard(line->mutex);
  return static_cast<int>(line->readers.size());
}

extern "C" int ugpio_sim_line_wait_readers(ugpio_sim_line_t *line, unsigned int count, int timeout_ms)
{
  if (line == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::unique_lock<std::mutex> guard(line->mutex);
  const bool reached = line->readers_changed.wait_for(guard, std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0),
                                                      [line, count] { return line->readers.size() == count; });
  return reached ? 1 : 0;
}

extern "C" int ugpio_sim_line_get(ugpio_sim_line_t *line)
{
  if (line == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> guard(line->mutex);
  return line->level;
}

extern "C" void ugpio_sim_line_free(ugpio_sim_line_t *line)
{
  if (line == nullptr)
    return;
  const uint64_t stop = 1;
  if (write(line->wake_fd, &stop, sizeof stop) != sizeof stop)
    shutdown(line->listen_fd, SHUT_RDWR);
  line->server.join();
  for (int reader : line->readers)
    close(reader);
  close(line->listen_fd);
  close(line->wake_fd);
  unlink(line->path.c_str());
  delete line;
}

// ------------------------------------------------------------------------
// The reading side

namespace {

constexpr unsigned int kKnownFlags = UGPIO_FLAG_INPUT | UGPIO_FLAG_EDGE_BOTH;

// A handle of a simulated line.
struct SimGpio {
  unsigned int number = 0;
  std::string label;
  std::string path; // the owner's socket
  int value_fd = -1;
  int level = 0; // the last level received
};

// The handles this library gave out; every other handle is libugpio's.
std::mutex handles_mutex;
std::set<const void *> *handles = new std::set<const void *>;

SimGpio *simulated(ugpio_t *gpio)
{
  std::lock_guard<std::mutex> guard(handles_mutex);
  return handles->count(gpio) > 0 ? reinterpret_cast<SimGpio *>(gpio) : nullptr;
}

ugpio_t *give_out(SimGpio *gpio)
{
  std::lock_guard<std::mutex> guard(handles_mutex);
  handles->insert(gpio);
  return reinterpret_cast<ugpio_t *>(gpio);
}

// What libugpio takes; anything else goes on to it, to be refused there.
bool usable_flags(unsigned int flags)
{
  return (flags & ~kKnownFlags) == 0 && ((flags & UGPIO_FLAG_INPUT) != 0 || (flags & UGPIO_FLAG_EDGE_BOTH) == 0);
}

// libugpio's own call of that name, found behind this library.
template <typename Call> Call next_call(const char *name)
{
  return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

#define UGPIO_NEXT(name, ...)                                                                                          \
  do {                                                                                                                 \
    static const auto call = next_call<decltype(&name)>(#name);                                                        \
    if (call == nullptr) {                                                                                             \
      errno = ENOSYS;                                                                                                  \
      return failed;                                                                                                   \
    }                                                                                                                  \
    return call(__VA_ARGS__);                                                                                          \
  } while (false)

ugpio_t *request_simulated(const std::string &path, unsigned int number, const char *label)
{
  try {
    auto gpio = std::make_unique<SimGpio>();
    gpio->number = number;
    gpio->label = label != nullptr ? label : "";
    gpio->path = path;
    return give_out(gpio.release());
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return nullptr;
  }
}

int sim_get_value(SimGpio *gpio)
{
  for (;;) {
    char levels[64];
    ssize_t got = recv(gpio->value_fd, levels, sizeof levels, MSG_DONTWAIT);
    if (got > 0) {
      for (ssize_t i = 0; i < got; i++)
        if (levels[i] == '0' || levels[i] == '1')
          gpio->level = levels[i] - '0';
      continue;
    }
    if (got == 0) {
      errno = ECONNRESET;
      return -1;
    }
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return gpio->level;
    return -1;
  }
}

int sim_open(SimGpio *gpio)
{
  int fd = connect_to(gpio->path);
  if (fd < 0)
    return -1;
  // Out-of-band bytes stay in the stream, in order; the mark only raises
  // POLLPRI until the byte under it is read.
  const int in_line = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &in_line, sizeof in_line) < 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFirstLevelTimeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd first = {fd, POLLIN | POLLPRI, 0};
    int ready = poll(&first, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0) {
      int error = ready == 0 ? ETIMEDOUT : errno;
      close(fd);
      errno = error;
      return -1;
    }
    break;
  }

  gpio->value_fd = fd;
  if (sim_get_value(gpio) < 0) {
    int error = errno;
    close(fd);
    gpio->value_fd = -1;
    errno = error;
    return -1;
  }
  return 0;
}

} // namespace

extern "C" ugpio_t *ugpio_request_one(unsigned int gpio, unsigned int flags, const char *label)
{
  ugpio_t *const failed = nullptr;
  if (usable_flags(flags)) {
    const std::string path = sim_socket_path("gpio" + std::to_string(gpio));
    if (is_socket(path))
      return request_simulated(path, gpio, label);
  }
  UGPIO_NEXT(ugpio_request_one, gpio, flags, label);
}

extern "C" ugpio_t *ugpio_request_one_named(const char *name, unsigned int flags)
{
  ugpio_t *const failed = nullptr;
  if (valid_line_name(name) && usable_flags(flags)) {
    const std::string path = sim_socket_path(name);
    if (is_socket(path))
      return request_simulated(path, 0, name);
  }
  UGPIO_NEXT(ugpio_request_one_named, name, flags);
}

extern "C" int ugpio_full_open(ugpio_t *handle)
{
  const int failed = -1;
  if (SimGpio *gpio = simulated(handle))
    return gpio->value_fd >= 0 ? 0 : sim_open(gpio);
  UGPIO_NEXT(ugpio_full_open, handle);
}

extern "C" int ugpio_fd(ugpio_t *handle)
{
  const int failed = -1;
  if (SimGpio *gpio = simulated(handle))
    return gpio->value_fd;
  UGPIO_NEXT(ugpio_fd, handle);
}

extern "C" int ugpio_get_value(ugpio_t *handle)
{
  const int failed = -1;
  if (SimGpio *gpio = simulated(handle)) {
    if (gpio->value_fd < 0) {
      errno = EBADF;
      return -1;
    }
    return sim_get_value(gpio);
  }
  UGPIO_NEXT(ugpio_get_value, handle);
}

extern "C" void ugpio_close(ugpio_t *handle)
{
  if (SimGpio *gpio = simulated(handle)) {
    if (gpio->value_fd >= 0)
      close(gpio->value_fd);
    gpio->value_fd = -1;
    return;
  }
  static const auto call = next_call<decltype(&ugpio_close)>("ugpio_close");
  if (call != nullptr)
    call(handle);
}

extern "C" void ugpio_free(ugpio_t *handle)
{
  if (SimGpio *gpio = simulated(handle)) {
    const int error = errno;
    ugpio_close(handle);
    {
      std::lock_guard<std::mutex> guard(handles_mutex);
      handles->erase(handle);
    }
    delete gpio;
    errno = error;
    return;
  }
  static const auto call = next_call<decltype(&ugpio_free)>("ugpio_free");
  if (call != nullptr)
    call(handle);
}
