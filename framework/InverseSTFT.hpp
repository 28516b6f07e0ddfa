#pragma once

#include "algorithms/FFT.hpp"
#include "core/KesmoIndex.hpp"
#include "core/KesmoTensorView.hpp"

#include <complex>
#include <vector>

namespace kesmo {
namespace client {

/// Turns one spectrum frame back into a windowed frame of samples: the
/// inverse real DFT of bins 0 .. F/2 (the imaginary parts of DC and Nyquist
/// are ignored), scaled by 1/F and multiplied by the synthesis window (the
/// periodic Hann window of W samples). Allocates only when built; used by one
/// thread at a time.
class InverseSTFT
{
public:
  /// Window size W, hop H and FFT size F, as the streaming STFT uses them.
  /// Sizes below 0 are taken as 0.
  InverseSTFT(index windowSize, index hopSize, index fftSize);

  /// Writes the first min(out.size(), W) samples of the windowed frame of
  /// `spectrum` to `out`. Window samples at or beyond the FFT size (a window
  /// longer than the transform) have no time sample and are written as 0.
  void processFrame(KesmoTensorView<const std::complex<double>, 1> spectrum, KesmoTensorView<double, 1> out);

  index                            windowSize() const { return mWindowSize; }
  index                            hopSize() const { return mHopSize; }
  index                            fftSize() const { return mIFFT.size(); }
  double                           scale() const { return mScale; }
  KesmoTensorView<const double, 1> window() const;

  /// Bytes that an object of these sizes holds, for the memory check made
  /// before building one.
  static double bytesNeeded(index windowSize, index fftSize);

private:
  index               mWindowSize;
  index               mHopSize;
  std::vector<double> mWindow;
  double              mScale;
  algorithm::IFFT     mIFFT; // its output buffer is the frame's time buffer
};

} // namespace client
} // namespace kesmo
