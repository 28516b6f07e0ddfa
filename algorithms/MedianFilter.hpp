#pragma once

#include "core/KesmoIndex.hpp"
#include <deque>
#include <utility>

namespace kesmo {
namespace algorithm {

/// Causal running median over the last n values of a stream. Until n real
/// inputs have arrived, the zeros put in by init() take part in the median.
class MedianFilter
{
public:
  /// Restarts the filter from n zeros. A window below 1 is taken as 1.
  void init(index windowSize);

  /// Pushes x and returns the median of the last n inputs, x included.
  ///
  /// A NaN input never leaves the sorted queue again (nothing compares equal
  /// to it when it drops out of the history), so from then on the sorted
  /// queue is one longer than the history and no longer ascending.
  double processSample(double x);

  index windowSize() const { return mWindowSize; }
  index middle() const { return mMiddle; }
  bool  initialized() const { return mInitialized; }

  const std::deque<double>& history() const { return mHistory; }
  const std::deque<double>& sorted() const { return mSorted; }

  /// Exchanges two filters without allocating (moving a deque allocates).
  friend void swap(MedianFilter& a, MedianFilter& b) noexcept
  {
    std::swap(a.mWindowSize, b.mWindowSize);
    std::swap(a.mMiddle, b.mMiddle);
    std::swap(a.mInitialized, b.mInitialized);
    a.mHistory.swap(b.mHistory);
    a.mSorted.swap(b.mSorted);
  }

private:
  index              mWindowSize{0};
  index              mMiddle{0};
  bool               mInitialized{false};
  std::deque<double> mHistory;
  std::deque<double> mSorted;
};

} // namespace algorithm
} // namespace kesmo
