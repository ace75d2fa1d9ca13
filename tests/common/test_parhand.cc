// The parameter handler: the key-file store, the ordered write queue, sync,
// and what happens when the store cannot be replaced.

#include <gyrant-ports/ptz-common.h>

#include "gyrant-sysroot.h"
#include "log_capture.h"
#include "ptz-parhand-private.h"
#include "temp_sysroot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <climits>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace {

using gyrant_test::LogCapture;
using gyrant_test::TempSysroot;

// Runs the parameter handler against a temporary system root and checks what reaches the store on
// disk. Tests queue writes through the two set calls, wait in ptz_parhand_sync for the worker to
// store them, then compare the key file, read directly or through ptz_parhand_get. The sync has to
// come first, because a queued write cannot be read until it is stored. Other tests hold back or
// block the replacement with a lock, an unreadable store, a read-only folder or a file-size limit,
// and look at the sync result, the log and the files left behind.
class ParameterHandler : public ::testing::Test {
protected:
  std::string store_path() const
  {
    return sysroot_.path(GYRANT_PATH_PARAMETERS);
  }
  std::string folder() const
  {
    return std::filesystem::path(store_path()).parent_path();
  }

  // The store as a key file read straight from disk, value or "<missing>".
  std::string stored(const char *group, const char *key) const
  {
    g_autoptr(GKeyFile) file = g_key_file_new();
    // Loading fails for an absent file and for one that does not parse, so both differ from a key
    // that is merely missing.
    if (!g_key_file_load_from_file(file, store_path().c_str(), G_KEY_FILE_NONE, nullptr))
      return "<no store>";
    g_autofree gchar *value = g_key_file_get_string(file, group, key, nullptr);
    return value != nullptr ? value : "<missing>";
  }

  // Turns a null result into a marker, so an unset parameter can be told from an empty value.
  std::string get(const char *name) const
  {
    g_autofree gchar *value = ptz_parhand_get(name);
    return value != nullptr ? value : "<none>";
  }

  // Files in the store's folder other than the store and its lock file:
  // temporary files left behind.
  std::vector<std::string> stray_files() const
  {
    std::vector<std::string> names;
    // The iterator throws if the folder does not exist and promises no order, so a test that
    // expects several names has to sort them.
    for (const auto &entry : std::filesystem::directory_iterator(folder())) {
      const std::string name = entry.path().filename();
      if (name != "parameters.conf" && name != "parameters.conf.lock")
        names.push_back(name);
    }
    return names;
  }

  // GoogleTest builds a fixture for each test, so each has its own root and log capture. The
  // capture is declared last and therefore ends before the root does.
  TempSysroot sysroot_;
  LogCapture log_;
};

// The last point divides group and key: root.Serial.Ser0.BaudRate becomes key BaudRate in group
// root.Serial.Ser0. The index call builds the same form from its group, the prefix Ser and the
// number 0.
TEST_F(ParameterHandler, StoresUnderTheGroupBeforeTheLastPoint)
{
  // With the folder gone, the writes succeed only if the handler creates it again.
  std::filesystem::remove_all(folder());
  EXPECT_EQ(ptz_parhand_index_set("root.Serial", "Ser", 0, "BaudRate", "19200", 0, 0, -1), 0);
  EXPECT_EQ(ptz_parhand_async_push_set_param("yes", "root.Sersrvd.COM%d.FlowControlRTSCTS", 1), 0);
  EXPECT_EQ(ptz_parhand_async_push_set_param("no", "root.Serial.RS485.Bias"), 0);
  ASSERT_TRUE(ptz_parhand_sync(10));

  EXPECT_EQ(stored("root.Serial.Ser0", "BaudRate"), "19200");
  EXPECT_EQ(stored("root.Sersrvd.COM1", "FlowControlRTSCTS"), "yes");
  EXPECT_EQ(stored("root.Serial.RS485", "Bias"), "no");
  EXPECT_EQ(get("root.Serial.Ser0.BaudRate"), "19200");
  EXPECT_EQ(get("root.Sersrvd.COM1.FlowControlRTSCTS"), "yes");
  // The group of the first name exists without the key, and the group of the second does not
  // exist. Both read as unset.
  EXPECT_EQ(get("root.Serial.Ser0.Parity"), "<none>");
  EXPECT_EQ(get("root.Serial.Ser1.BaudRate"), "<none>");
  EXPECT_TRUE(stray_files().empty());
  EXPECT_TRUE(log_.texts().empty());
}

