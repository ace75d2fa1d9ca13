// serial-setup: sets the mode bits of a serial port's transceiver.
//
//   serial-setup set <port> RS485|RS485_4|RS422|RS232 yes|no|'' yes|no|''
//
// The fourth argument is the fail-safe bias, the fifth the line termination;
// '' (two apostrophes, passed as they are) leaves that bit as it was. This
// stand-in keeps the bits of every port in a key file, one group per port
// ("Port0"), replaced atomically; the group also holds the last argument
// list and the number of runs, so that what a caller passed can be checked.
// Exit status: 0 done, 1 the state could not be written, 2 usage.

#include <gyrant-owned-fd.h>
#include <gyrant-sysroot.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <glib.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitState = 1;
constexpr const char *kUnchanged = "''";
constexpr const char *kModeNames[] = {"RS485", "RS485_4", "RS422", "RS232"};

int usage()
{
  std::fprintf(stderr, "usage: serial-setup set <port> RS485|RS485_4|RS422|RS232 yes|no|'' yes|no|''\n");
  return kExitUsage;
}

bool is_mode_name(const char *text)
{
  for (const char *name : kModeNames)
    if (std::strcmp(text, name) == 0)
      return true;
  return false;
}

bool is_bit_value(const char *text)
{
  return std::strcmp(text, "yes") == 0 || std::strcmp(text, "no") == 0 || std::strcmp(text, kUnchanged) == 0;
}

bool parse_port(const char *text, guint64 *port)
{
  return g_ascii_string_to_unsigned(text, 10, 0, G_MAXINT32, port, nullptr);
}

void set_bit(GKeyFile *state, const char *group, const char *key, const char *value)
{
  if (std::strcmp(value, kUnchanged) != 0)
    g_key_file_set_string(state, group, key, value);
}

// Keeps concurrent runs from losing each other's update of the state file.
class StateLock {
public:
  explicit StateLock(const char *state_path)
  {
    g_autofree gchar *lock_path = g_strconcat(state_path, ".lock", nullptr);
    fd_.reset(open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd_ && flock(fd_.get(), LOCK_EX) != 0)
      fd_.reset();
  }
  bool held() const
  {
    return static_cast<bool>(fd_);
  }

private:
  gyrant::OwnedFd fd_;
};

int record(int argc, char **argv, guint64 port)
{
  g_autofree gchar *path = gyrant_sysroot_path(GYRANT_PATH_SERIAL_SETUP_STATE);
  g_autofree gchar *folder = g_path_get_dirname(path);
  g_mkdir_with_parents(folder, 0755);

  StateLock lock(path);
  if (!lock.held()) {
    std::fprintf(stderr, "serial-setup: cannot lock %s\n", path);
    return kExitState;
  }

  g_autoptr(GKeyFile) state = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_load_from_file(state, path, G_KEY_FILE_NONE, &error) &&
      !g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
    std::fprintf(stderr, "serial-setup: cannot read %s: %s\n", path, error->message);
    return kExitState;
  }
  g_clear_error(&error);

  g_autofree gchar *group = g_strdup_printf("Port%" G_GUINT64_FORMAT, port);
  g_key_file_set_string(state, group, "Mode", argv[3]);
  set_bit(state, group, "Bias", argv[4]);
  set_bit(state, group, "Termination", argv[5]);
  g_key_file_set_string_list(state, group, "Arguments", argv, static_cast<gsize>(argc));
  gint runs = g_key_file_get_integer(state, group, "Runs", nullptr);
  g_key_file_set_integer(state, group, "Runs", runs + 1);

  if (!g_key_file_save_to_file(state, path, &error)) {
    std::fprintf(stderr, "serial-setup: cannot write %s: %s\n", path, error->message);
    return kExitState;
  }
  return 0;
}

} // namespace

int main(int argc, char **argv)
{
  guint64 port = 0;
  if (argc != 6 || std::strcmp(argv[1], "set") != 0 || !parse_port(argv[2], &port) || !is_mode_name(argv[3]) ||
      !is_bit_value(argv[4]) || !is_bit_value(argv[5]))
    return usage();
  return record(argc, argv, port);
}
