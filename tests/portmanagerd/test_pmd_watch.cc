// The daemon's descriptor watches on their epoll set: the default main
// context's set, as the daemon uses it, and sets of contexts of their own.

#include "pmd-watch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "temp_sysroot.h"

namespace {

// Runs context (nullptr: the default one) until done() holds; false when
// it still does not after timeout_ms.
bool run_until(const std::function<bool()> &done, guint timeout_ms = 5000, GMainContext *context = nullptr)
{
  bool expired = false;
  GSource *guard = g_timeout_source_new(timeout_ms);
  g_source_set_callback(
      guard,
      [](gpointer flag) -> gboolean {
        *static_cast<bool *>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  g_source_attach(guard, context);
  while (!done() && !expired)
    g_main_context_iteration(context, TRUE);
  g_source_destroy(guard);
  g_source_unref(guard);
  return done();
}

// A few passes of the loop that do not wait: a watch whose descriptor is
// ready runs in each of them.
void spin_briefly(GMainContext *context = nullptr)
{
  for (int i = 0; i < 10; i++)
    g_main_context_iteration(context, FALSE);
}

struct Pair {
  Pair()
  {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
  }
  ~Pair()
  {
    for (int fd : ends)
      if (fd >= 0)
        close(fd);
  }
  void close_far()
  {
    close(ends[1]);
    ends[1] = -1;
  }
  void send_to_near()
  {
    ASSERT_EQ(write(ends[1], "x", 1), 1);
  }
  int near() const
  {
    return ends[0];
  }
  int far() const
  {
    return ends[1];
  }
  int ends[2] = {-1, -1};
};

// What a watch's callback saw, and how it ends its watch when told to.
struct Seen {
  enum class End { no, return_false, clear_itself, clear_and_return_false };
  int calls = 0;
  gint fd = -1;
  GIOCondition condition = static_cast<GIOCondition>(0);
  End end = End::no;
  PmdWatchId id = PmdWatchId::none;
  // Another watch this callback ends, before that one's turn.
  PmdWatchId *other = nullptr;
};

gboolean record(gint fd, GIOCondition condition, gpointer data)
{
  auto *seen = static_cast<Seen *>(data);
  seen->calls++;
  seen->fd = fd;
  seen->condition = condition;
  if (seen->other != nullptr)
    pmd_watch_clear(seen->other);
  if (seen->end == Seen::End::clear_itself || seen->end == Seen::End::clear_and_return_false)
    pmd_watch_clear(&seen->id);
  return seen->end == Seen::End::no || seen->end == Seen::End::clear_itself;
}

TEST(Watch, AReadyDescriptorCallsBackWithWhatCameAsLongAsItStaysReady)
{
  Pair pair;
  Seen seen;
  seen.id = pmd_watch_fd(pair.near(), G_IO_IN, record, &seen);
  spin_briefly();
  EXPECT_EQ(seen.calls, 0) << "nothing to read yet";

  pair.send_to_near();
  ASSERT_TRUE(run_until([&] { return seen.calls >= 3; })) << "the byte is never read, so it stays ready";
  EXPECT_EQ(seen.fd, pair.near());
  EXPECT_EQ(seen.condition, G_IO_IN);
  pmd_watch_clear(&seen.id);
  EXPECT_EQ(seen.id, PmdWatchId::none);
  int calls = seen.calls;
  spin_briefly();
  EXPECT_EQ(seen.calls, calls);
}

TEST(Watch, EveryWayOfEndingAWatchFromItsCallbackEndsItOnce)
{
  for (Seen::End end : {Seen::End::return_false, Seen::End::clear_itself, Seen::End::clear_and_return_false}) {
    SCOPED_TRACE(static_cast<int>(end));
    Pair pair;
    Seen seen;
    seen.end = end;
    seen.id = pmd_watch_fd(pair.near(), G_IO_IN, record, &seen);
    pair.send_to_near();
    ASSERT_TRUE(run_until([&] { return seen.calls == 1; }));
    spin_briefly();
    EXPECT_EQ(seen.calls, 1) << "still readable, but no longer watched";
  }
}

// A cleared watch leaves the epoll set: its descriptor, still readable,
// wakes nothing, and a new watch on it goes into the set again.
TEST(Watch, AClearedWatchLeavesTheSet)
{
  Pair pair;
  Seen seen;
  seen.id = pmd_watch_fd(pair.near(), G_IO_IN, record, &seen);
  pair.send_to_near();
  ASSERT_TRUE(run_until([&] { return seen.calls > 0; }));
  pmd_watch_clear(&seen.id);
  EXPECT_FALSE(g_main_context_iteration(nullptr, FALSE)) << "the set still reports the descriptor";

  Seen again;
  again.id = pmd_watch_fd(pair.near(), G_IO_IN, record, &again);
  EXPECT_EQ(pmd_watch_fallbacks(), 0u) << "the set still holds the descriptor";
  ASSERT_TRUE(run_until([&] { return again.calls > 0; }));
  EXPECT_EQ(seen.calls, 1);
  pmd_watch_clear(&again.id);
}

TEST(Watch, HangUpAndErrorComeWhateverIsWatched)
{
  Pair pair;
  Seen seen;
  seen.id = pmd_watch_fd(pair.near(), G_IO_OUT, record, &seen);
  ASSERT_TRUE(run_until([&] { return seen.calls > 0; }));
  EXPECT_EQ(seen.condition, G_IO_OUT);

  // Only input is watched now, and nothing is there to read.
  pmd_watch_update(&seen.id, pair.near(), G_IO_IN, record, &seen);
  seen.calls = 0;
  EXPECT_FALSE(g_main_context_iteration(nullptr, FALSE)) << "the loop still finds the descriptor ready for output";
  spin_briefly();
  ASSERT_EQ(seen.calls, 0) << "the watch for output still runs";

  pair.close_far();
  ASSERT_TRUE(run_until([&] { return seen.calls > 0; }));
  EXPECT_TRUE(seen.condition & G_IO_HUP) << seen.condition;
  EXPECT_FALSE(seen.condition & G_IO_OUT) << "output was no longer asked for";
  pmd_watch_clear(&seen.id);
}

TEST(Watch, AnUpdateToAnotherDescriptorWatchesThatOneInstead)
{
  Pair first, second;
  Seen seen;
  seen.id = pmd_watch_fd(first.near(), G_IO_IN, record, &seen);
  first.send_to_near();
  second.send_to_near();
  ASSERT_TRUE(run_until([&] { return seen.calls > 0; }));
  EXPECT_EQ(seen.fd, first.near());

  pmd_watch_update(&seen.id, second.near(), G_IO_IN, record, &seen);
  seen.calls = 0;
  spin_briefly();
  EXPECT_GT(seen.calls, 0);
  EXPECT_EQ(seen.fd, second.near()) << "the first descriptor, still readable, is watched no more";
  pmd_watch_clear(&seen.id);
}

// Two descriptors ready in one wait, each callback ending the other's
// watch: whichever runs first, the other must not run on what the wait
// found for it.
TEST(Watch, AWatchEndedBeforeItsTurnDoesNotRun)
{
  Pair first, second;
  Seen one, two;
  one.id = pmd_watch_fd(first.near(), G_IO_IN, record, &one);
  two.id = pmd_watch_fd(second.near(), G_IO_IN, record, &two);
  one.other = &two.id;
  two.other = &one.id;
  first.send_to_near();
  second.send_to_near();
  ASSERT_TRUE(run_until([&] { return one.calls + two.calls > 0; }));
  spin_briefly();
  EXPECT_TRUE(one.calls == 0 || two.calls == 0) << one.calls << " and " << two.calls;
  pmd_watch_clear(&one.id);
  pmd_watch_clear(&two.id);
}

// A regular file has no poll support, and epoll holds a descriptor once.
TEST(Watch, DescriptorsTheSetRefusesAreWatchedOnASourceOfTheirOwn)
{
  gyrant_test::TempSysroot root;
  root.write_file("/var/file", "data");
  int file = open(root.path("/var/file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  Pair pair;
  Seen in_file, twice_first, twice_second;
  in_file.id = pmd_watch_fd(file, G_IO_IN, record, &in_file);
  twice_first.id = pmd_watch_fd(pair.near(), G_IO_IN, record, &twice_first);
  twice_second.id = pmd_watch_fd(pair.near(), G_IO_IN, record, &twice_second);
  EXPECT_EQ(pmd_watch_fallbacks(), 2u);

  pair.send_to_near();
  ASSERT_TRUE(run_until([&] { return in_file.calls > 0 && twice_first.calls > 0 && twice_second.calls > 0; }));
  EXPECT_EQ(in_file.fd, file);
  EXPECT_EQ(in_file.condition, G_IO_IN);

  // A change of what is watched keeps the watch on its source.
  pmd_watch_update(&in_file.id, file, G_IO_IN | G_IO_PRI, record, &in_file);
  in_file.calls = 0;
  spin_briefly();
  EXPECT_GT(in_file.calls, 0);

  pmd_watch_clear(&in_file.id);
  pmd_watch_clear(&twice_second.id);
  EXPECT_EQ(pmd_watch_fallbacks(), 0u);
  int calls = in_file.calls;
  spin_briefly();
  EXPECT_EQ(in_file.calls, calls);
  pmd_watch_clear(&twice_first.id);
  close(file);
}

TEST(Watch, TheLoopStillWakesForTimersAndOtherThreads)
{
  Pair pair;
  Seen seen;
  seen.id = pmd_watch_fd(pair.near(), G_IO_IN, record, &seen);

  bool timer_ran = false;
  g_timeout_add(
      20,
      [](gpointer flag) -> gboolean {
        *static_cast<bool *>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timer_ran);
  ASSERT_TRUE(run_until([&] { return timer_ran; }, 10000));

  // Another thread's source wakes the loop while it waits with the watches.
  std::atomic<bool> idle_ran{false};
  std::thread other([&] {
    g_idle_add(
        [](gpointer flag) -> gboolean {
          static_cast<std::atomic<bool> *>(flag)->store(true);
          return G_SOURCE_REMOVE;
        },
        &idle_ran);
  });
  bool woke = run_until([&] { return idle_ran.load(); }, 10000);
  other.join();
  ASSERT_TRUE(woke);
  EXPECT_EQ(seen.calls, 0);
  pmd_watch_clear(&seen.id);
}

TEST(Watch, ALoopThatPollsOtherDescriptorsTooStillServesTheWatches)
{
  Pair watched, other;
  Seen seen;
  seen.id = pmd_watch_fd(watched.near(), G_IO_IN, record, &seen);
  int other_calls = 0;
  guint source = g_unix_fd_add(
      other.near(), G_IO_IN,
      [](gint, GIOCondition, gpointer calls) -> gboolean {
        ++*static_cast<int *>(calls);
        return G_SOURCE_CONTINUE;
      },
      &other_calls);

  watched.send_to_near();
  other.send_to_near();
  ASSERT_TRUE(run_until([&] { return seen.calls > 0 && other_calls > 0; }));

  g_source_remove(source);
  seen.calls = 0;
  ASSERT_TRUE(run_until([&] { return seen.calls > 0; }));
  pmd_watch_clear(&seen.id);
}

// A set of a context of its own: its watches, those in the epoll set and
// those on a source of their own, run when that context runs and not when
// the default one does, and ending the set ends them all.
class OwnContext : public ::testing::Test {
protected:
  void SetUp() override
  {
    root_.write_file("/var/file", "data");
    file_ = open(root_.path("/var/file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file_, 0);
    set_ = std::make_unique<PmdWatchSet>(context_);
    in_set_.id = set_->watch(pair_.near(), G_IO_IN, record, &in_set_);
    in_file_.id = set_->watch(file_, G_IO_IN, record, &in_file_);
    ASSERT_EQ(set_->fallbacks(), 1u);
    pair_.send_to_near();
  }
  void TearDown() override
  {
    set_.reset();
    if (file_ >= 0)
      close(file_);
    g_main_context_unref(context_);
  }

  gyrant_test::TempSysroot root_;
  GMainContext *context_ = g_main_context_new();
  Pair pair_;
  int file_ = -1;
  Seen in_set_, in_file_;
  std::unique_ptr<PmdWatchSet> set_;
};

TEST_F(OwnContext, TheWatchesRunWithTheirContextOnly)
{
  spin_briefly();
  EXPECT_EQ(in_set_.calls + in_file_.calls, 0) << "the default context ran them";
  ASSERT_TRUE(run_until([&] { return in_set_.calls > 0 && in_file_.calls > 0; }, 5000, context_));
  EXPECT_EQ(in_set_.fd, pair_.near());
  EXPECT_EQ(in_file_.fd, file_);

  // The default context's set is another set: its watches do not run here.
  Pair other;
  Seen in_default;
  in_default.id = pmd_watch_fd(other.near(), G_IO_IN, record, &in_default);
  other.send_to_near();
  spin_briefly(context_);
  EXPECT_EQ(in_default.calls, 0);
  ASSERT_TRUE(run_until([&] { return in_default.calls > 0; }));
  pmd_watch_clear(&in_default.id);
}

TEST_F(OwnContext, EndingTheSetEndsEveryWatchOfIt)
{
  ASSERT_TRUE(run_until([&] { return in_set_.calls > 0 && in_file_.calls > 0; }, 5000, context_));
  set_.reset();
  int calls = in_set_.calls + in_file_.calls;
  EXPECT_FALSE(g_main_context_iteration(context_, FALSE)) << "a source of the set is still in the context";
  spin_briefly(context_);
  EXPECT_EQ(in_set_.calls + in_file_.calls, calls) << "both descriptors are still ready";
}

} // namespace
