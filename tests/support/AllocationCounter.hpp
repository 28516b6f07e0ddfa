#pragma once

// Counts heap allocations made through the global operator new, to check
// that code meant for the audio thread allocates nothing. The replacement
// operators are defined here, so include this header in exactly one source
// of a test executable.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace kesmo {
namespace test {

inline std::atomic<long> gAllocationCount{0};

/// Number of allocations since it was built.
class AllocationCounter
{
public:
  AllocationCounter() : mStart(gAllocationCount.load()) {}
  long count() const { return gAllocationCount.load() - mStart; }

private:
  long mStart;
};

} // namespace test
} // namespace kesmo

// The replacements pair malloc with free, which the compiler cannot see
// through the replaced operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size)
{
  ++kesmo::test::gAllocationCount;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

void* operator new[](std::size_t size) { return operator new(size); }
void  operator delete(void* p) noexcept { std::free(p); }
void  operator delete[](void* p) noexcept { std::free(p); }
void  operator delete(void* p, std::size_t) noexcept { std::free(p); }
void  operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// The nothrow forms must pair with the replaced delete as well.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
  ++kesmo::test::gAllocationCount;
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void  operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void  operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

#pragma GCC diagnostic pop
