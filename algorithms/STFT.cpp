#include "algorithms/STFT.hpp"

#include "algorithms/WindowFuncs.hpp"
#include "core/KesmoTensor.hpp"

#include <algorithm>
#include <string>

namespace kesmo {
namespace algorithm {

STFT::STFT(index windowSize, index fftSize, index hopSize, index windowType)
  : mWindowSize(std::max<index>(windowSize, 0)), mHopSize(hopSize), mBins(std::max<index>(fftSize, 0) / 2 + 1),
    mWindow(static_cast<std::size_t>(mWindowSize), 0.0), mFFT(fftSize),
    mFrame(static_cast<std::size_t>(mWindowSize), 0.0), mWindowType(windowType)
{
  const auto fill = WindowFuncs::find(windowType);
  mHasWindow = fill.has_value();
  if (mHasWindow) (*fill)(mWindowSize, mWindow.data());
}

index STFT::numFrames(index samples, index hopSize)
{
  if (hopSize < 1) return 0;
  return (std::max<index>(samples, 0) + hopSize) / hopSize;
}

KesmoTensorView<const double, 1> STFT::window() const
{
  return KesmoTensorView<const double, 1>(mWindow.data(), 0, mWindowSize);
}

void STFT::processFrames(KesmoTensorView<const double, 1> audio, index first,
                         KesmoTensorView<std::complex<double>, 2> out)
{
  const index w = mWindowSize;
  const index n = audio.size();
  const index bins = std::min(mBins, out.cols());
  for (index r = 0; r < out.rows(); ++r)
  {
    // The frame's samples in the zero-padded signal: sample i of the sound
    // sits at W / 2 + i, and the view's own stride is followed, so a
    // strided view reads its elements and nothing beyond them.
    const index   start = (first + r) * mHopSize - w / 2;
    const index   begin = std::clamp<index>(-start, 0, w);
    const index   end = std::clamp<index>(n - start, begin, w);
    double*       frame = mFrame.data();
    const double* window = mWindow.data();
    for (index m = 0; m < begin; ++m) frame[m] = 0.0 * window[m];
    for (index m = begin; m < end; ++m) frame[m] = audio(start + m) * window[m];
    for (index m = end; m < w; ++m) frame[m] = 0.0 * window[m];
    const KesmoTensorView<const std::complex<double>, 1> transformed = mFFT.process(frame, w);
    for (index k = 0; k < bins; ++k) out(r, k) = transformed(k);
  }
}

Outcome STFT::process(KesmoTensorView<const double, 1> audio, KesmoTensorView<std::complex<double>, 2> spectrum)
{
  if (!mHasWindow) return Outcome::failure("unknown window type " + std::to_string(mWindowType));
  const index frames = numFrames(audio.size(), mHopSize);
  if (frames == 0) return Outcome();

  // A spectrum of the exact shape is written in place; any other shape gets
  // the frames through the view copy.
  const bool                           direct = spectrum.rows() == frames && spectrum.cols() == mBins;
  KesmoTensor<std::complex<double>, 2> staged;
  if (!direct) staged.resize(frames, mBins);
  processFrames(audio, 0, direct ? spectrum : staged.view());
  if (!direct) spectrum = staged;
  return Outcome();
}

} // namespace algorithm
} // namespace kesmo