TEST_F(ParameterHandler, KeepsWhatTheStoreAlreadyHolds)
{
  // BaudRate is replaced while its neighbour DataBits and the unrelated group have to survive.
  sysroot_.write_file(GYRANT_PATH_PARAMETERS, "# kept\n[root.Other]\nName=value with spaces\n"
                                              "[root.Serial.Ser0]\nDataBits=7\nBaudRate=9600\n");
  ptz_parhand_index_set("root.Serial", "Ser", 0, "BaudRate", "115200", 0, 0, -1);
  // A key file cannot hold a leading blank or a line break as they are. They must be escaped when
  // stored and restored when read, which the comparison through get covers.
  ptz_parhand_async_push_set_param(" leading blank\nand a new line", "root.Serial.Ser0.Parity");
  ASSERT_TRUE(ptz_parhand_sync(10));

  EXPECT_EQ(stored("root.Other", "Name"), "value with spaces");
  EXPECT_EQ(stored("root.Serial.Ser0", "DataBits"), "7");
  EXPECT_EQ(stored("root.Serial.Ser0", "BaudRate"), "115200");
  EXPECT_EQ(get("root.Serial.Ser0.Parity"), " leading blank\nand a new line");
  // Searched in the raw text, because the key file loaded by stored() drops comments.
  EXPECT_NE(sysroot_.read_file(GYRANT_PATH_PARAMETERS).find("# kept"), std::string::npos);
}

TEST_F(ParameterHandler, AppliesWritesInTheOrderQueued)
{
  // Even numbers go through one set call and odd numbers through the other, both to the same
  // parameter. The last value wins only if the two calls share one queue order.
  for (int i = 0; i < 300; i++) {
    g_autofree gchar *value = g_strdup_printf("%d", i);
    if (i % 2 == 0)
      ptz_parhand_index_set("root.Serial", "Ser", 2, "BaudRate", value, 0, 0, -1);
    else
      ptz_parhand_async_push_set_param(value, "root.Serial.Ser%d.%s", 2, "BaudRate");
    ptz_parhand_async_push_set_param(value, "root.Order.Key%d.Value", i % 7);
  }
  ASSERT_TRUE(ptz_parhand_sync(10));
  EXPECT_EQ(get("root.Serial.Ser2.BaudRate"), "299");
  for (int key = 0; key < 7; key++) {
    // The largest i up to 299 whose remainder by 7 is key. For key 0, 299 % 7 is 5, which gives
    // 294; for key 5 the remainder is 0, which gives 299.
    const int last = 299 - ((299 - key) % 7);
    g_autofree gchar *name = g_strdup_printf("root.Order.Key%d.Value", key);
    EXPECT_EQ(get(name), std::to_string(last)) << name;
  }
}

// An empty queue counts as stored even with a time-out of 0, and waiting on it must not create the
// store.
TEST_F(ParameterHandler, SyncWithNothingQueuedReturnsTrue)
{
  EXPECT_TRUE(ptz_parhand_sync(0));
  EXPECT_TRUE(ptz_parhand_sync(10));
  EXPECT_FALSE(sysroot_.exists(GYRANT_PATH_PARAMETERS));
}

