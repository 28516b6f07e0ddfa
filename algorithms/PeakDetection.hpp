#pragma once

#include "core/KesmoIndex.hpp"
#include <Eigen/Core>
#include <utility>
#include <vector>

namespace kesmo {
namespace algorithm {

/// Picks the strict local maxima of a signal above a height.
class PeakDetection
{
public:
  using Peak = std::pair<double, double>; // (position, value)

  /// Peaks of input[1 .. N-2] that lie strictly above both neighbours and
  /// strictly above minHeight (a NaN among the three fails), in ascending
  /// position order. With interpolate, position and value come from the
  /// parabola through the three samples. With sort, they are ordered by
  /// value, largest first (equal values in no defined order). numPeaks > 0
  /// keeps only the first numPeaks; 0 or less keeps all.
  std::vector<Peak> process(Eigen::Ref<const Eigen::ArrayXd> input, index numPeaks, double minHeight,
                            bool interpolate, bool sort) const;
};

} // namespace algorithm
} // namespace kesmo
