#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <new>
#include <unistd.h>
#include <utility>

namespace kesmo {
namespace client {

/// Linux hands out address space it may not be able to back, so a `new`
/// that succeeds is no proof that its pages can be touched. Sizes that come
/// from users (frame counts, FFT sizes) are therefore checked against a
/// budget before anything is allocated.
inline double physicalMemoryBytes()
{
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0.0;
  return static_cast<double>(pages) * static_cast<double>(pageSize);
}

namespace detail {

/// Bytes held by every reservation of every Kesmo plug-in loaded in this
/// process. The counter is one object for the whole process although each
/// plug-in is its own library: an inline function's static with default
/// visibility is bound once by the dynamic linker (a unique symbol), even
/// between libraries loaded privately. Its name carries a version, so that
/// plug-ins of another layout never share it.
__attribute__((visibility("default"))) inline std::atomic<std::int64_t>& kesmoMemoryHeldV1()
{
  static std::atomic<std::int64_t> held{0};
  return held;
}

} // namespace detail

/// One memory budget for everything the plug-ins of one server hold:
/// instances' streaming buffers, models and analyses in flight, shared by
/// the three plug-ins when they are loaded together. It is half of the
/// physical memory, so that the server and everything else keep the rest.
class MemoryBudget
{
public:
  /// The budget in bytes; unlimited when the machine does not say.
  static double limitBytes()
  {
    const double physical = physicalMemoryBytes();
    return physical > 0.0 ? 0.5 * physical : std::numeric_limits<double>::infinity();
  }

  /// Bytes reserved now, by every plug-in of the process.
  static double heldBytes()
  {
    return static_cast<double>(detail::kesmoMemoryHeldV1().load(std::memory_order_relaxed));
  }

  /// What a new reservation may still take.
  static double availableBytes() { return limitBytes() - heldBytes(); }
};

/// A share of the budget, held for as long as the object lives. Empty
/// reservations hold nothing. Sizes are doubles so that products of large
/// counts cannot overflow; they are rounded up to whole bytes.
class MemoryReservation
{
public:
  MemoryReservation() = default;

  /// Takes `bytes` from the budget; the result holds nothing (and converts to
  /// false) when they would not fit. A request of 0 or less always succeeds.
  static MemoryReservation take(double bytes)
  {
    MemoryReservation r;
    r.mGranted = r.grow(bytes);
    return r;
  }

  MemoryReservation(MemoryReservation&& other) noexcept
    : mBytes(std::exchange(other.mBytes, 0)), mGranted(std::exchange(other.mGranted, true))
  {}
  MemoryReservation& operator=(MemoryReservation&& other) noexcept
  {
    if (this != &other)
    {
      giveBack();
      mBytes = std::exchange(other.mBytes, 0);
      mGranted = std::exchange(other.mGranted, true);
    }
    return *this;
  }
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;
  ~MemoryReservation() { giveBack(); }

  /// False when the request that made it did not fit.
  explicit operator bool() const noexcept { return mGranted; }

  double bytes() const noexcept { return static_cast<double>(mBytes); }

  /// Changes the share to `bytes`: giving back always succeeds, taking more
  /// only when it fits (otherwise nothing changes).
  bool resize(double bytes)
  {
    const std::int64_t wanted = wholeBytes(bytes);
    if (wanted < 0) return false;
    if (wanted <= mBytes)
    {
      held().fetch_sub(mBytes - wanted, std::memory_order_relaxed);
      mBytes = wanted;
      return true;
    }
    const std::int64_t extra = wanted - mBytes;
    if (!reserve(extra)) return false;
    mBytes = wanted;
    return true;
  }

  /// Gives everything back now.
  void reset() noexcept { giveBack(); }

private:
  static std::atomic<std::int64_t>& held() { return detail::kesmoMemoryHeldV1(); }

  /// Whole bytes, or -1 for a size no reservation can hold.
  static std::int64_t wholeBytes(double bytes)
  {
    if (!(bytes > 0.0)) return bytes == bytes ? 0 : -1; // NaN cannot be reserved
    if (bytes >= 9.0e18) return -1;
    const auto whole = static_cast<std::int64_t>(bytes);
    return static_cast<double>(whole) < bytes ? whole + 1 : whole;
  }

  static bool reserve(std::int64_t bytes)
  {
    const double limit = MemoryBudget::limitBytes();
    std::int64_t now = held().load(std::memory_order_relaxed);
    do {
      if (static_cast<double>(now) + static_cast<double>(bytes) > limit) return false;
    } while (!held().compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
  }

  bool grow(double bytes)
  {
    const std::int64_t wanted = wholeBytes(bytes);
    if (wanted < 0) return false;
    if (wanted == 0) return true;
    if (!reserve(wanted)) return false;
    mBytes = wanted;
    return true;
  }

  void giveBack() noexcept
  {
    if (mBytes > 0) held().fetch_sub(mBytes, std::memory_order_relaxed);
    mBytes = 0;
  }

  std::int64_t mBytes{0};
  bool         mGranted{true};
};

/// What every player answers when an analysis would not fit in the budget.
inline constexpr const char* kSourceTooLong = "Source too long to analyse";

/// Whether a structure of `bytes` fits in what the budget has left.
inline bool fitsInMemory(double bytes) { return bytes >= 0.0 && bytes <= MemoryBudget::availableBytes(); }

/// Throws std::bad_alloc when `bytes` would not fit (see fitsInMemory).
inline void requireMemory(double bytes)
{
  if (!fitsInMemory(bytes)) throw std::bad_alloc();
}

} // namespace client
} // namespace kesmo
