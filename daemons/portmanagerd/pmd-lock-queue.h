// The lock policy of one port-manager index, apart from any socket or
// device: who holds the lock and with which type, who waits for it in
// arrival order, how long a silent holder keeps it (the lease), and whose
// answer a byte from the device is. Clients are their ids (0 is nobody);
// time comes from an injected monotonic clock, so the policy is driven by
// the events it is told of alone. The server acts on what it decides.
#pragma once

#include <glib.h>

#include <cstddef>
#include <deque>
#include <functional>

class PmdLockQueue {
public:
  // Microseconds of a monotonic clock (g_get_monotonic_time).
  using Clock = std::function<gint64()>;

  struct Waiter {
    guint client = 0;
    guint lock_type = 0;
    gint64 waited_us = 0; // since it joined the queue
  };

  // lease_ms: how long a silent holder keeps the lock; 0 for ever.
  explicit PmdLockQueue(guint lease_ms, Clock clock = g_get_monotonic_time);

  guint holder() const
  {
    return holder_;
  }
  guint lock_type() const
  {
    return lock_type_;
  }
  std::size_t waiters() const
  {
    return waiters_.size();
  }
  bool waiting(guint client) const;
  // Nobody holds the lock or waits for it.
  bool idle() const
  {
    return holder_ == 0 && waiters_.empty();
  }
  // A lock request of client is granted at once (the device permitting):
  // it holds the lock already, or the port is idle.
  bool grants_at_once(guint client) const
  {
    return client != 0 && (holder_ == client || idle());
  }

  // Client waits for lock_type, behind those that asked before it; one that
  // waits already keeps its place and waits for lock_type now. Its place:
  // how many wait before it.
  std::size_t enqueue(guint client, guint lock_type);
  // Client leaves the queue; FALSE when it was not in it.
  bool leave(guint client);
  // Client holds the lock now (leaving the queue if it was in it); a lease
  // starts. How long it waited, 0 when it did not.
  gint64 grant(guint client, guint lock_type);
  // Nobody holds the lock now; the former holder, 0 when there was none.
  guint release();
  // The first waiter, still in the queue; FALSE when nobody waits.
  bool first_waiter(Waiter *waiter) const;
  // Nobody holds or waits.
  void clear();

  // The holder did something (sent bytes, was held back by the device):
  // its lease starts anew.
  void note_activity();
  // Milliseconds left of the holder's lease, 0 once it is over; -1 when no
  // lease runs (nobody holds the lock, or leases are off).
  gint64 lease_left_ms() const;

  // Whose answer a byte from the device is: the sender of the bytes the
  // device took last (last_writer, 0 while it has taken none), or before
  // any the holder's. 0: nobody's.
  guint answer_owner(guint last_writer) const
  {
    return last_writer != 0 ? last_writer : holder_;
  }

private:
  struct Entry {
    guint client = 0;
    guint lock_type = 0;
    gint64 since_us = 0;
  };

  guint lease_ms_;
  Clock clock_;
  guint holder_ = 0;
  guint lock_type_ = 0;
  gint64 activity_us_ = 0;
  std::deque<Entry> waiters_;
};
