// The replacement hook of the operating-system seam, for test programs and
// fuzz targets only. The libraries of this tree ask for the installed table
// through gyrant_os_seam_test_table(), which a program linking this file
// exports to them (see the link option of gyrant_os_seam_hook).

#include "gyrant-os-seam.h"

#include <atomic>

namespace {

std::atomic<const GyrantOsSeam *> installed_seam{nullptr};

} // namespace

extern "C" const GyrantOsSeam *gyrant_os_seam_test_table(void)
{
  return installed_seam.load(std::memory_order_acquire);
}

extern "C" void gyrant_os_seam_set(const GyrantOsSeam *seam)
{
  installed_seam.store(seam, std::memory_order_release);
}
