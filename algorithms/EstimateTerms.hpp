#pragma once

#include "core/KesmoIndex.hpp"

#include <algorithm>
#include <complex>

namespace kesmo {
namespace algorithm {

/// The terms the analyses' memory estimates are written in, so that every
/// estimate counts alike.
namespace estimate {

/// Bytes of one stored double and of one stored complex double.
constexpr double kDouble = sizeof(double);
constexpr double kComplex = sizeof(std::complex<double>);

/// A count of elements as a factor of an estimate: a negative count is none.
inline double count(index n) { return static_cast<double>(std::max<index>(n, 0)); }

} // namespace estimate
} // namespace algorithm
} // namespace kesmo
