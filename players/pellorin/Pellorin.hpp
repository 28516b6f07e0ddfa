#pragma once

#include "algorithms/AnalysisSizes.hpp"
#include "algorithms/KDTree.hpp"
#include "algorithms/MedianFilter.hpp"
#include "algorithms/PeakDetection.hpp"
#include "core/KesmoDataSet.hpp"
#include "core/KesmoIndex.hpp"
#include "core/KesmoTensor.hpp"
#include "core/KesmoTensorView.hpp"

#include <Eigen/Core>
#include <complex>
#include <cstdint>
#include <utility>

namespace kesmo {
namespace algorithm {

/// Model of the looping player: the analysis of a whole sound (its STFT, the
/// distances between the mel spectra of all frame pairs, the dominant period
/// and the onsets), the loop candidates found in it, kept in a point set and
/// a k-d tree, and the playback state that step() advances once per hop.
///
/// The members are public so that the client and the tests can reach them
/// directly; init(), fit() and step() keep them consistent. Copies are
/// member-wise and deep, except that the tree is shared by its root handle
/// (its nodes never change). The client holds models behind pointers, so
/// handing one to the audio thread moves no member.
///
/// Held per frame pair: one double of distance (8 N^2 bytes). The candidate
/// set costs candidateBytes() per candidate; with a threshold above every
/// distance there are N (N - 1) / 2 of them.
class Pellorin
{
public:
  /// The last query's frames before the first query: no rounded frame equals it.
  static constexpr index kNoFrame = -1;

  Pellorin() = default;
  Pellorin(const Pellorin&) = default;
  Pellorin(Pellorin&&) = default;
  Pellorin& operator=(const Pellorin&) = default;
  Pellorin& operator=(Pellorin&&) = default;

  /// Analyses `source` (the whole sound) and fits the candidates; `info`
  /// receives [loop start, loop end, quantize step, candidate count] (as many
  /// of them as it has room for). Sizes the FFT settings would resolve are
  /// resolved the same way: a hop below 1 is window / 2 (at least 1), an FFT
  /// size below the window the next power of two at or above it. A band
  /// count below 1 is taken as 1; a metric outside the distance table leaves
  /// every distance not a number (no period, onset or distance candidate).
  ///
  /// Throws std::bad_alloc, and nothing else: before it allocates the
  /// analysis when analysisBytes() would not fit in memory (more than half
  /// of it, framework/MemoryBudget.hpp), from fit() likewise, or when an
  /// allocation fails. A refused model is left unusable (not initialised).
  void init(KesmoTensorView<const double, 1> source, index sampleRate, index windowSize, index fftSize, index hopSize,
            index numBands, index metric, double threshold, bool quantize, KesmoTensorView<double, 1> info);

  /// Rebuilds the candidates, the tree and the candidate count from the
  /// distances, the onset flags and the quantize step. Counts the candidates
  /// first and throws std::bad_alloc, leaving the model unchanged, when the
  /// model with them would not fit in memory.
  void fit(double threshold, bool quantize);

  /// The quantize step from the lag profile of the distances (part of init).
  void findQuantizeStep();

  /// The onset flags from the novelty of neighbouring frames (part of init).
  void findOnsets();

  /// One hop on the audio thread: snaps start and end (fractions of the
  /// sound) to the nearest loop candidate when a rounded frame changed,
  /// copies row mCurrentFrame of the spectrum into `frame`, advances with the
  /// loop rule and writes the four info values to `info` (when not null).
  /// Waits for nothing and allocates nothing. Start and end are clamped to
  /// [0, 1]; a start that is not a number counts as 0 and such an end as 1.
  /// A model without frames (never analysed) writes nothing.
  void step(double start, double end, KesmoTensorView<std::complex<double>, 1> frame, double* info);

  /// Whether the model holds an analysis that can be played.
  bool ready() const { return mInitialised; }
  /// The window, hop and FFT size the model was analysed with.
  AnalysisSizes sizes() const { return {mWindowSize, mHopSize, mFFTSize}; }

  /// Bytes init() holds at its peak for a sound of `samples` samples.
  static double analysisBytes(index samples, index windowSize, index hopSize, index fftSize, index numBands);

  /// Bytes that `count` loop candidates hold at the peak of fit().
  static double candidateBytes(index count);

  // The analysis settings, taken as the resynthesis settings at hand-over.
  index mWindowSize = 0;
  index mHopSize = 0;
  index mFFTSize = 0;
  /// [loop start frame, loop end frame]; the end frame is not played.
  KesmoTensor<double, 1> mLoopPoints;
  /// Frame count x (FFT size / 2 + 1): the STFT of the source.
  KesmoTensor<std::complex<double>, 2> mSpectrum;
  /// 1 where an onset starts a frame, else 0.
  KesmoTensor<std::int32_t, 1> mOnsets;
  KDTree mTree;
  /// Jensen-Shannon distance between the mel spectra of frames i and j; diagonal 0.
  Eigen::MatrixXd mDistances;
  /// Points [i, j] (i < j) under the ids "0", "1", ... in the order of i, then j.
  KesmoDataSet mCandidates{2};
  bool mInitialised = false;
  /// The frame the next hop outputs.
  std::int32_t mCurrentFrame = 0;
  index mNumFrames = 0;
  /// The detected period step, 0 when none was found.
  index mQuantizeStep = 0;
  /// The rounded start and end frames of the last query.
  index mLastStart = kNoFrame;
  index mLastEnd = kNoFrame;
  index mNumCandidates = 0;
  MedianFilter mMedianFilter;
  PeakDetection mPeakDetection;
};

} // namespace algorithm
} // namespace kesmo
