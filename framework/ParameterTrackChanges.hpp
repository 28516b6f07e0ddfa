#pragma once

#include <cstdint>

namespace kesmo {
namespace client {

/// Remembers the last value seen and which way the latest change went, so a
/// constraint can tell which of several related settings the user moved.
template <typename T>
class ParameterTrackChanges
{
public:
  constexpr ParameterTrackChanges() = default;
  constexpr explicit ParameterTrackChanges(T initial) : mPrevious(initial) {}

  /// Records v: the direction becomes +1 when v is at least the previous
  /// value and -1 when it is smaller. Returns whether v differs from the
  /// value it replaced.
  bool changedImpl(T v)
  {
    mDirection = v >= mPrevious ? 1 : -1;
    bool changed = v != mPrevious;
    mPrevious = v;
    return changed;
  }

  /// +1, -1, or 0 before the first change.
  constexpr std::int32_t direction() const { return mDirection; }
  constexpr T            previous() const { return mPrevious; }

private:
  std::int32_t mDirection{0};
  T            mPrevious{};
};

} // namespace client
} // namespace kesmo
