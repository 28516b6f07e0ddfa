// The onset cuts of the player utilities: a running median of the novelty,
// its peaks, and the frames around each peak cut out of the graph.
#include "algorithms/SuvastaUtils.hpp"

#include "algorithms/PeakDetection.hpp"

#include <algorithm>

namespace kesmo {
namespace algorithm {

std::vector<std::uint8_t> SuvastaUtils::onsetCutFrames(Eigen::Ref<Eigen::ArrayXd> novelty, index frames,
                                                       index radius)
{
  for (index i = 0; i < novelty.size(); ++i)
  {
    const double median = mMedianFilter.processSample(novelty(i));
    novelty(i) = novelty(i) - median;
  }

  const auto                peaks = PeakDetection().process(novelty, 0, 0.1, false, false);
  const index               rows = std::max<index>(frames, 0);
  std::vector<std::uint8_t> cut(static_cast<std::size_t>(rows), 0);
  if (radius < 0) return cut; // every cut zone would be empty

  const index reach = std::min(radius, rows); // keeps p + reach + 1 in range
  for (const auto& peak : peaks)
  {
    const auto  p = static_cast<index>(peak.first);
    const index start = std::max<index>(0, p - reach);
    const index end = std::min(rows, p + reach + 1);
    if (end > start) std::fill(cut.begin() + start, cut.begin() + end, std::uint8_t{1});
  }
  return cut;
}

void SuvastaUtils::onsetDetection(Eigen::Ref<Eigen::ArrayXd> novelty, Eigen::Ref<Eigen::ArrayXXd> adjacency,
                                  index radius)
{
  const std::vector<std::uint8_t> cut = onsetCutFrames(novelty, adjacency.rows(), radius);
  const index                     cols = adjacency.cols();
  for (index r = 0; r < adjacency.rows(); ++r)
  {
    if (!cut[static_cast<std::size_t>(r)]) continue;
    adjacency.row(r).setZero();
    if (r < cols) adjacency.col(r).setZero();
  }
}

} // namespace algorithm
} // namespace kesmo
