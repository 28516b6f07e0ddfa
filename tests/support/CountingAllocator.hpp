#pragma once

// A heap that counts its live bytes, for the executable whose one source
// file includes this header (it defines the C library's allocation
// functions, so a second source including it would define them twice).
// Every heap block of the process, on any thread, goes through them: those
// of operator new, Eigen and FFTW included. glibc's own functions do the
// work; like theirs, these functions throw nothing, so that the C
// library's declarations of them agree whichever header comes first. Under
// a sanitizer, whose allocator keeps its own accounts, nothing is replaced
// and nothing counted (kHeapIsCounted is false).

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESMO_COUNTING_ALLOCATOR 0
#else
#define KESMO_COUNTING_ALLOCATOR 1
#endif

namespace kesmo {
namespace test {

constexpr bool kHeapIsCounted = KESMO_COUNTING_ALLOCATOR != 0;

namespace heap {

inline std::atomic<long long> gLive{0};
inline std::atomic<long long> gPeak{0};

inline void counted(void* p)
{
  if (!p) return;
  const auto      size = static_cast<long long>(malloc_usable_size(p));
  const long long now = gLive.fetch_add(size) + size;
  long long       peak = gPeak.load();
  while (now > peak && !gPeak.compare_exchange_weak(peak, now))
  {}
}

inline void uncounted(void* p)
{
  if (p) gLive.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

} // namespace heap

/// Live heap bytes at their peak since it was made, above those live then:
/// what a stage holds at its peak, its result and its transients.
class HeapPeak
{
public:
  HeapPeak() : mStart(heap::gLive.load()) { heap::gPeak.store(mStart); }
  double bytes() const { return static_cast<double>(heap::gPeak.load() - mStart); }

private:
  long long mStart;
};

} // namespace test
} // namespace kesmo

#if KESMO_COUNTING_ALLOCATOR
extern "C" {
void* __libc_malloc(std::size_t);
void  __libc_free(void*);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

#define KESMO_EXPORT __attribute__((visibility("default")))
KESMO_EXPORT void* malloc(std::size_t n) noexcept
{
  void* p = __libc_malloc(n);
  kesmo::test::heap::counted(p);
  return p;
}
KESMO_EXPORT void free(void* p) noexcept
{
  kesmo::test::heap::uncounted(p);
  __libc_free(p);
}
KESMO_EXPORT void* calloc(std::size_t n, std::size_t size) noexcept
{
  void* p = __libc_calloc(n, size);
  kesmo::test::heap::counted(p);
  return p;
}
KESMO_EXPORT void* realloc(void* old, std::size_t n) noexcept
{
  kesmo::test::heap::uncounted(old);
  void* p = __libc_realloc(old, n);
  if (p)
    kesmo::test::heap::counted(p);
  else if (old && n != 0)
    kesmo::test::heap::counted(old); // the old block stays
  return p;
}
KESMO_EXPORT int posix_memalign(void** out, std::size_t alignment, std::size_t n) noexcept
{
  void* p = __libc_memalign(alignment, n);
  if (!p) return 12; // ENOMEM
  kesmo::test::heap::counted(p);
  *out = p;
  return 0;
}
KESMO_EXPORT void* aligned_alloc(std::size_t alignment, std::size_t n) noexcept
{
  void* p = __libc_memalign(alignment, n);
  kesmo::test::heap::counted(p);
  return p;
}
KESMO_EXPORT void* memalign(std::size_t alignment, std::size_t n) noexcept
{
  void* p = __libc_memalign(alignment, n);
  kesmo::test::heap::counted(p);
  return p;
}
#undef KESMO_EXPORT
}
#endif
