// Parameter handler: a key-file parameter store ("root.Serial.Ser0.BaudRate"
// is key "BaudRate" in group "root.Serial.Ser0"). Writes are queued and
// applied in order by one worker thread; each batch replaces the store
// atomically, so a reader sees either the old or the new store, never a
// half-written one.

#include <gyrant-ports/ptz-common.h>

#include "gyrant-log.h"
#include "gyrant-owned-fd.h"
#include "gyrant-sysroot.h"
#include "ptz-parhand-private.h"

#include <glib/gstdio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// ----------------------------------------------------------------------
// File operations

int real_open_unnamed(const char *folder, int flags, mode_t mode)
{
  return open(folder, flags, mode);
}

constexpr GyrantStoreFileOps kRealFileOps = {real_open_unnamed, linkat, fsync, rename};

const GyrantStoreFileOps &ops()
{
  if (gyrant_store_file_ops_test_table != nullptr) {
    const GyrantStoreFileOps *installed = gyrant_store_file_ops_test_table();
    if (installed != nullptr)
      return *installed;
  }
  return kRealFileOps;
}

// ----------------------------------------------------------------------
// Parameter names

struct ParameterName {
  std::string group;
  std::string key;
};

bool is_key_file_text(const std::string &text, const char *forbidden)
{
  if (text.empty() || g_ascii_isspace(text.front()) || g_ascii_isspace(text.back()))
    return false;
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return false;
  for (const char c : text)
    if (g_ascii_iscntrl(c) || std::strchr(forbidden, c) != nullptr)
      return false;
  return true;
}

// Group and key must survive a round trip through the key file: no
// brackets (a key "a[b]" would read back as a translation), no '=' or '#'
// in keys (a key "#a" would read back as a comment).
std::optional<ParameterName> split_parameter_name(const char *name)
{
  const char *last_point = std::strrchr(name, '.');
  if (last_point == nullptr)
    return std::nullopt;
  ParameterName split{std::string(name, last_point), std::string(last_point + 1)};
  if (!is_key_file_text(split.group, "[]") || !is_key_file_text(split.key, "[]=#"))
    return std::nullopt;
  return split;
}

std::string store_path()
{
  g_autofree gchar *path = gyrant_sysroot_path(GYRANT_PATH_PARAMETERS);
  return path;
}

// ----------------------------------------------------------------------
// Replacing the store

std::string errno_text(const char *step, int error_number)
{
  return std::string(step) + ": " + g_strerror(error_number);
}

bool write_all(int fd, const char *data, gsize length, std::string *reason)
{
  while (length > 0) {
    const ssize_t written = write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      *reason = errno_text("write", errno);
      return false;
    }
    data += written;
    length -= static_cast<gsize>(written);
  }
  return true;
}

// The temporary files of a replacement are named "<store>.XXXXXX", as
// mkstemp makes them.
constexpr gsize kTemporarySuffixLength = 6;

bool is_temporary_of(const std::string &store_name, const char *name)
{
  const gsize length = std::strlen(name);
  if (length != store_name.size() + 1 + kTemporarySuffixLength ||
      store_name.compare(0, std::string::npos, name, store_name.size()) != 0)
    return false;
  if (name[store_name.size()] != '.')
    return false;
  for (const char *c = name + store_name.size() + 1; *c != '\0'; c++)
    if (!g_ascii_isalnum(*c) && *c != '_')
      return false;
  return true;
}

// A temporary file holds a name only while its writer holds the store's
// lock, so one found by a holder of the lock belongs to a writer that died
// there. Removed once per store and process.
void remove_stale_temporaries(const std::string &path, const std::string &folder)
{
  // Never destroyed, as the queue: the detached worker may still run while
  // the process exits.
  static auto *cleaned_mutex = new std::mutex;
  static auto *cleaned = new std::vector<std::string>;
  {
    std::lock_guard<std::mutex> guard(*cleaned_mutex);
    if (std::find(cleaned->begin(), cleaned->end(), path) != cleaned->end())
      return;
    cleaned->push_back(path);
  }
  g_autofree gchar *store_name = g_path_get_basename(path.c_str());
  GDir *directory = g_dir_open(folder.c_str(), 0, nullptr);
  if (directory == nullptr)
    return;
  while (const char *name = g_dir_read_name(directory)) {
    if (!is_temporary_of(store_name, name))
      continue;
    g_autofree gchar *stale = g_build_filename(folder.c_str(), name, nullptr);
    g_unlink(stale);
  }
  g_dir_close(directory);
}

