#pragma once

#include "core/KesmoIndex.hpp"
#include "core/KesmoTensorView.hpp"
#include <complex>
#include <utility>
#include <vector>

namespace kesmo {
namespace algorithm {

/// Real-time phase-gradient heap integration: rebuilds phases for a stream
/// of magnitude spectra, one frame per call, with one frame of look-ahead.
/// The call for frame t finishes frame t - 1 (its frequency gradient needs
/// the frames on both sides) and returns frame t - 1's magnitudes with the
/// rebuilt phases, so the first call after init() returns zeros.
///
/// Bins too weak to integrate keep a random phase drawn from the C library's
/// process-wide rand(), one draw per bin and call.
class RTPGHI
{
public:
  /// Sets up the state for numBins bins (FFT size / 2 + 1): the previous
  /// magnitudes, log-magnitudes, phases and time gradients all zero. Also
  /// sizes every per-call array and the heap, so processFrame allocates
  /// nothing. Copies keep that storage.
  void init(index numBins);

  /// magnitudes: frame t, numBins non-negative values (missing values past
  /// the view's extent count as 0). output receives frame t - 1 in its first
  /// min(numBins, extent) elements. windowSize L, fftSize M and hopSize a in
  /// samples; tolerance: bins more than ln(tolerance) below the loudest of
  /// the last two frames are not integrated. Runs on the audio thread:
  /// allocation-free and bounded (O(n log n)).
  void processFrame(KesmoTensorView<const double, 1> magnitudes,
                    KesmoTensorView<std::complex<double>, 1> output, index windowSize,
                    index fftSize, index hopSize, double tolerance);

  index numBins() const { return mNumBins; }

private:
  using HeapEntry = std::pair<double, index>; // (log-magnitude, slot)

  void heapPush(double value, index slot);

  index               mNumBins{0};
  std::vector<double> mBinRamp;          // 0, 1, ..., n - 1
  std::vector<double> mPrevMagnitude;    // linear magnitudes of the last call
  std::vector<double> mLogMagnitude1;    // s1: log-magnitudes of the last call
  std::vector<double> mLogMagnitude2;    // s2: those of the call before
  std::vector<double> mPrevPhase;        // phases of the frame the last call finished
  std::vector<double> mPrevTimeGradient; // its time gradient

  // Per-call scratch, sized by init() and reused.
  std::vector<double>    mLogMagnitude;  // s of the current frame
  std::vector<double>    mTimeGradient;  // T
  std::vector<double>    mFreqGradient;  // W
  std::vector<double>    mPhase;
  std::vector<char>      mToIntegrate;
  // Max-heap by value then slot. At most n previous entries and one current
  // entry per integrated bin are ever pushed in a call, so 2n slots suffice;
  // the vector keeps its size and mHeapSize counts the live entries.
  std::vector<HeapEntry> mHeap;
  index                  mHeapSize{0};
};

} // namespace algorithm
} // namespace kesmo
