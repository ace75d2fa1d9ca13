// The lock policy of one index on its own: holder, waiters in arrival
// order, the lease on an injected clock, and whose answer a device byte is.

#include "pmd-lock-queue.h"

#include <gtest/gtest.h>

namespace {

constexpr guint kType = 2;
constexpr guint kOtherType = 5;

class PmdLockQueueTest : public ::testing::Test {
protected:
  // Milliseconds pass only when a test says so.
  void advance_ms(gint64 milliseconds)
  {
    now_us_ += milliseconds * 1000;
  }
  PmdLockQueue make(guint lease_ms = 0)
  {
    return PmdLockQueue(lease_ms, [this] { return now_us_; });
  }

  gint64 now_us_ = 1000000;
};

TEST_F(PmdLockQueueTest, WaitersAreServedInArrivalOrderAndKeepTheirPlace)
{
  PmdLockQueue lock = make();
  EXPECT_TRUE(lock.idle());
  EXPECT_TRUE(lock.grants_at_once(1));
  EXPECT_FALSE(lock.grants_at_once(0)) << "nobody is no client";
  EXPECT_EQ(lock.grant(1, kType), 0) << "it did not wait";
  EXPECT_EQ(lock.holder(), 1u);
  EXPECT_EQ(lock.lock_type(), kType);
  EXPECT_TRUE(lock.grants_at_once(1)) << "the holder may ask again";

  EXPECT_EQ(lock.enqueue(3, kType), 0u);
  advance_ms(10);
  EXPECT_EQ(lock.enqueue(2, kType), 1u);
  EXPECT_EQ(lock.enqueue(3, kOtherType), 0u) << "asking again keeps the place";
  EXPECT_EQ(lock.waiters(), 2u);
  EXPECT_FALSE(lock.grants_at_once(2));
  EXPECT_FALSE(lock.idle());

  advance_ms(30);
  EXPECT_EQ(lock.release(), 1u);
  EXPECT_EQ(lock.holder(), 0u);
  EXPECT_FALSE(lock.grants_at_once(4)) << "the queue comes first";
  PmdLockQueue::Waiter next;
  ASSERT_TRUE(lock.first_waiter(&next));
  EXPECT_EQ(next.client, 3u);
  EXPECT_EQ(next.lock_type, kOtherType) << "the type it asked for last";
  EXPECT_EQ(next.waited_us, 40000);
  EXPECT_EQ(lock.grant(next.client, next.lock_type), 40000);
  EXPECT_FALSE(lock.waiting(3));
  ASSERT_TRUE(lock.first_waiter(&next));
  EXPECT_EQ(next.client, 2u);
  EXPECT_EQ(next.waited_us, 30000);
}

TEST_F(PmdLockQueueTest, AWaiterThatLeavesIsNotServed)
{
  PmdLockQueue lock = make();
  lock.grant(1, kType);
  lock.enqueue(2, kType);
  lock.enqueue(3, kType);
  EXPECT_TRUE(lock.leave(2));
  EXPECT_FALSE(lock.leave(2)) << "once";
  EXPECT_FALSE(lock.leave(1)) << "the holder is not in the queue";
  EXPECT_FALSE(lock.waiting(2));
  EXPECT_TRUE(lock.waiting(3));
  lock.release();
  PmdLockQueue::Waiter next;
  ASSERT_TRUE(lock.first_waiter(&next));
  EXPECT_EQ(next.client, 3u);
  lock.leave(3);
  EXPECT_FALSE(lock.first_waiter(&next));
  EXPECT_TRUE(lock.idle());

  lock.grant(4, kType);
  lock.enqueue(5, kType);
  lock.clear();
  EXPECT_TRUE(lock.idle());
  EXPECT_EQ(lock.lock_type(), 0u);
}

TEST_F(PmdLockQueueTest, TheLeaseRunsFromTheHoldersLastActivity)
{
  PmdLockQueue lock = make(500);
  EXPECT_EQ(lock.lease_left_ms(), -1) << "nobody holds the lock";
  lock.grant(1, kType);
  EXPECT_EQ(lock.lease_left_ms(), 500);
  advance_ms(200);
  EXPECT_EQ(lock.lease_left_ms(), 300);
  lock.note_activity();
  EXPECT_EQ(lock.lease_left_ms(), 500) << "activity starts it anew";
  advance_ms(499);
  EXPECT_EQ(lock.lease_left_ms(), 1);
  advance_ms(1);
  EXPECT_EQ(lock.lease_left_ms(), 0);
  advance_ms(1000);
  EXPECT_EQ(lock.lease_left_ms(), 0) << "over stays over";

  // A new holder gets a lease of its own, whatever the last one did.
  lock.release();
  lock.grant(2, kType);
  EXPECT_EQ(lock.lease_left_ms(), 500);

  PmdLockQueue endless = make(0);
  endless.grant(1, kType);
  advance_ms(100000);
  EXPECT_EQ(endless.lease_left_ms(), -1) << "without a lease the lock is kept";
}

TEST_F(PmdLockQueueTest, ADeviceByteAnswersTheLastSenderBeforeItIsTheHolders)
{
  PmdLockQueue lock = make();
  EXPECT_EQ(lock.answer_owner(0), 0u) << "nobody sent, nobody holds";
  EXPECT_EQ(lock.answer_owner(3), 3u) << "a sender's answer is its own without the lock";
  lock.grant(1, kType);
  EXPECT_EQ(lock.answer_owner(0), 1u) << "before anybody's bytes, the holder's";
  EXPECT_EQ(lock.answer_owner(3), 3u) << "not the holder's until its bytes reach the device";
  EXPECT_EQ(lock.answer_owner(1), 1u);
}

} // namespace
