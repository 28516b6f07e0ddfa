#pragma once

#include <atomic>
#include <cstdint>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kesmo {
namespace client {
namespace impl {

/// One-byte lock set by exchange, for sections of a few instructions shared
/// between the server's threads. The real-time side only ever tries it, or
/// holds it for one short access; it never sleeps.
class SpinLock
{
public:
  void lock() noexcept
  {
    while (mFlag.exchange(1, std::memory_order_acquire) == 1)
    {
      while (mFlag.load(std::memory_order_relaxed) == 1) pause();
    }
  }

  bool tryLock() noexcept
  {
    if (mFlag.load(std::memory_order_relaxed) == 1) return false;
    return mFlag.exchange(1, std::memory_order_acquire) == 0;
  }

  void unlock() noexcept { mFlag.store(0, std::memory_order_release); }

private:
  static void pause() noexcept
  {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
  }

  std::atomic<std::uint8_t> mFlag{0};
};

/// Holds a SpinLock for a scope.
class SpinLockGuard
{
public:
  explicit SpinLockGuard(SpinLock& lock) noexcept : mLock(lock) { mLock.lock(); }
  ~SpinLockGuard() { mLock.unlock(); }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;

private:
  SpinLock& mLock;
};

} // namespace impl
} // namespace client
} // namespace kesmo
