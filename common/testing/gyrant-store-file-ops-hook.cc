// The replacement hook of the parameter store's file operations, for test
// programs only. libgyrant_common asks for the installed table through
// gyrant_store_file_ops_test_table(), which a program linking this file
// exports to it (see the link option of gyrant_store_file_ops_hook).

#include "ptz-parhand-private.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

namespace {

int real_open_unnamed(const char *folder, int flags, mode_t mode)
{
  return open(folder, flags, mode);
}

constexpr GyrantStoreFileOps kRealFileOps = {real_open_unnamed, linkat, fsync, rename};

std::atomic<const GyrantStoreFileOps *> installed_ops{nullptr};

} // namespace

extern "C" const GyrantStoreFileOps *gyrant_store_file_ops_test_table(void)
{
  return installed_ops.load(std::memory_order_acquire);
}

extern "C" const GyrantStoreFileOps *gyrant_store_file_ops_real(void)
{
  return &kRealFileOps;
}

extern "C" void gyrant_store_file_ops_set(const GyrantStoreFileOps *ops)
{
  installed_ops.store(ops, std::memory_order_release);
}
