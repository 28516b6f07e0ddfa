#pragma once

#include "core/KesmoIndex.hpp"

#include <cstdint>
#include <map>
#include <optional>

namespace kesmo {
namespace algorithm {

/// Analysis windows; the numeric values are the table's keys.
enum class WindowTypes : std::int32_t
{
  kHann = 0,
  kHannDerivative = 1,
  kHamming = 2,
  kBlackmanHarris = 3,
  kGaussian = 4
};

/// Table of window functions. Every window is the periodic form (the
/// denominator is N, not N - 1). A window function writes N >= 1 values into
/// out; N below 1 writes nothing. The Gaussian leaves out[N - 1] untouched for
/// an even N, so callers hand it a zero-filled array.
class WindowFuncs
{
public:
  using WindowFuncType = void (*)(index n, double* out);
  using MapType = std::map<WindowTypes, WindowFuncType>;

  /// The table, built on the first call (also when two threads make it at
  /// once) and read-only afterwards.
  static const MapType& map();

  /// The function of a key; empty for a key outside the table, which is left
  /// unchanged.
  static std::optional<WindowFuncType> find(WindowTypes type);
  static std::optional<WindowFuncType> find(index type);
};

} // namespace algorithm
} // namespace kesmo
