// The onset cuts of the player utilities: a running median of the novelty,
// its peaks, and the frames around each peak cut out of the graph.
#include "algorithms/SuvastaUtils.hpp"

#include "algorithms/PeakDetection.hpp"

#include <algorithm>

namespace kesmo {
namespace algorithm {

void SuvastaUtils::onsetDetection(Eigen::Ref<Eigen::ArrayXd> novelty,
                                  Eigen::Ref<Eigen::ArrayXXd> adjacency, index radius)
{
  for (index i = 0; i < novelty.size(); ++i)
  {
    const double median = mMedianFilter.processSample(novelty(i));
    novelty(i) = novelty(i) - median;
  }

  const auto peaks = PeakDetection().process(novelty, 0, 0.1, false, false);
  if (radius < 0) return; // every cut zone would be empty

  const index rows = adjacency.rows();
  const index cols = adjacency.cols();
  const index reach = std::min(radius, rows); // keeps p + reach + 1 in range
  for (const auto& peak : peaks)
  {
    const auto  p = static_cast<index>(peak.first);
    const index start = std::max<index>(0, p - reach);
    const index end = std::min(rows, p + reach + 1);
    if (end <= start) continue;
    adjacency.middleRows(start, end - start).setZero();
    const index colEnd = std::min(end, cols);
    if (colEnd > start) adjacency.middleCols(start, colEnd - start).setZero();
  }
}

} // namespace algorithm
} // namespace kesmo