// Gives a file in folder with no name, for contents that must never be seen
// half-written; -1 where the file system cannot make one.
int open_unnamed(const std::string &folder)
{
  return ops().open_unnamed(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
}

// Names an unnamed file as "<path>.XXXXXX" (the name is in *temporary).
bool name_unnamed(int fd, const std::string &path, std::string *temporary)
{
  g_autofree gchar *source = g_strdup_printf("/proc/self/fd/%d", fd);
  for (int attempt = 0; attempt < 100; attempt++) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string candidate = path + ".";
    for (gsize i = 0; i < kTemporarySuffixLength; i++)
      candidate += kLetters[g_random_int_range(0, sizeof kLetters - 1)];
    if (ops().linkat(AT_FDCWD, source, AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      *temporary = std::move(candidate);
      return true;
    }
    if (errno != EEXIST)
      return false;
  }
  return false;
}

bool write_durably(int fd, const gchar *contents, gsize length, std::string *reason)
{
  if (!write_all(fd, contents, length, reason))
    return false;
  if (ops().fsync(fd) != 0) {
    *reason = errno_text("fsync", errno);
    return false;
  }
  return true;
}

// Writes the contents to a new file beside the store, makes it durable and
// renames it over the store; on failure the old store is left as it was.
// The new file has a name only between its last write and the rename, so a
// process that ends while its worker writes leaves nothing behind; where
// the file system cannot make unnamed files, a named temporary is written.
bool replace_file(const std::string &path, const std::string &folder, const gchar *contents, gsize length,
                  std::string *reason)
{
  std::string temporary;
  gyrant::OwnedFd file(open_unnamed(folder));
  if (file) {
    if (!write_durably(file.get(), contents, length, reason))
      return false;
    if (!name_unnamed(file.get(), path, &temporary))
      file.reset();
  }
  if (!file) {
    g_autofree gchar *pattern = g_strconcat(path.c_str(), ".XXXXXX", nullptr);
    file.reset(g_mkstemp_full(pattern, O_WRONLY | O_CLOEXEC, 0644));
    if (!file) {
      *reason = errno_text("create temporary file", errno);
      return false;
    }
    temporary = pattern;
    if (!write_durably(file.get(), contents, length, reason)) {
      g_unlink(temporary.c_str());
      return false;
    }
  }
  if (ops().rename(temporary.c_str(), path.c_str()) != 0) {
    *reason = errno_text("rename", errno);
    g_unlink(temporary.c_str());
    return false;
  }
  // The rename itself is durable only once the folder is.
  gyrant::OwnedFd directory(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory)
    ops().fsync(directory.get());
  return true;
}

using NameValue = std::pair<std::string, std::string>;

// One read-modify-replace of the store. Other processes that link this
// library write the same store: the lock file keeps their updates from
// overwriting each other.
bool write_store(const std::string &path, const std::vector<NameValue> &writes, std::string *reason)
{
  g_autofree gchar *folder = g_path_get_dirname(path.c_str());
  if (g_mkdir_with_parents(folder, 0755) != 0) {
    *reason = errno_text("create folder", errno);
    return false;
  }
  const std::string lock_path = path + ".lock";
  gyrant::OwnedFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!lock) {
    *reason = errno_text("open lock file", errno);
    return false;
  }
  while (flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      *reason = errno_text("lock", errno);
      return false;
    }
  }
  remove_stale_temporaries(path, folder);

  g_autoptr(GKeyFile) store = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_load_from_file(store, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, &error)) {
    // Never replace a store that exists but cannot be read: its values would
    // be lost.
    if (!g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
      *reason = std::string("read: ") + error->message;
      return false;
    }
  }
  for (const auto &[name, value] : writes) {
    const auto split = split_parameter_name(name.c_str());
    g_key_file_set_string(store, split->group.c_str(), split->key.c_str(), value.c_str());
  }
  gsize length = 0;
  g_autofree gchar *contents = g_key_file_to_data(store, &length, nullptr);
  return replace_file(path, folder, contents, length, reason);
}

// ----------------------------------------------------------------------
// The queue and its worker

struct QueuedWrite {
  guint64 sequence;
  std::string store;
  std::string name;
  std::string value;
};

// Writes whose store could not be replaced. They go into the next
// replacement of the same store, so a later successful write stores them
// too; only the last value of each name is kept.
struct UnstoredWrites {
  guint64 oldest_sequence = 0;
  std::vector<NameValue> writes;

  void add(const std::string &name, const std::string &value)
  {
    for (auto &write : writes)
      if (write.first == name) {
        write.second = value;
        return;
      }
    writes.emplace_back(name, value);
  }
};

class ParameterQueue {
public:
  // Never destroyed: the detached worker may still run while the process
  // exits.
  static ParameterQueue &instance()
  {
    static ParameterQueue *queue = new ParameterQueue;
    return *queue;
  }

