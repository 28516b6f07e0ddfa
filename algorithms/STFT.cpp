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

std::vector<double> STFT::paddedSignal(KesmoTensorView<const double, 1> audio, index windowSize, index hopSize)
{
  const index         n = audio.size();
  const index         w = std::max<index>(windowSize, 0);
  std::vector<double> padded(static_cast<std::size_t>(w + n + std::max<index>(hopSize, 0)), 0.0);
  // The view's own stride is followed, so a strided view reads its elements
  // and nothing beyond them.
  for (index i = 0; i < n; ++i) padded[static_cast<std::size_t>(w / 2 + i)] = audio(i);
  return padded;
}

void STFT::processFrames(const double* padded, index first, KesmoTensorView<std::complex<double>, 2> out)
{
  const index w = mWindowSize;
  const index bins = std::min(mBins, out.cols());
  for (index r = 0; r < out.rows(); ++r)
  {
    const double* source = padded + (first + r) * mHopSize;
    for (index m = 0; m < w; ++m)
      mFrame[static_cast<std::size_t>(m)] = source[m] * mWindow[static_cast<std::size_t>(m)];
    const KesmoTensorView<const std::complex<double>, 1> frame = mFFT.process(mFrame.data(), w);
    for (index k = 0; k < bins; ++k) out(r, k) = frame(k);
  }
}

Outcome STFT::process(KesmoTensorView<const double, 1> audio, KesmoTensorView<std::complex<double>, 2> spectrum)
{
  if (!mHasWindow) return Outcome::failure("unknown window type " + std::to_string(mWindowType));
  const index frames = numFrames(audio.size(), mHopSize);
  if (frames == 0) return Outcome();
  const std::vector<double> padded = paddedSignal(audio, mWindowSize, mHopSize);

  // A spectrum of the exact shape is written in place; any other shape gets
  // the frames through the view copy.
  const bool                           direct = spectrum.rows() == frames && spectrum.cols() == mBins;
  KesmoTensor<std::complex<double>, 2> staged;
  if (!direct) staged.resize(frames, mBins);
  processFrames(padded.data(), 0, direct ? spectrum : staged.view());
  if (!direct) spectrum = staged;
  return Outcome();
}

} // namespace algorithm
} // namespace kesmo
