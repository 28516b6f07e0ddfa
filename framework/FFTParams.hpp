#pragma once

#include "algorithms/AnalysisSizes.hpp"

#include "framework/ParameterTrackChanges.hpp"
#include "framework/Result.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kesmo {
namespace client {

namespace impl {

/// The automatic FFT size follows the analyses' own rule.
using algorithm::nextPowerOfTwo;

constexpr std::int64_t previousPowerOfTwo32(std::int64_t v)
{
  std::uint32_t x = static_cast<std::uint32_t>(v);
  x |= x >> 1;
  x |= x >> 2;
  x |= x >> 4;
  x |= x >> 8;
  x |= x >> 16;
  return static_cast<std::int64_t>(x - (x >> 1));
}

constexpr bool isPowerOfTwo(std::int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

} // namespace impl

/// Window, hop and FFT size of an STFT, as the user gave them, with one
/// change tracker per value. A hop below 1 means half the window; a negative
/// FFT size (stored as -1) means the next power of two at or above the
/// window.
class FFTParams
{
public:
  using Tracker = ParameterTrackChanges<std::int64_t>;

  /// Ties window, hop and FFT size to each other and to the maximum FFT
  /// size held by parameter MaxFFTIndex of the same list.
  template <std::size_t MaxFFTIndex>
  struct FFTSettingsConstraint;

  /// The trackers start at the given values with no direction, so values
  /// equal to these count as unchanged on the first constraint pass.
  constexpr FFTParams(std::int64_t window, std::int64_t hop, std::int64_t fft)
    : mWindow(window), mHop(hop), mFFT(fft), mWindowTracker(window), mHopTracker(hop), mFFTTracker(fft)
  {}

  /// The values as stored.
  constexpr std::int64_t window() const { return mWindow; }
  constexpr std::int64_t hop() const { return mHop; }
  constexpr std::int64_t fft() const { return mFFT; }

  /// Replaces the three values; the trackers are left alone.
  void set(std::int64_t window, std::int64_t hop, std::int64_t fft)
  {
    mWindow = window;
    mHop = hop;
    mFFT = fft;
  }
  void setWindow(std::int64_t v) { mWindow = v; }
  void setHop(std::int64_t v) { mHop = v; }
  void setFFT(std::int64_t v) { mFFT = v; }

  /// Effective hop: the hop when above 0, else window / 2 (rounded down).
  constexpr std::int64_t hopSize() const { return mHop > 0 ? mHop : mWindow / 2; }

  /// Effective FFT size: the FFT size when 0 or more, else the smallest
  /// power of two at least the window (32-bit unsigned; a window of 0
  /// gives 0).
  constexpr std::int64_t fftSize() const { return mFFT >= 0 ? mFFT : impl::nextPowerOfTwo(mWindow); }

  /// Bins of one spectrum frame: fftSize() / 2 + 1.
  constexpr std::int64_t numBins() const { return fftSize() / 2 + 1; }

  const Tracker& windowTracker() const { return mWindowTracker; }
  const Tracker& hopTracker() const { return mHopTracker; }
  const Tracker& fftTracker() const { return mFFTTracker; }

  /// The FFT-settings constraint on these values against the maximum FFT
  /// size maxFFTSize. The trackers take the proposal first (to learn what
  /// changed) and the final values last. Texts go to r when given.
  void constrain(std::int64_t maxFFTSize, Result* r);

private:
  std::int64_t mWindow;
  std::int64_t mHop;
  std::int64_t mFFT;
  Tracker      mWindowTracker;
  Tracker      mHopTracker;
  Tracker      mFFTTracker;
};

template <std::size_t MaxFFTIndex>
struct FFTParams::FFTSettingsConstraint
{
  static constexpr bool        kRelational = false;
  static constexpr std::size_t kMaxFFTIndex = MaxFFTIndex;

  template <std::size_t N, typename Set>
  void clamp(FFTParams& value, const Set& set, Result* r) const
  {
    using MaxType = std::decay_t<decltype(set.template get<MaxFFTIndex>())>;
    static_assert(std::is_integral<MaxType>::value, "the maximum FFT size is an integer parameter");
    value.constrain(set.template get<MaxFFTIndex>(), r);
  }
};

} // namespace client
} // namespace kesmo