  void push(std::string name, std::string value)
  {
    std::string store = store_path();
    {
      std::lock_guard<std::mutex> guard(mutex_);
      queued_ += 1;
      queue_.push_back({queued_, std::move(store), std::move(name), std::move(value)});
      if (!worker_started_) {
        worker_started_ = true;
        g_thread_unref(g_thread_new("ptz_parhand", &ParameterQueue::worker_main, this));
      }
    }
    work_ready_.notify_one();
  }

  bool sync(guint timeout_seconds)
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const guint64 target = queued_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    const bool drained = progress_.wait_until(lock, deadline, [&] { return processed_ >= target; });
    return drained && stored_through_ >= target;
  }

private:
  ParameterQueue() = default;

  static gpointer worker_main(gpointer self)
  {
    static_cast<ParameterQueue *>(self)->run();
    return nullptr;
  }

  // Takes the writes queued so far for one store, in order, and applies
  // them in one replacement.
  std::vector<QueuedWrite> take_batch()
  {
    std::unique_lock<std::mutex> lock(mutex_);
    work_ready_.wait(lock, [&] { return !queue_.empty(); });
    std::vector<QueuedWrite> batch;
    const std::string store = queue_.front().store;
    while (!queue_.empty() && queue_.front().store == store) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    return batch;
  }

  void run()
  {
    for (;;) {
      std::vector<QueuedWrite> batch = take_batch();
      const std::string &store = batch.front().store;

      UnstoredWrites &pending = unstored_[store];
      if (pending.writes.empty())
        pending.oldest_sequence = batch.front().sequence;
      for (const auto &write : batch)
        pending.add(write.name, write.value);

      std::string reason;
      const bool stored = write_store(store, pending.writes, &reason);
      if (stored)
        unstored_.erase(store);
      else
        gyrant_log(LOG_ERR, "%s: Could not write parameter store %s (%s); it keeps its previous contents",
                   "ptz_parhand_store_write", store.c_str(), reason.c_str());

      {
        std::lock_guard<std::mutex> guard(mutex_);
        processed_ = batch.back().sequence;
        stored_through_ = processed_;
        for (const auto &[unused_store, unstored] : unstored_)
          stored_through_ = std::min(stored_through_, unstored.oldest_sequence - 1);
      }
      progress_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable progress_;
  std::deque<QueuedWrite> queue_;
  bool worker_started_ = false;
  // Sequence numbers: writes queued, writes the worker has tried, and the
  // last write up to which every write is in its store.
  guint64 queued_ = 0;
  guint64 processed_ = 0;
  guint64 stored_through_ = 0;
  // Worker thread only.
  std::map<std::string, UnstoredWrites> unstored_;
};

gint queue_parameter(const char *function, gchar *name, const gchar *value)
{
  if (!split_parameter_name(name).has_value()) {
    gyrant_log(LOG_ERR, "%s: Invalid parameter name \"%s\"", function, name);
    return -1;
  }
  if (!g_utf8_validate(value, -1, nullptr)) {
    gyrant_log(LOG_ERR, "%s: Value of parameter %s is not UTF-8", function, name);
    return -1;
  }
  ParameterQueue::instance().push(name, value);
  return 0;
}

} // namespace

extern "C" gint ptz_parhand_index_set(const gchar *group, const gchar *prefix, gint index, const gchar *name,
                                      const gchar *value, gint flags, gint reserved, gint timeout)
{
  g_return_val_if_fail(group != NULL, -1);
  g_return_val_if_fail(prefix != NULL, -1);
  g_return_val_if_fail(name != NULL, -1);
  g_return_val_if_fail(value != NULL, -1);
  (void)flags;
  (void)reserved;
  (void)timeout;

  g_autofree gchar *parameter = g_strdup_printf("%s.%s%d.%s", group, prefix, index, name);
  return queue_parameter("ptz_parhand_index_set", parameter, value);
}

extern "C" gint ptz_parhand_async_push_set_param(const gchar *value, const gchar *name_format, ...)
{
  g_return_val_if_fail(value != NULL, -1);
  g_return_val_if_fail(name_format != NULL, -1);

  va_list args;
  va_start(args, name_format);
  g_autofree gchar *parameter = g_strdup_vprintf(name_format, args);
  va_end(args);
  return queue_parameter("ptz_parhand_async_push_set_param", parameter, value);
}

extern "C" gboolean ptz_parhand_sync(guint timeout_seconds)
{
  return ParameterQueue::instance().sync(timeout_seconds);
}

extern "C" gchar *ptz_parhand_get(const gchar *name)
{
  g_return_val_if_fail(name != NULL, NULL);

  const auto split = split_parameter_name(name);
  if (!split.has_value())
    return nullptr;
  g_autoptr(GKeyFile) store = g_key_file_new();
  if (!g_key_file_load_from_file(store, store_path().c_str(), G_KEY_FILE_NONE, nullptr))
    return nullptr;
  return g_key_file_get_string(store, split->group.c_str(), split->key.c_str(), nullptr);
}
