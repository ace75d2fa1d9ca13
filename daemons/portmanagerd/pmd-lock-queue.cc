#include "pmd-lock-queue.h"

#include <algorithm>
#include <utility>

PmdLockQueue::PmdLockQueue(guint lease_ms, Clock clock) : lease_ms_(lease_ms), clock_(std::move(clock)) {}

bool PmdLockQueue::waiting(guint client) const
{
  return std::any_of(waiters_.begin(), waiters_.end(), [client](const Entry &entry) { return entry.client == client; });
}

std::size_t PmdLockQueue::enqueue(guint client, guint lock_type)
{
  auto place =
      std::find_if(waiters_.begin(), waiters_.end(), [client](const Entry &entry) { return entry.client == client; });
  if (place != waiters_.end()) {
    place->lock_type = lock_type;
    return static_cast<std::size_t>(place - waiters_.begin());
  }
  waiters_.push_back(Entry{client, lock_type, clock_()});
  return waiters_.size() - 1;
}

bool PmdLockQueue::leave(guint client)
{
  auto place =
      std::find_if(waiters_.begin(), waiters_.end(), [client](const Entry &entry) { return entry.client == client; });
  if (place == waiters_.end())
    return false;
  waiters_.erase(place);
  return true;
}

gint64 PmdLockQueue::grant(guint client, guint lock_type)
{
  const gint64 now = clock_();
  gint64 waited_us = 0;
  auto place =
      std::find_if(waiters_.begin(), waiters_.end(), [client](const Entry &entry) { return entry.client == client; });
  if (place != waiters_.end()) {
    waited_us = now - place->since_us;
    waiters_.erase(place);
  }
  holder_ = client;
  lock_type_ = lock_type;
  activity_us_ = now;
  return waited_us;
}

guint PmdLockQueue::release()
{
  guint former = holder_;
  holder_ = 0;
  lock_type_ = 0;
  return former;
}

bool PmdLockQueue::first_waiter(Waiter *waiter) const
{
  if (waiters_.empty())
    return false;
  const Entry &entry = waiters_.front();
  waiter->client = entry.client;
  waiter->lock_type = entry.lock_type;
  waiter->waited_us = clock_() - entry.since_us;
  return true;
}

void PmdLockQueue::clear()
{
  waiters_.clear();
  release();
}

void PmdLockQueue::note_activity()
{
  activity_us_ = clock_();
}

gint64 PmdLockQueue::lease_left_ms() const
{
  if (holder_ == 0 || lease_ms_ == 0)
    return -1;
  const gint64 idle_ms = (clock_() - activity_us_) / 1000;
  return MAX(static_cast<gint64>(lease_ms_) - idle_ms, 0);
}
