#pragma once

#include "algorithms/FFT.hpp"
#include "algorithms/Outcome.hpp"
#include "core/KesmoIndex.hpp"
#include "core/KesmoTensorView.hpp"

#include <complex>
#include <vector>

namespace kesmo {
namespace algorithm {

/// Short-time Fourier transform of a whole sound into complex frames.
///
/// The sound is placed after W / 2 zeros in a zeroed signal of W + n + H
/// samples; frame f windows the W samples from f H and takes their N-point
/// DFT (zero-padded when N > W), bins 0 .. N/2, in the scale of the plain
/// DFT. There are (n + H) / H frames. The zeros are never stored: a frame
/// reads the samples it covers and takes zeros for the rest. Immutable once built apart from its
/// scratch; used by one thread at a time.
class STFT
{
public:
  /// Window size W, FFT size N (N >= W, a power of two), hop H >= 1 and the
  /// window-table key of the window (0: periodic Hann). A key outside the
  /// table leaves the STFT without a window: hasWindow() is false and
  /// process() fails.
  STFT(index windowSize, index fftSize, index hopSize, index windowType = 0);

  /// Frames of a sound of n = audio.size() samples: (n + H) / H; 0 for a hop
  /// below 1.
  static index numFrames(index samples, index hopSize);

  /// Computes every frame of `audio` and copies them into `spectrum`, which
  /// the caller sizes numFrames(n, H) x numBins(); a view of another shape
  /// receives them by the view copy (min of each extent, row-major walk).
  /// With a hop below 1 nothing is written. Without a window (a key outside
  /// the table) nothing is written and the result says so. Allocates only,
  /// for a spectrum of another shape, the frames; non-real-time use.
  Outcome process(KesmoTensorView<const double, 1> audio, KesmoTensorView<std::complex<double>, 2> spectrum);

  /// Frames first ... first + out.rows() - 1 of `audio` into the rows of
  /// `out`, as process() computes them (its first min(numBins(), out.cols())
  /// bins per frame): the same frames of the same sound bit for bit, with
  /// every frame at its place whichever frames are asked for. STFTs of the
  /// same sizes may compute frames of one sound at once, each its own.
  /// Expects a window (hasWindow()) and a hop of at least 1.
  void processFrames(KesmoTensorView<const double, 1> audio, index first,
                     KesmoTensorView<std::complex<double>, 2> out);

  index                            windowSize() const { return mWindowSize; }
  index                            hopSize() const { return mHopSize; }
  index                            numBins() const { return mBins; }
  index                            fftSize() const { return mFFT.size(); }
  bool                             hasWindow() const { return mHasWindow; }
  KesmoTensorView<const double, 1> window() const;

private:
  index               mWindowSize;
  index               mHopSize;
  index               mBins;
  std::vector<double> mWindow;
  FFT                 mFFT;
  std::vector<double> mFrame; // one windowed frame
  index               mWindowType;
  bool                mHasWindow{false};
};

} // namespace algorithm
} // namespace kesmo
