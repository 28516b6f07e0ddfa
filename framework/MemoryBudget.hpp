#pragma once

#include <new>
#include <unistd.h>

namespace kesmo {
namespace client {

/// Linux hands out address space it may not be able to back, so a `new`
/// that succeeds is no proof that its pages can be touched. Sizes that come
/// from users (frame counts, FFT sizes) are therefore checked against the
/// machine's memory before anything is allocated.
inline double physicalMemoryBytes()
{
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0.0;
  return static_cast<double>(pages) * static_cast<double>(pageSize);
}

/// Whether a structure of `bytes` leaves room for everything else: at most
/// half of the physical memory. Sizes are doubles so that products of large
/// counts cannot overflow.
inline bool fitsInMemory(double bytes)
{
  const double physical = physicalMemoryBytes();
  return bytes >= 0.0 && (physical <= 0.0 || bytes <= 0.5 * physical);
}

/// Throws std::bad_alloc when `bytes` would not fit (see fitsInMemory).
inline void requireMemory(double bytes)
{
  if (!fitsInMemory(bytes)) throw std::bad_alloc();
}

} // namespace client
} // namespace kesmo
