#pragma once

#include "core/KesmoIndex.hpp"
#include "core/KesmoTensorView.hpp"
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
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
  /// sizes every per-call array and the queue, so processFrame allocates
  /// nothing. Copies keep that storage.
  void init(index numBins);

  /// magnitudes: frame t, numBins non-negative values (missing values past
  /// the view's extent count as 0). output receives frame t - 1 in its first
  /// min(numBins, extent) elements. windowSize L, fftSize M and hopSize a in
  /// samples; tolerance: bins more than ln(tolerance) below the loudest of
  /// the last two frames are not integrated. Runs on the audio thread:
  /// allocation-free and bounded (O(n)).
  void processFrame(KesmoTensorView<const double, 1> magnitudes, KesmoTensorView<std::complex<double>, 1> output,
                    index windowSize, index fftSize, index hopSize, double tolerance);

  index numBins() const { return mNumBins; }

private:
  // A set of ranks 0 .. size - 1 with insertion, removal and the largest
  // member in a few word operations: one bit per rank, and above it levels
  // of words with one bit per non-empty word of the level below, up to a
  // single top word (eleven levels cover any size).
  class RankSet
  {
  public:
    void  init(std::size_t size);
    void  clear();
    void  insertIf(std::size_t rank, bool condition); // inserts rank if condition holds
    void  erase(std::size_t rank);                    // rank must be in the set
    index largest() const;                            // -1 when empty

  private:
    std::vector<std::uint64_t>  mWords; // level 0 (the ranks) first, the top word last
    std::array<std::size_t, 11> mLevelStart{};
    std::size_t                 mLevels{1};
  };

  // One frame's log-magnitudes in increasing order of (value, bin): the
  // order-preserving integer image of each value and its bin, and the
  // position of each bin in that order. Bins are 32-bit: no frame is near
  // 2^32 bins.
  struct SortedFrame
  {
    std::vector<std::uint64_t> keys;
    std::vector<std::uint32_t> bins;
    std::vector<std::uint32_t> rankOfBin;
  };

  void sortByFourBytes(std::size_t begin, std::size_t end, unsigned firstByte);
  void sortCurrentFrame();

  index               mNumBins{0};
  std::vector<double> mBinRamp;          // 0, 1, ..., n - 1
  std::vector<double> mBinPosition;      // k / (n - 1), the last exactly 1
  std::vector<double> mPrevMagnitude;    // linear magnitudes of the last call
  std::vector<double> mLogMagnitude1;    // s1: log-magnitudes of the last call
  std::vector<double> mLogMagnitude2;    // s2: those of the call before
  std::vector<double> mPrevPhase;        // phases of the frame the last call finished
  std::vector<double> mPrevTimeGradient; // its time gradient
  double              mLoudest1{0.0};    // the largest of s1 (NaN skipped)
  double              mLoudest2{0.0};    // the largest of s2
  SortedFrame         mSorted1;          // s1 in order, sorted by the last call
  SortedFrame         mSorted2;          // s2 in order

  // Per-call scratch, sized by init() and reused.
  std::vector<double>        mLogMagnitude; // s of the current frame
  std::vector<double>        mTimeGradient; // T
  std::vector<double>        mFreqGradient; // W
  std::vector<double>        mPhase;
  std::vector<char>          mToIntegrate;
  SortedFrame                mSorted;      // s in order, sorted this call
  SortedFrame                mSortSpare;   // the radix sort's second buffer
  std::vector<std::uint32_t> mDigitCounts; // its counts: 4 tables of 256

  // The integration queue holds entries of bins of frame t - 2 (value s2,
  // slot k) and of frame t - 1 (value s1, slot n + k), largest (value,
  // slot) first. Every slot enters at most once per call, so the keys are
  // distinct and any exact priority queue pops them in the same order. The
  // t - 2 entries are all there from the start: they are walked down
  // mSorted2. The t - 1 entries are kept as their ranks in mSorted1.
  RankSet mQueue;
};

} // namespace algorithm
} // namespace kesmo
