#include "framework/InverseSTFT.hpp"

#include "algorithms/WindowFuncs.hpp"

#include <algorithm>
#include <cmath>

namespace kesmo {
namespace client {

InverseSTFT::InverseSTFT(index windowSize, index hopSize, index fftSize)
  : mWindowSize(std::max<index>(windowSize, 0)), mHopSize(hopSize),
    mWindow(static_cast<std::size_t>(mWindowSize), 0.0),
    mScale(fftSize > 0 ? 1.0 / static_cast<double>(fftSize) : 0.0), mIFFT(std::max<index>(fftSize, 0))
{
  if (const auto hann = algorithm::WindowFuncs::find(algorithm::WindowTypes::kHann))
    (*hann)(mWindowSize, mWindow.data());
}

KesmoTensorView<const double, 1> InverseSTFT::window() const
{
  return KesmoTensorView<const double, 1>(mWindow.data(), 0, mWindowSize);
}

void InverseSTFT::processFrame(KesmoTensorView<const std::complex<double>, 1> spectrum,
                               KesmoTensorView<double, 1>                     out)
{
  // The layer's packed form is made by the IFFT: real and imaginary parts of
  // bins 0 .. F/2, then the Nyquist real part in imaginary slot 0.
  const KesmoTensorView<const double, 1> time = mIFFT.process(spectrum);
  const index                            count = std::min(out.extent(0), mWindowSize);
  const index                            available = std::min(count, time.extent(0));
  const double*                          t = time.data();
  const double*                          w = mWindow.data();
  for (index n = 0; n < available; ++n) out(n) = t[n] * w[n] * mScale;
  for (index n = available; n < count; ++n) out(n) = 0.0;
}

double InverseSTFT::bytesNeeded(index windowSize, index fftSize)
{
  const double w = static_cast<double>(std::max<index>(windowSize, 0));
  const double f = static_cast<double>(std::max<index>(fftSize, 0));
  const double bins = std::floor(f / 2.0) + 1.0;
  // Window; the IFFT's complex, real and imaginary bins and output; its
  // setup's work arrays (about 2 F doubles).
  return 8.0 * w + 32.0 * bins + 8.0 * f + 16.0 * f;
}

} // namespace client
} // namespace kesmo
