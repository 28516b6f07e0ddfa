/*
 * Scans the interior samples once for strict local maxima, then sorts if asked and truncates last,
 * so numPeaks keeps the largest peaks when sorting and the earliest ones otherwise.
 */
#include "algorithms/PeakDetection.hpp"

#include <algorithm>

namespace kesmo {
namespace algorithm {

std::vector<PeakDetection::Peak> PeakDetection::process(Eigen::Ref<const Eigen::ArrayXd> input, index numPeaks,
                                                        double minHeight, bool interpolate, bool sort) const
{
  std::vector<Peak> peaks;
  const index       n = input.size();
  for (index i = 1; i + 1 < n; ++i)
  {
    const double l = input(i - 1);
    const double c = input(i);
    const double r = input(i + 1);
    // A flat top such as 1, 2, 2, 1 yields no peak, since neither middle sample exceeds both
    // neighbours.
    if (!(c > l && c > r && c > minHeight)) continue;
    if (interpolate)
    {
      // Strict maximum: the denominator is negative, p lies in (-0.5, 0.5).
      const double p = 0.5 * (l - r) / (l - 2.0 * c + r);
      // Samples 1, 3, 2 give p = -0.5 / -3 = 1/6 and the value 3 + 1/24.
      peaks.emplace_back(static_cast<double>(i) + p, c - 0.25 * (l - r) * p);
    }
    else
      peaks.emplace_back(static_cast<double>(i), c);
  }

  if (sort) std::sort(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) { return a.second > b.second; });

  if (numPeaks > 0 && static_cast<std::size_t>(numPeaks) < peaks.size())
    peaks.resize(static_cast<std::size_t>(numPeaks));
  return peaks;
}

} // namespace algorithm
} // namespace kesmo
