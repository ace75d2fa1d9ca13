// The daemon's descriptor watches on their epoll set, in a process whose
// main context waits in the set as the daemon's does.

#include "pmd-watch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "temp_sysroot.h"

namespace {

// As in the daemon: before any source.
class WaitInTheSet : public ::testing::Environment {
public:
  void SetUp() override
  {
    ASSERT_TRUE(pmd_watch_init());
  }
};
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new WaitInTheSet);

// Runs the default main context until done() holds; false when it still
// does not after timeout_ms.
bool run_until(const std::function<bool()> &done, guint timeout_ms = 5000)
{
  bool expired = false;
  guint guard = g_timeout_add(
      timeout_ms,
      [](gpointer flag) -> gboolean {
        *static_cast<bool *>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired)
    g_main_context_iteration(nullptr, TRUE);
  if (!expired)
    g_source_remove(guard);
  return done();
}

// A few passes of the loop that do not wait: a watch whose descriptor is
// ready runs in each of them.
void spin_briefly()
{
  for (int i = 0; i < 10; i++)
    g_main_context_iteration(nullptr, FALSE);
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
  EXPECT_EQ(pmd_watch_stats().fallbacks, 0u) << "the set still holds the descriptor";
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
  EXPECT_EQ(pmd_watch_stats().fallbacks, 2u);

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
  EXPECT_EQ(pmd_watch_stats().fallbacks, 0u);
  int calls = in_file.calls;
  spin_briefly();
  EXPECT_EQ(in_file.calls, calls);
  pmd_watch_clear(&twice_first.id);
  close(file);
}

TEST(Watch, TheLoopWaitsInTheSetAndStillWakesForTimersAndOtherThreads)
{
  Pair pair;
  Seen seen;
  seen.id = pmd_watch_fd(pair.near(), G_IO_IN, record, &seen);
  PmdWatchStats before = pmd_watch_stats();

  bool timer_ran = false;
  g_timeout_add(
      20,
      [](gpointer flag) -> gboolean {
        *static_cast<bool *>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timer_ran);
  ASSERT_TRUE(run_until([&] { return timer_ran; }, 10000));

  // Another thread's source reaches the loop through the context's wake-up,
  // which waits in the set with the watches.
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

  PmdWatchStats after = pmd_watch_stats();
  EXPECT_GT(after.set_waits, before.set_waits);
  EXPECT_EQ(after.loop_polls, before.loop_polls) << "nothing else had a descriptor in the loop";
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
  PmdWatchStats before = pmd_watch_stats();

  watched.send_to_near();
  other.send_to_near();
  ASSERT_TRUE(run_until([&] { return seen.calls > 0 && other_calls > 0; }));
  PmdWatchStats after = pmd_watch_stats();
  EXPECT_GT(after.loop_polls, before.loop_polls);
  EXPECT_EQ(after.set_waits, before.set_waits);

  // Without the other descriptor the loop goes back to waiting in the set.
  g_source_remove(source);
  seen.calls = 0;
  ASSERT_TRUE(run_until([&] { return seen.calls > 0; }));
  EXPECT_GT(pmd_watch_stats().set_waits, after.set_waits);
  pmd_watch_clear(&seen.id);
}

} // namespace
