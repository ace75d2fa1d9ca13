// The arithmetic of the layout checks. Hosts and derived classes share the
// C structs of the port types, so each port file pins every field with
// static_asserts written with these. C++ only.
#pragma once

#include <cstddef>

namespace gyrant {

// offset rounded up to a multiple of alignment.
constexpr std::size_t align_up(std::size_t offset, std::size_t alignment)
{
  return (offset + alignment - 1) / alignment * alignment;
}

// Where a field aligned to alignment starts after size bytes at offset.
constexpr std::size_t after(std::size_t offset, std::size_t size, std::size_t alignment)
{
  return align_up(offset + size, alignment);
}

constexpr std::size_t kPointer = sizeof(void *);

} // namespace gyrant