// Another process holding the store's lock keeps the worker from replacing
// the store: sync must wait for it, at most its time-out.
TEST_F(ParameterHandler, SyncWaitsForQueuedWritesAtMostItsTimeOut)
{
  const std::string lock_path = store_path() + ".lock";
  // A flock lock belongs to the open file, not to the process, so this separate descriptor holds
  // off the worker as another process would. It is taken before the write is queued, or the worker
  // could store the value first.
  const int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(flock(lock_fd, LOCK_EX), 0);

  ptz_parhand_index_set("root.Serial", "Ser", 0, "StopBits", "2", 0, 0, -1);
  // A time-out of 0 only asks for the present state and does not wait.
  EXPECT_FALSE(ptz_parhand_sync(0));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ptz_parhand_sync(1));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound leaves 50 ms for timing differences, and the upper one leaves room for a busy
  // machine.
  EXPECT_GE(waited, std::chrono::milliseconds(950));
  EXPECT_LT(waited, std::chrono::milliseconds(5000));
  EXPECT_EQ(get("root.Serial.Ser0.StopBits"), "<none>") << "queued writes are not seen before they are stored";

  // The syncs that timed out did not drop the write: once the lock is free the same queued value
  // is stored.
  ASSERT_EQ(flock(lock_fd, LOCK_UN), 0);
  close(lock_fd);
  EXPECT_TRUE(ptz_parhand_sync(10));
  EXPECT_EQ(get("root.Serial.Ser0.StopBits"), "2");
}

TEST_F(ParameterHandler, ManyThreadsPushingLoseNothingAndKeepEachThreadsOrder)
{
  constexpr int thread_count = 16;
  constexpr int writes_per_thread = 100;
  std::atomic<bool> pushing{true};
  std::atomic<int> bad_reads{0};

  // The store is replaced whole, in order: a reader sees thread 0's counter
  // grow and never a half-written store.
  std::thread reader([&] {
    // Below the first counter value, so that 0 is accepted as progress.
    int last_seen = -1;
    while (pushing.load()) {
      g_autofree gchar *value = ptz_parhand_get("root.Threads.T0.Counter");
      // Nothing is stored under this name until the first replacement, so null is not a bad read.
      if (value == nullptr)
        continue;
      gint64 seen = 0;
      // The text has to be a whole number from 0 to 99, which rejects mixed or broken values. A
      // number below the previous one means an older store was seen after a newer one.
      if (!g_ascii_string_to_signed(value, 10, 0, writes_per_thread - 1, &seen, nullptr) || seen < last_seen)
        bad_reads++;
      last_seen = static_cast<int>(seen);
    }
  });

  std::vector<std::thread> writers;
  // Each thread writes only to its own group, so the final values are fixed however the threads
  // interleave. The number t is captured by copy because the loop goes on changing it.
  for (int t = 0; t < thread_count; t++)
    writers.emplace_back([t] {
      for (int i = 0; i < writes_per_thread; i++) {
        g_autofree gchar *value = g_strdup_printf("%d", i);
        ptz_parhand_async_push_set_param(value, "root.Threads.T%d.Counter", t);
        // Only i = 0 prints with a leading 0, so First is written once and Last takes 1 to 99.
        ptz_parhand_index_set("root.Threads", "T", t, value[0] == '0' ? "First" : "Last", value, 0, 0, -1);
        // A different key for each write, so a lost write shows as a missing key and cannot be
        // hidden by a later one.
        ptz_parhand_async_push_set_param("x", "root.Threads.T%d.K%d", t, i);
      }
    });
  for (auto &writer : writers)
    writer.join();
  ASSERT_TRUE(ptz_parhand_sync(10));
  // The reader is stopped only after the sync, so it also watches the replacements made while the
  // queue drains.
  pushing = false;
  reader.join();

  EXPECT_EQ(bad_reads.load(), 0);
  g_autoptr(GKeyFile) file = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(file, store_path().c_str(), G_KEY_FILE_NONE, nullptr));
  for (int t = 0; t < thread_count; t++) {
    g_autofree gchar *group = g_strdup_printf("root.Threads.T%d", t);
    g_autofree gchar *counter = g_key_file_get_string(file, group, "Counter", nullptr);
    EXPECT_STREQ(counter, "99") << group;
    g_autofree gchar *last = g_key_file_get_string(file, group, "Last", nullptr);
    EXPECT_STREQ(last, "99") << group;
    gsize keys = 0;
    g_auto(GStrv) names = g_key_file_get_keys(file, group, &keys, nullptr);
    ASSERT_NE(names, nullptr) << group;
    // 100 K keys plus Counter, First and Last make 103.
    EXPECT_EQ(keys, static_cast<gsize>(writes_per_thread + 3)) << group;
  }
  EXPECT_TRUE(stray_files().empty());
}

