// What the fuzz targets share: quiet logging, parameters read from the front
// of an input, a socket pair that hands the rest of the input to a receiver
// as a peer's stream, and a temporary system root.
#pragma once

#include <glib.h>

#include "gyrant-log.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gyrant_fuzz {

// A broken promise of the code under test: stop here so the fuzzer keeps
// the input.
#define GYRANT_FUZZ_CHECK(condition)                                                                                   \
  do {                                                                                                                 \
    if (!(condition))                                                                                                  \
      __builtin_trap();                                                                                                \
  } while (0)

enum class GLibWarnings { fatal, allowed };

struct LogPolicy {
  bool warnings_fatal = true;
};

inline LogPolicy &log_policy()
{
  static LogPolicy policy;
  return policy;
}

// GLib 2.74 itself warns "GError set over the top of a previous GError" when
// a key file value holds an invalid escape and ends in a backslash: its
// string parser sets two errors. The value is handled all the same; this
// one warning is not a finding of ours.
inline bool known_glib_warning(const gchar *domain, const gchar *message)
{
  return g_strcmp0(domain, "GLib") == 0 && message != nullptr &&
         std::strstr(message, "GError set over the top of a previous GError") != nullptr &&
         std::strstr(message, "Key file contains escape character at end of line") != nullptr;
}

// Millions of executions must not reach the system log, but every line is
// still formatted, so a format reading a bad argument shows. A GLib critical
// means the library misused an API on some input: fatal. So is a GLib
// warning, unless the target drives code whose refusals are warnings (the
// property system refusing an out-of-range value). A fatal message aborts
// here, so that the fuzzer keeps the input (GLib's own way out is a
// breakpoint trap, which the fuzzer does not catch).
inline void quiet_logs(GLibWarnings warnings = GLibWarnings::fatal)
{
  // A mask with no priority bit set drops every line; 0 would mean "keep".
  setlogmask(~LOG_UPTO(LOG_DEBUG));
  gyrant_log_set_hook([](int, const char *line, void *) { GYRANT_FUZZ_CHECK(line != nullptr); }, nullptr);
  log_policy().warnings_fatal = warnings == GLibWarnings::fatal;
  g_log_set_default_handler(
      [](const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
        const bool fatal =
            (level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0 ||
            ((level & G_LOG_LEVEL_WARNING) != 0 && log_policy().warnings_fatal && !known_glib_warning(domain, message));
        if (!fatal)
          return;
        g_log_default_handler(domain, level, message, nullptr);
        std::abort();
      },
      nullptr);
}

// Parameters of one execution taken from the front of the input, and the
// rest as the payload. Past the end every parameter reads 0.
class FuzzInput {
public:
  FuzzInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  guint8 byte()
  {
    if (at_ >= size_)
      return 0;
    return data_[at_++];
  }
  // Big-endian, as the protocol writes its numbers.
  guint16 u16()
  {
    const guint16 high = byte();
    return static_cast<guint16>(high << 8 | byte());
  }
  guint32 u32()
  {
    const guint32 high = u16();
    return high << 16 | u16();
  }
  const guint8 *rest() const
  {
    return data_ + at_;
  }
  size_t rest_size() const
  {
    return size_ - at_;
  }

private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

// A time-out of 0 most of the time, now and then a few milliseconds, so
// that the waiting paths run without slowing every execution.
inline gint short_timeout_ms(guint8 choice)
{
  return choice < 240 ? 0 : (choice & 1) + 1;
}

// A connected non-blocking AF_UNIX stream pair: the peer end has written
// the bytes and shut down its write side, so the receiver on fd() finds the
// stream and then its end, and never waits for more.
class PeerStream {
public:
  // More than a socket holds without a reader is never needed.
  static constexpr size_t max_bytes = 64 * 1024;

  PeerStream(const guint8 *bytes, size_t length)
  {
    int ends[2];
    GYRANT_FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) == 0);
    near_ = ends[0];
    far_ = ends[1];
    if (length > max_bytes)
      length = max_bytes;
    // What does not fit the socket buffer is left out.
    if (length > 0)
      (void)send(far_, bytes, length, MSG_NOSIGNAL);
    shutdown(far_, SHUT_WR);
  }
  ~PeerStream()
  {
    close(near_);
    close(far_);
  }
  PeerStream(const PeerStream &) = delete;
  PeerStream &operator=(const PeerStream &) = delete;

  int fd() const
  {
    return near_;
  }

private:
  int near_ = -1;
  int far_ = -1;
};

// A temporary folder used as GYRANT_SYSROOT for the life of the process;
// removed when the fuzzer exits.
class TempRoot {
public:
  // Never destroyed: the removal at exit still needs the name.
  static TempRoot &instance()
  {
    static TempRoot *root = new TempRoot;
    return *root;
  }

  const std::string &root() const
  {
    return root_;
  }
  std::string path(const char *system_path) const
  {
    return root_ + system_path;
  }
  // Replaces the file at a system path with the bytes.
  void write_file(const char *system_path, const guint8 *bytes, size_t length) const
  {
    const std::string full = path(system_path);
    const int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    GYRANT_FUZZ_CHECK(fd >= 0);
    size_t written = 0;
    while (written < length) {
      const ssize_t moved = write(fd, bytes + written, length - written);
      GYRANT_FUZZ_CHECK(moved > 0 || (moved < 0 && errno == EINTR));
      if (moved > 0)
        written += static_cast<size_t>(moved);
    }
    close(fd);
  }
  void make_dir(const char *system_path) const
  {
    std::filesystem::create_directories(path(system_path));
  }

private:
  TempRoot()
  {
    // Memory rather than disk: every execution rewrites a file.
    const gchar *base = g_file_test("/dev/shm", G_FILE_TEST_IS_DIR) ? "/dev/shm" : g_get_tmp_dir();
    g_autofree gchar *dir = g_build_filename(base, "gyrant-fuzz-XXXXXX", nullptr);
    GYRANT_FUZZ_CHECK(g_mkdtemp(dir) != nullptr);
    root_ = dir;
    setenv("GYRANT_SYSROOT", root_.c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(instance().root_, ignored);
    });
  }

  std::string root_;
};

} // namespace gyrant_fuzz
