#include "algorithms/MedianFilter.hpp"

#include <algorithm>

namespace kesmo {
namespace algorithm {

void MedianFilter::init(index windowSize)
{
  // With no value left after the removal, the insertion has nothing to
  // compare with; one value is the smallest window that stays meaningful.
  mWindowSize = std::max<index>(windowSize, 1);
  mMiddle = (mWindowSize - 1) / 2;
  mHistory.assign(static_cast<std::size_t>(mWindowSize), 0.0);
  mSorted.assign(static_cast<std::size_t>(mWindowSize), 0.0);
  mInitialized = true;
}

double MedianFilter::processSample(double x)
{
  mHistory.push_back(x);
  const double oldest = mHistory.front();
  mHistory.pop_front();

  // Exactly one copy of the value leaving the window goes; NaN matches none.
  auto gone = std::find_if(mSorted.begin(), mSorted.end(), [oldest](double e) { return e == oldest; });
  if (gone != mSorted.end()) mSorted.erase(gone);

  if (mSorted.empty() || x <= mSorted.front())
    mSorted.push_front(x);
  else if (x >= mSorted.back())
    mSorted.push_back(x);
  else
  {
    auto at = std::find_if(mSorted.begin(), mSorted.end(), [x](double e) { return !(x > e); });
    mSorted.insert(at, x);
  }

  // The queue holds at least the value just inserted; an uninitialised
  // filter (window 0) reads its front.
  const index last = static_cast<index>(mSorted.size()) - 1;
  return mSorted[static_cast<std::size_t>(std::min(mMiddle, last))];
}

} // namespace algorithm
} // namespace kesmo