TEST_F(ParameterHandler, RefusesNamesAndValuesTheStoreCannotHold)
{
  // Each name with the way the log shows it: control characters escaped.
  const std::pair<const char *, const char *> bad_names[] = {{"NoPoint", "NoPoint"},
                                                             {"root.Serial.", "root.Serial."},
                                                             {".BaudRate", ".BaudRate"},
                                                             {"root.G[1].Key", "root.G[1].Key"},
                                                             {"root.G.Key[de]", "root.G.Key[de]"},
                                                             {"root.G.K=1", "root.G.K=1"},
                                                             {"root.G.#Key", "root.G.#Key"},
                                                             {"root.G.Key\n", "root.G.Key\\n"},
                                                             {"root.G\t.Key", "root.G\\t.Key"},
                                                             {"root.G. Key", "root.G. Key"}};
  // Most of these would change meaning in a key file: a leading # starts a comment, and Key[de] is
  // the form of a translated value. They have to be refused when pushed, since a name found bad by
  // the worker could no longer be reported to the caller.
  for (const auto &[name, logged] : bad_names) {
    // Cleared for each name, so that the count of 1 belongs to this name alone.
    log_.clear();
    EXPECT_EQ(ptz_parhand_async_push_set_param("1", "%s", name), -1) << name;
    EXPECT_EQ(
        log_.count(LOG_ERR, std::string("ptz_parhand_async_push_set_param: Invalid parameter name \"") + logged + "\""),
        1u)
        << name;
    EXPECT_EQ(get(name), "<none>");
  }
  log_.clear();
  EXPECT_EQ(ptz_parhand_index_set("root.Serial", "Ser", 0, "Bad=Key", "1", 0, 0, -1), -1);
  EXPECT_TRUE(log_.contains(LOG_ERR, "ptz_parhand_index_set: Invalid parameter name \"root.Serial.Ser0.Bad=Key\""));
  // The bytes FF and FE never occur in UTF-8, the encoding of key file values.
  EXPECT_EQ(ptz_parhand_index_set("root.Serial", "Ser", 0, "Parity", "\xFF\xFE", 0, 0, -1), -1);
  EXPECT_TRUE(log_.contains(LOG_ERR, "ptz_parhand_index_set: Value of parameter root.Serial.Ser0.Parity is not UTF-8"));

  EXPECT_EQ(ptz_parhand_index_set(nullptr, "Ser", 0, "Parity", "None", 0, 0, -1), -1);
  EXPECT_EQ(ptz_parhand_index_set("root.Serial", "Ser", 0, "Parity", nullptr, 0, 0, -1), -1);
  EXPECT_EQ(ptz_parhand_async_push_set_param(nullptr, "root.A.B"), -1);
  EXPECT_EQ(ptz_parhand_get(nullptr), nullptr);
  EXPECT_EQ(log_.criticals_containing("group != NULL"), 1u);
  // Two, because both set calls were given a null value.
  EXPECT_EQ(log_.criticals_containing("value != NULL"), 2u);
  EXPECT_EQ(log_.criticals_containing("name != NULL"), 1u);

  EXPECT_TRUE(ptz_parhand_sync(10));
  EXPECT_FALSE(sysroot_.exists(GYRANT_PATH_PARAMETERS)) << "nothing was queued";
}

