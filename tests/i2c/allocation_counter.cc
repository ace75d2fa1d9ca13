/*
 * Allocation calls, through the replaced C library functions or the sanitizer's malloc hook, reach
 * count_one(), which adds to a tally while the thread's flag is up. start() zeroes the tally and
 * raises the flag; stop() lowers it and returns the tally. This state belongs to the thread, not
 * the object, so two counters on one thread share it.
 */
#include "allocation_counter.h"

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GYRANT_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define GYRANT_SANITIZED_ALLOCATOR 1
#endif
#endif

namespace {

thread_local bool counting = false;
thread_local long allocations = 0;

void count_one()
{
  if (counting)
    allocations++;
}

} // namespace

#ifdef GYRANT_SANITIZED_ALLOCATOR

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                                         void (*free_hook)(const volatile void *));

namespace {

void on_malloc(const volatile void *, size_t)
{
  count_one();
}

// Frees are not counted; the install call takes a pair of hooks.
void on_free(const volatile void *) {}

} // namespace

gyrant_test::AllocationCounter::AllocationCounter()
{
  // The sanitizer keeps a few hook pairs only: install one for the process.
  static const int installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  (void)installed;
}

#else

// Built with hidden symbols like everything here: these must be seen by the
// shared libraries, so they are marked visible.
#define GYRANT_INTERPOSED __attribute__((visibility("default")))

extern "C" {
// glibc's own names for its allocator: calling malloc() from the replacement would recurse without
// end.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);

GYRANT_INTERPOSED void *malloc(size_t size)
{
  count_one();
  return __libc_malloc(size);
}

GYRANT_INTERPOSED void *calloc(size_t count, size_t size)
{
  count_one();
  return __libc_calloc(count, size);
}

GYRANT_INTERPOSED void *realloc(void *pointer, size_t size)
{
  // Counts the call, even if the block is resized in place.
  count_one();
  return __libc_realloc(pointer, size);
}

GYRANT_INTERPOSED void *aligned_alloc(size_t alignment, size_t size)
{
  count_one();
  return __libc_memalign(alignment, size);
}
}

gyrant_test::AllocationCounter::AllocationCounter() = default;

#endif

namespace gyrant_test {

AllocationCounter::~AllocationCounter()
{
  // A counter destroyed between start() and stop() must not leave its thread counting.
  counting = false;
}

void AllocationCounter::start()
{
  allocations = 0;
  counting = true;
}

long AllocationCounter::stop()
{
  counting = false;
  return allocations;
}

} // namespace gyrant_test
