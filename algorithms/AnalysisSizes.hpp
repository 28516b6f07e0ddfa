#pragma once

#include "core/KesmoIndex.hpp"

#include <cstdint>

namespace kesmo {
namespace algorithm {

/// Smallest power of two at least v, in unsigned 32-bit arithmetic on the
/// low 32 bits of v: 0 stays 0, and anything above 2^31 wraps to 0.
constexpr index nextPowerOfTwo(index v)
{
  std::uint32_t x = static_cast<std::uint32_t>(v);
  x--;
  x |= x >> 1;
  x |= x >> 2;
  x |= x >> 4;
  x |= x >> 8;
  x |= x >> 16;
  x++;
  return static_cast<index>(x);
}

/// Window, hop and FFT size of one analysis, resolved once from the user's
/// settings and passed whole from then on, so that no call site can swap
/// two of them. A model keeps the sizes it was analysed with, and the
/// resynthesis of that model uses them.
struct AnalysisSizes
{
  index windowSize = 0;
  index hopSize = 0;
  index fftSize = 0;

  /// The sizes of the user's settings (window, hop, FFT size, in this
  /// order): a hop below 1 is half the window (rounded down), a negative
  /// FFT size the next power of two at or above the window; every other
  /// value is taken as it is.
  static constexpr AnalysisSizes resolve(index window, index hop, index fft)
  {
    return AnalysisSizes{window, hop > 0 ? hop : window / 2, fft >= 0 ? fft : nextPowerOfTwo(window)};
  }

  /// Whether an STFT can be taken with these sizes: window and hop at least
  /// 1, FFT size at least the window.
  constexpr bool valid() const { return windowSize >= 1 && hopSize >= 1 && fftSize >= windowSize; }

  /// Bins of one frame: fftSize / 2 + 1.
  constexpr index numBins() const { return fftSize / 2 + 1; }

  /// Frames of a sound of `samples` samples: (samples + hop) / hop; 0 for a
  /// hop below 1.
  constexpr index numFrames(index samples) const
  {
    return hopSize < 1 ? 0 : ((samples > 0 ? samples : 0) + hopSize) / hopSize;
  }

  friend constexpr bool operator==(const AnalysisSizes& a, const AnalysisSizes& b)
  {
    return a.windowSize == b.windowSize && a.hopSize == b.hopSize && a.fftSize == b.fftSize;
  }
  friend constexpr bool operator!=(const AnalysisSizes& a, const AnalysisSizes& b) { return !(a == b); }
};

} // namespace algorithm
} // namespace kesmo
