/*
 * Settles a proposed window, hop and FFT size in place: the trackers first tell which values
 * moved, the size left alone then limits the other, and the maximum is applied last.
 */
#include "framework/FFTParams.hpp"

#include <algorithm>

namespace kesmo {
namespace client {

void FFTParams::constrain(std::int64_t maxFFTSize, Result* r)
{
  const std::int64_t proposedWindow = mWindow;
  const std::int64_t proposedHop = mHop;
  const std::int64_t proposedFFT = mFFT;

  const bool         windowChanged = mWindowTracker.changedImpl(mWindow);
  const bool         hopChanged = mHopTracker.changedImpl(mHop);
  const bool         fftChanged = mFFTTracker.changedImpl(mFFT);
  const std::int32_t fftDirection = mFFTTracker.direction();

  if (windowChanged)
  {
    mWindow = std::max<std::int64_t>(mWindow, 4);
    // With the FFT left at 1024, a window of 3000 becomes 1024; had both changed, the FFT would
    // grow to 4096 instead.
    if (!fftChanged && mFFT >= 0) mWindow = std::min(mWindow, mFFT);
  }

  if (fftChanged)
  {
    if (mFFT < 0)
      mFFT = -1;
    else
    {
      mFFT = std::max<std::int64_t>(mFFT, 4);
      // Rounding follows the direction of the change, so a small step from 1024 still moves: 1025
      // going up gives 2048, 1023 going down gives 512.
      if (!impl::isPowerOfTwo(mFFT))
        mFFT = fftDirection > 0 ? impl::nextPowerOfTwo(mFFT) : impl::previousPowerOfTwo32(mFFT);
      if (mWindow != 0) mFFT = std::max(mFFT, impl::nextPowerOfTwo(mWindow));
    }
  }

  if (hopChanged && mHop <= 0) mHop = -1;

  bool         clipped = false;
  std::int64_t clip = 0;
  if (mFFT >= 0)
  {
    clip = std::max<std::int64_t>(std::min(mFFT, maxFFTSize), 4);
    if (clip != mFFT)
    {
      mWindow = std::min(mWindow, clip);
      mFFT = clip;
      clipped = true;
    }
  }
  else
  {
    // mFFT stays negative here, so only the window can shrink: window 5000 with maximum 4096 wants
    // 8192, and becomes 4096.
    const std::int64_t automatic = impl::nextPowerOfTwo(mWindow);
    clip = std::max<std::int64_t>(std::min(automatic, maxFFTSize), 4);
    if (clip != automatic)
    {
      mWindow = std::min(mWindow, clip);
      clipped = true;
    }
  }

  // Records the corrected values, so that the next pass doesn't take these corrections for user
  // changes.
  mWindowTracker.changedImpl(mWindow);
  mHopTracker.changedImpl(mHop);
  mFFTTracker.changedImpl(mFFT);

  if (!r) return;
  const bool windowMoved = mWindow != proposedWindow;
  const bool hopMoved = mHop != proposedHop;
  const bool fftMoved = mFFT != proposedFFT;
  if (!windowMoved && !hopMoved && !fftMoved) return;
  r->set(Result::Status::kWarning);
  if (windowMoved) r->addMessage("Window size constrained to ", mWindow);
  if (fftMoved) r->addMessage("FFT size adjusted to ", mFFT);
  // A clip that moved neither value is not reported.
  if (clipped) r->addMessage("FFT and / or window clipped to maximum (", clip, ")");
}

} // namespace client
} // namespace kesmo
