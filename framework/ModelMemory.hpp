#pragma once

#include "framework/MemoryBudget.hpp"

#include <new>
#include <utility>

namespace kesmo {
namespace client {

/// The share of the memory budget that an analysed model holds for its
/// life: the reservation its analysis took, resized to what the model keeps.
/// Models can be copied, so unlike a bare reservation this can be too: a
/// copy takes a reservation of the same size of its own, and throws
/// std::bad_alloc when that does not fit (as the copy's storage itself
/// might). Moves take the share over.
class ModelMemory
{
public:
  ModelMemory() = default;
  explicit ModelMemory(MemoryReservation reservation) : mReservation(std::move(reservation)) {}

  ModelMemory(const ModelMemory& other) : mReservation(takeOrThrow(other.bytes())) {}
  ModelMemory& operator=(const ModelMemory& other)
  {
    if (this != &other) mReservation = takeOrThrow(other.bytes());
    return *this;
  }
  ModelMemory(ModelMemory&&) noexcept = default;
  ModelMemory& operator=(ModelMemory&&) noexcept = default;

  /// Bytes held.
  double bytes() const { return mReservation.bytes(); }

private:
  static MemoryReservation takeOrThrow(double bytes)
  {
    MemoryReservation r = MemoryReservation::take(bytes);
    if (!r) throw std::bad_alloc();
    return r;
  }

  MemoryReservation mReservation;
};

} // namespace client
} // namespace kesmo