TEST_F(ParameterHandler, StoreThatCannotBeReadIsNotReplaced)
{
  // The first line is neither a group, a pair nor a comment, so the whole load fails although the
  // rest would parse. Writing a new store from that failed load would lose the old settings, hence
  // the byte for byte comparison below.
  const std::string garbage = "this is not a key file\n[root.Serial.Ser0]\nBaudRate=9600\n";
  sysroot_.write_file(GYRANT_PATH_PARAMETERS, garbage);
  ptz_parhand_index_set("root.Serial", "Ser", 0, "BaudRate", "19200", 0, 0, -1);
  EXPECT_FALSE(ptz_parhand_sync(10));
  EXPECT_EQ(sysroot_.read_file(GYRANT_PATH_PARAMETERS), garbage);
  // The word after the bracket tells which step failed, here the reading and not the writing.
  EXPECT_EQ(
      log_.count_containing("ptz_parhand_store_write: Could not write parameter store " + store_path() + " (read: "),
      1u);
}

// -------------------------------------------------------------------------
// Temporary files

// A process that queues a write and exits while its worker replaces the
// store (a large one, so the replacement takes a while) ends the worker in
// the middle of it. The new store has a name only from its naming to the
// rename, an instant that an exit may still hit (more often on a loaded
// machine): then it leaves that one temporary, which the next write
// removes; at no other time does it leave any.
TEST_F(ParameterHandler, ProcessesThatExitWhileTheirWriteIsUnderWayLeaveAtMostTheNamedStore)
{
  {
    g_autoptr(GKeyFile) large = g_key_file_new();
    const std::string filler(1024, 'x');
    for (int key = 0; key < 4096; key++)
      g_key_file_set_string(large, "root.Filler", ("Key" + std::to_string(key)).c_str(), filler.c_str());
    gsize length = 0;
    g_autofree gchar *contents = g_key_file_to_data(large, &length, nullptr);
    sysroot_.write_file(GYRANT_PATH_PARAMETERS, std::string(contents, length));
  }
  int runs_that_left_one = 0;
  for (int run = 0; run < 8; run++) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Exits as soon as the replacement is seen under way, or done.
      const std::string value = std::to_string(run);
      ptz_parhand_index_set("root.Serial", "Ser", 0, "BaudRate", value.c_str(), 0, 0, -1);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < deadline && stray_files().empty() &&
             stored("root.Serial.Ser0", "BaudRate") != value)
        std::this_thread::yield();
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const size_t left = stray_files().size();
    EXPECT_LE(left, 1u) << "run " << run;
    if (left != 0)
      runs_that_left_one++;
  }
  // A store named while it is written would be left by nearly every run.
  EXPECT_LT(runs_that_left_one, 4) << "of 8 runs";
  ptz_parhand_index_set("root.Serial", "Ser", 0, "BaudRate", "done", 0, 0, -1);
  ASSERT_TRUE(ptz_parhand_sync(10));
  EXPECT_EQ(stray_files(), std::vector<std::string>{});
}

