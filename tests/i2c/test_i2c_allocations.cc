// The I2C port's read and write make no heap allocation: their frames live
// on the stack.

#include "allocation_counter.h"
#include "i2c_test_support.h"

#include <glib.h>

using namespace gyrant_test;

namespace {

using I2cAllocations = I2cPortTest;

TEST(AllocationCounterSelfCheck, CountsTheAllocationsOfThisThread)
{
  AllocationCounter counter;
  // Calls into GLib, which the compiler cannot leave out as it may leave
  // out a new-delete pair of its own.
  counter.start();
  gpointer block = g_malloc(64);
  gpointer zeroed = g_malloc0(16);
  gchar *copy = g_strdup("copy");
  const long counted = counter.stop();
  g_free(copy);
  g_free(zeroed);
  g_free(block);
  EXPECT_GE(counted, 3);
  counter.start();
  EXPECT_EQ(counter.stop(), 0);
}

TEST_F(I2cAllocations, ReadAndWriteAllocateNothing)
{
  ready(1, 36, 64);
  bus_.respond(response_frame({'o', 'k'}, 64));
  std::vector<uint8_t> data(70, 0x5A);
  guint8 buffer[64];
  AllocationCounter counter;

  counter.start();
  const gint written = write(data);
  const long write_allocations = counter.stop();
  EXPECT_EQ(written, 70);
  EXPECT_EQ(write_allocations, 0);

  counter.start();
  const gint fetched = read(buffer, sizeof buffer, 100);
  const long read_allocations = counter.stop();
  EXPECT_EQ(fetched, 3);
  EXPECT_EQ(read_allocations, 0);

  // The waiting path: a low line and a poll that times out.
  ASSERT_EQ(ugpio_sim_line_set(line_.get(), 0), 0);
  counter.start();
  const gint waited = read(buffer, sizeof buffer, 1);
  const long wait_allocations = counter.stop();
  EXPECT_EQ(waited, 0);
  EXPECT_EQ(wait_allocations, 0);
  EXPECT_EQ(bus_.transfer_count(), 4u);
}

} // namespace
