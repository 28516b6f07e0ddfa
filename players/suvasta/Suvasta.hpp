#pragma once

#include "algorithms/AnalysisSizes.hpp"
#include "algorithms/FrameGraph.hpp"
#include "algorithms/SuvastaUtils.hpp"
#include "core/KesmoIndex.hpp"
#include "core/KesmoTensor.hpp"
#include "core/KesmoTensorView.hpp"

#include <complex>
#include <cstdint>
#include <utility>
#include <vector>

namespace kesmo {
namespace algorithm {

/// One analysed sound of the Suvasta player: its STFT frames, the distance
/// between every pair of frames, the graph that joins frames closer than a
/// threshold, the memory of recently taken transitions and the play state.
///
/// Per frame pair the model holds one distance (double) and one forget
/// expiry (64-bit hop); the graph is never stored as a matrix (see
/// FrameGraph.hpp), only one minimum distance per frame.
///
/// Copies are deep (random engine state included); moves take the storage.
class Suvasta
{
public:
  /// Empty and uninitialised; building mUtils seeds its random engine.
  Suvasta() = default;

  /// Analyses one channel of samples. Sizes come resolved (hop >= 1, FFT
  /// size >= window, a power of two); the metric is a distance-table key.
  /// Non-real-time. Leaves the model uninitialised when there is nothing to
  /// compare (a band count below 1, a metric outside the table, or no
  /// frames from a hop below 1). Throws
  /// std::bad_alloc when the analysis would need more than half of the
  /// physical memory, or when an allocation fails.
  void init(KesmoTensorView<const double, 1> source, index sampleRate, index windowSize, index fftSize,
            index hopSize, index numBands, index metric, double threshold);

  /// Derives the playback state from mNumFrames and mDistances: zeroes the
  /// diagonal, clears the forget counts, takes the graph's column minima,
  /// sizes the candidate list to N and sets mInitialised. The last steps of
  /// init(); tests call it on hand-made models. Non-real-time.
  void preparePlayback();

  /// The per-hop playback step, on the audio thread with the live parameter
  /// values: decides the frame of this hop, copies its spectrum into `frame`
  /// (the first min(B, frame size) bins) and sets info[0] = frame, info[1] = 0
  /// (info may be null). Allocates nothing, never waits; O(N) at worst. Does
  /// nothing on an uninitialised model.
  void step(double threshold, index minDur, index minDist, index forget, double start,
            KesmoTensorView<std::complex<double>, 1> frame, double* info);

  /// Whether the model holds an analysis that can be played.
  bool ready() const { return mInitialised; }
  /// The window, hop and FFT size the model was analysed with.
  AnalysisSizes sizes() const { return {mWindowSize, mHopSize, mFFTSize}; }

  index                              mWindowSize{0};
  index                              mHopSize{0};
  index                              mFFTSize{0};
  SuvastaUtils                       mUtils;
  index                              mNumBins{0};
  KesmoTensor<std::complex<double>, 2> mSpectrum;      // N x B STFT frames
  FrameMatrix                        mDistances;       // N x N, diagonal exactly 0
  ThresholdGraph                     mGraph;           // edges at mThreshold, evaluated on demand
  TransitionMemory                   mForgetCounts;    // per-transition forget counts
  bool                               mInitialised{false};
  std::int32_t                       mCurrentFrame{0}; // frame played at the latest hop
  index                              mNumFrames{0};
  index                              mLastStart{-1};   // target of the latest start jump
  double                             mThreshold{0.0};  // threshold the graph currently stands for
  index                              mFramesSinceJump{0};
  std::vector<index>                 mCandidates;      // N entries, filled by a decision

private:
  void linearStep(index from, index forget, bool remember);
};

} // namespace algorithm
} // namespace kesmo