TEST_F(ParameterHandler, TemporaryFilesOfADeadWriterAreRemovedAtTheNextWrite)
{
  sysroot_.write_file(GYRANT_PATH_PARAMETERS, "[root.Serial.Ser0]\nBaudRate=9600\n");
  // A leftover is the store's name, a point and exactly six characters. The names to keep miss
  // this by a suffix of three characters, one of seven, and another file name in front.
  const std::vector<std::string> stale = {"parameters.conf.Ab3dE9", "parameters.conf.zzzzzz"};
  const std::vector<std::string> kept = {"parameters.conf.bak", "parameters.conf.Ab3dE9x", "other.conf.Ab3dE9"};
  for (const auto &names : {stale, kept})
    for (const auto &name : names)
      g_file_set_contents((folder() + "/" + name).c_str(), "half", -1, nullptr);

  ptz_parhand_index_set("root.Serial", "Ser", 0, "BaudRate", "19200", 0, 0, -1);
  ASSERT_TRUE(ptz_parhand_sync(10));

  EXPECT_EQ(stored("root.Serial.Ser0", "BaudRate"), "19200");
  std::vector<std::string> left = stray_files();
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

// -------------------------------------------------------------------------
// How the store is replaced: the file operations in their order

// Records the store's file operations as they run, calling the real ones;
// the unnamed file or its naming can be made to fail as a file system
// without them (or without /proc) makes them fail.
struct FileOpsRecord {
  std::mutex mutex;
  std::vector<std::string> events;
  std::string folder;
  bool no_unnamed = false;
  bool no_naming = false;

  void add(std::string event)
  {
    std::lock_guard<std::mutex> guard(mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::string> taken()
  {
    std::lock_guard<std::mutex> guard(mutex);
    return events;
  }
};

FileOpsRecord *file_ops_record = nullptr;

std::string basename_of(const char *path)
{
  return std::filesystem::path(path).filename();
}

// What a descriptor is: the folder, a file without a name, or a named file.
std::string described(int fd)
{
  char target[PATH_MAX] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  if (readlink(link.c_str(), target, sizeof target - 1) < 0)
    return "?";
  const std::string path = target;
  if (path == file_ops_record->folder)
    return "folder";
  if (g_str_has_suffix(target, " (deleted)"))
    return "unnamed";
  return basename_of(target);
}

const GyrantStoreFileOps kRecordingFileOps = {
    [](const char *folder, int flags, mode_t mode) {
      if (file_ops_record->no_unnamed) {
        file_ops_record->add("unnamed: refused");
        errno = EOPNOTSUPP;
        return -1;
      }
      const int fd = gyrant_store_file_ops_real()->open_unnamed(folder, flags, mode);
      file_ops_record->add(fd >= 0 ? "unnamed" : "unnamed: failed");
      return fd;
    },
    [](int old_folder, const char *old_path, int new_folder, const char *new_path, int flags) {
      if (file_ops_record->no_naming) {
        file_ops_record->add("name: refused");
        errno = ENOENT;
        return -1;
      }
      const int result = gyrant_store_file_ops_real()->linkat(old_folder, old_path, new_folder, new_path, flags);
      file_ops_record->add("name " + basename_of(new_path));
      return result;
    },
    [](int fd) {
      file_ops_record->add("fsync " + described(fd));
      return gyrant_store_file_ops_real()->fsync(fd);
    },
    [](const char *old_path, const char *new_path) {
      file_ops_record->add("rename " + basename_of(old_path) + " " + basename_of(new_path));
      return gyrant_store_file_ops_real()->rename(old_path, new_path);
    },
};

struct ReplacementCase {
  const char *name;
  bool no_unnamed;
  bool no_naming;
  // The events, with T for the temporary's name.
  std::vector<std::string> events;
};

void PrintTo(const ReplacementCase &value, std::ostream *out)
{
  *out << value.name;
}

class StoreReplacement : public ParameterHandler, public ::testing::WithParamInterface<ReplacementCase> {
protected:
  void SetUp() override
  {
    record_.folder = std::filesystem::canonical(folder());
    record_.no_unnamed = GetParam().no_unnamed;
    record_.no_naming = GetParam().no_naming;
    file_ops_record = &record_;
    gyrant_store_file_ops_set(&kRecordingFileOps);
  }
  void TearDown() override
  {
    gyrant_store_file_ops_set(nullptr);
    file_ops_record = nullptr;
  }

  FileOpsRecord record_;
};

// The new store is durable before it takes the store's name, whichever way
// it was made; where the unnamed file cannot be had or named, a named
// temporary is written, flushed and renamed instead.
TEST_P(StoreReplacement, FlushesTheNewFileBeforeTheRename)
{
  sysroot_.write_file(GYRANT_PATH_PARAMETERS, "[root.Serial.Ser0]\nBaudRate=9600\n");
  ptz_parhand_index_set("root.Serial", "Ser", 0, "BaudRate", "19200", 0, 0, -1);
  ASSERT_TRUE(ptz_parhand_sync(10));
  EXPECT_EQ(stored("root.Serial.Ser0", "BaudRate"), "19200");
  EXPECT_EQ(stray_files(), std::vector<std::string>{});

  // The temporary's name is random: it is read from the rename.
  std::vector<std::string> events = record_.taken();
  std::string temporary;
  for (const auto &event : events)
    if (g_str_has_prefix(event.c_str(), "rename "))
      temporary = event.substr(7, event.find(' ', 7) - 7);
  EXPECT_TRUE(g_str_has_prefix(temporary.c_str(), "parameters.conf.")) << temporary;
  std::vector<std::string> expected;
  for (std::string event : GetParam().events) {
    const size_t at = event.find('T');
    if (at != std::string::npos && (at + 1 == event.size() || event[at + 1] == ' '))
      event.replace(at, 1, temporary);
    expected.push_back(event);
  }
  EXPECT_EQ(events, expected);
  EXPECT_TRUE(log_.texts().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, StoreReplacement,
    ::testing::Values(
        ReplacementCase{"UnnamedFile",
                        false,
                        false,
                        {"unnamed", "fsync unnamed", "name T", "rename T parameters.conf", "fsync folder"}},
        ReplacementCase{
            "NamingRefused",
            false,
            true,
            {"unnamed", "fsync unnamed", "name: refused", "fsync T", "rename T parameters.conf", "fsync folder"}},
        ReplacementCase{
            "NoUnnamedFile", true, false, {"unnamed: refused", "fsync T", "rename T parameters.conf", "fsync folder"}}),
    [](const auto &info) { return std::string(info.param.name); });

// -------------------------------------------------------------------------
// A store that cannot be replaced

enum class Blocking { ReadOnlyFolder, FullDisk };

// Makes every replacement of the store fail until released. A read-only
// folder stops an ordinary user but not root; for root, and for the full
// disk, a file-size limit of 0 makes writing the new store fail with EFBIG.
class StoreBlocker {
public:
  // Ends with exactly one of the two flags set. An ordinary user asking for the read-only folder
  // gets that; root gets the folder put back and the limit instead; the full disk goes straight to
  // the limit.
  StoreBlocker(Blocking blocking, const std::string &folder) : folder_(folder)
  {
    if (blocking == Blocking::ReadOnlyFolder) {
      chmod(folder_.c_str(), 0555);
      read_only_ = true;
      // Decided by trying to create a file, because permission bits do not tell whether this
      // process may pass over them.
      if (folder_stays_writable()) {
        chmod(folder_.c_str(), 0755);
        read_only_ = false;
        note_ = "running as root: the read-only folder does not stop writes, a file-size limit does";
      }
    }
    if (!read_only_) {
      // The default action of SIGXFSZ ends the process. It has to be ignored before the limit is
      // set, so that a write returns an error instead.
      previous_sigxfsz_ = signal(SIGXFSZ, SIG_IGN);
      getrlimit(RLIMIT_FSIZE, &previous_limit_);
      struct rlimit limit = previous_limit_;
      // Only the soft limit is lowered. The hard limit stays, so release() can raise the soft one
      // again without privileges.
      limit.rlim_cur = 0;
      setrlimit(RLIMIT_FSIZE, &limit);
      limited_ = true;
    }
  }
  ~StoreBlocker()
  {
    release();
  }
  const std::string &note() const
  {
    return note_;
  }

  // May be called more than once: the flags are cleared at the end, so the destructor does nothing
  // after an explicit release. The limit is lifted before the signal action returns, so no write
  // meets the limit while the signal can end the process.
  void release()
  {
    if (read_only_)
      chmod(folder_.c_str(), 0755);
    if (limited_) {
      setrlimit(RLIMIT_FSIZE, &previous_limit_);
      signal(SIGXFSZ, previous_sigxfsz_);
    }
    read_only_ = limited_ = false;
  }

private:
  bool folder_stays_writable() const
  {
    const std::string probe = folder_ + "/probe";
    // O_EXCL makes success mean that a new file was created, which needs write permission on the
    // folder. An existing file could open without it.
    const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
      return false;
    close(fd);
    unlink(probe.c_str());
    return true;
  }

  std::string folder_;
  std::string note_;
  bool read_only_ = false;
  bool limited_ = false;
  // These two hold real values only while limited_ is set.
  struct rlimit previous_limit_ = {};
  sighandler_t previous_sigxfsz_ = SIG_DFL;
};

// GoogleTest finds this by the namespace of Blocking and uses it to print the parameter in its
// messages.
void PrintTo(Blocking blocking, std::ostream *out)
{
  *out << (blocking == Blocking::ReadOnlyFolder ? "read-only folder" : "full disk");
}

// The base fixture is already a GoogleTest Test, so only the parameter interface is added to it.
class UnwritableStore : public ParameterHandler, public ::testing::WithParamInterface<Blocking> {};

TEST_P(UnwritableStore, KeepsThePreviousStoreLogsOnceAndStoresTheValuesLater)
{
  const std::string previous = "[root.Serial.Ser0]\nBaudRate=9600\n";
  sysroot_.write_file(GYRANT_PATH_PARAMETERS, previous);

  // Created after the previous contents are written, because it would block that write as well.
  StoreBlocker blocker(GetParam(), folder());
  if (!blocker.note().empty())
    std::cout << blocker.note() << "\n";
  ptz_parhand_index_set("root.Serial", "Ser", 0, "BaudRate", "19200", 0, 0, -1);
  const bool synced = ptz_parhand_sync(10);
  // Copied before the release, so the checks see exactly what was logged while the store was
  // blocked. The limit applies to the whole process, so it is lifted before the checks begin.
  const auto lines = log_.texts();
  blocker.release();

  EXPECT_FALSE(synced) << "a write that is not in the store is not reported as stored";
  EXPECT_EQ(sysroot_.read_file(GYRANT_PATH_PARAMETERS), previous);
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "ptz_parhand_store_write: Could not write parameter store " + store_path() + " (";
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  const std::string suffix = "); it keeps its previous contents";
  EXPECT_TRUE(lines[0].size() > suffix.size() && lines[0].ends_with(suffix)) << lines[0];
  EXPECT_EQ(log_.count(LOG_ERR, lines[0]), 1u);
  EXPECT_TRUE(stray_files().empty());
  EXPECT_FALSE(ptz_parhand_sync(0)) << "the failed write is still not stored";

  // The queue goes on; the next replacement carries the failed write too.
  ptz_parhand_index_set("root.Serial", "Ser", 0, "DataBits", "7", 0, 0, -1);
  // The first sync returned false, yet BaudRate was kept. One new write is enough to bring both
  // values into the store.
  EXPECT_TRUE(ptz_parhand_sync(10));
  EXPECT_EQ(stored("root.Serial.Ser0", "BaudRate"), "19200");
  EXPECT_EQ(stored("root.Serial.Ser0", "DataBits"), "7");
  // The later success logs nothing, so the single line of the failure remains.
  EXPECT_EQ(log_.texts().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ways, UnwritableStore, ::testing::Values(Blocking::ReadOnlyFolder, Blocking::FullDisk),
                         [](const ::testing::TestParamInfo<Blocking> &info) {
                           // Test names allow no blanks or hyphens, so the text from PrintTo
                           // cannot be used here.
                           return info.param == Blocking::ReadOnlyFolder ? std::string("ReadOnlyFolder")
                                                                         : std::string("FullDisk");
                         });

} // namespace
