#pragma once

#include "algorithms/AnalysisSizes.hpp"
#include "framework/MemoryBudget.hpp"
#include "framework/Result.hpp"
#include "players/pellorin/LoopCandidates.hpp"
#include "core/KesmoIndex.hpp"
#include "core/KesmoTensor.hpp"
#include "core/KesmoTensorView.hpp"

#include <Eigen/Core>
#include <complex>
#include <cstdint>
#include <functional>
#include <optional>

namespace kesmo {
namespace algorithm {

class HelperThreads;

/// Model of the looping player: the analysis of a whole sound (its STFT,
/// the dominant period and the onsets), the loop candidates found from the
/// distances between the mel spectra of its frames, and the playback state
/// that step() advances once per hop.
///
/// A model is assembled from its analysed parts, by init() or by whoever
/// analysed them, and holds a share of the memory budget of its size for
/// its life. The distances are the analysis's, not the model's: they are
/// dropped once the candidates are built. Copies are member-wise and deep,
/// except that the candidates are shared (they never change); a copy takes
/// a reservation of its own size (std::bad_alloc when it does not fit).
/// The client holds models behind pointers, so handing one to the audio
/// thread moves no member.
class Pellorin
{
public:
  /// The last query's frames before the first query: no rounded frame equals it.
  static constexpr index kNoFrame = -1;

  /// The playback state that step() reads and advances.
  struct Playback
  {
    /// Frame numbers of the loop; the end frame is not played.
    double loopStart = 0;
    double loopEnd = 0;
    /// The frame the next hop outputs.
    std::int32_t currentFrame = 0;
    /// The rounded start and end frames of the last query.
    index lastStart = kNoFrame;
    index lastEnd = kNoFrame;
  };

  /// What an analysis finds, from which a model is assembled.
  struct Parts
  {
    /// The window, hop and FFT size of the analysis.
    AnalysisSizes sizes;
    /// Frame count x (FFT size / 2 + 1): the STFT of the source.
    KesmoTensor<std::complex<double>, 2> spectrum;
    /// One per frame: 1 where an onset starts the frame, else 0.
    KesmoTensor<std::int32_t, 1> onsets;
    /// The detected period step, 0 when none was found.
    index          quantizeStep = 0;
    LoopCandidates candidates;
  };

  Pellorin() = default;
  /// A playable model of `parts`, as a fresh analysis starts: the loop is
  /// the whole sound, [0, frame count], playback at frame 0, no query yet.
  /// `memory` is the model's share of the budget (kept as given).
  explicit Pellorin(Parts parts, client::MemoryReservation memory = {});
  /// The same with the given playback state.
  Pellorin(Parts parts, const Playback& playback, client::MemoryReservation memory = {});

  Pellorin(const Pellorin& other);
  Pellorin(Pellorin&&) noexcept = default;
  Pellorin& operator=(const Pellorin& other);
  Pellorin& operator=(Pellorin&&) noexcept = default;

  /// Analyses `source` (the whole sound) into this model; `info` receives
  /// [loop start, loop end, quantize step, candidate count] (as many of them
  /// as it has room for). Sizes the FFT settings would resolve are resolved
  /// the same way: a hop below 1 is window / 2 (at least 1), an FFT size
  /// below the window the next power of two at or above it. A band count
  /// below 1 is taken as 1; a metric outside the distance table leaves
  /// every distance not a number (no period, onset or distance candidate).
  ///
  /// The analysis holds a share of the memory budget of its estimated peak
  /// while it runs, and the model one of its own size afterwards. Returns
  /// "Source too long to analyse", leaving the model empty (not ready),
  /// before the distances when they would not fit, and before the
  /// candidates once they are counted when those would not. May throw
  /// std::bad_alloc when an allocation fails all the same.
  client::Result init(KesmoTensorView<const double, 1> source, index sampleRate, index windowSize, index fftSize,
                      index hopSize, index numBands, index metric, double threshold, bool quantize,
                      KesmoTensorView<double, 1> info);

  /// The stages of the analysis after the distances (frame count x frame
  /// count, only the upper triangle i < j read): the quantize step from
  /// their lag profile, the onset flags from the novelty of neighbouring
  /// frames, and the loop candidates: every pair i < j whose j - i is a
  /// multiple of the step (the quantize step when quantize is on and it is
  /// at least 1, else 1) with threshold > distances(i, j), or, when
  /// quantizing, with an onset at frame i. fit() counts the candidates
  /// first and builds them only when `admit`(count) agrees (none given:
  /// always); otherwise it returns nothing. With `helpers` the passes over
  /// the distances are shared among them, with the same results.
  static index findQuantizeStep(const Eigen::MatrixXd& distances, HelperThreads* helpers = nullptr);
  static KesmoTensor<std::int32_t, 1>  findOnsets(const Eigen::MatrixXd& distances);
  static std::optional<LoopCandidates> fit(const Eigen::MatrixXd&              distances,
                                           const KesmoTensor<std::int32_t, 1>& onsets, index quantizeStep,
                                           double threshold, bool quantize,
                                           const std::function<bool(index count)>& admit = {},
                                           HelperThreads*                          helpers = nullptr);

  /// One hop on the audio thread: snaps start and end (fractions of the
  /// sound) to the nearest loop candidate when a rounded frame changed,
  /// copies the current frame's row of the spectrum into `frame`, advances
  /// with the loop rule and writes the four info values to `info` (when not
  /// null). Waits for nothing and allocates nothing. Start and end are
  /// clamped to [0, 1]; a start that is not a number counts as 0 and such
  /// an end as 1. A model without frames (never analysed) writes nothing.
  void step(double start, double end, KesmoTensorView<std::complex<double>, 1> frame, double* info);

  /// Whether the model holds an analysis that can be played.
  bool ready() const { return mReady; }
  /// The window, hop and FFT size the model was analysed with.
  AnalysisSizes sizes() const { return mSizes; }

  index                                       numFrames() const { return mSpectrum.rows(); }
  const KesmoTensor<std::complex<double>, 2>& spectrum() const { return mSpectrum; }
  const KesmoTensor<std::int32_t, 1>&         onsets() const { return mOnsets; }
  index                                       quantizeStep() const { return mQuantizeStep; }
  const LoopCandidates&                       candidates() const { return mCandidates; }
  index                                       numCandidates() const { return mCandidates.size(); }
  const Playback&                             playback() const { return mPlayback; }
  /// The model's share of the memory budget.
  double memoryBytes() const { return mMemory.bytes(); }

  /// Bytes an analysis of `samples` samples holds at its peak up to and
  /// with the distances (the estimate checked before they are computed).
  static double analysisBytes(index samples, index windowSize, index hopSize, index fftSize, index numBands);
  /// Bytes the fit holds at its peak with `count` candidates: the spectrum,
  /// the distances, the onsets, the candidates and the counts per frame.
  static double fitBytes(index frames, index bins, index count);
  /// Bytes a model of `frames` frames with `count` candidates holds.
  static double modelBytes(index frames, index bins, index count);

private:
  AnalysisSizes                        mSizes;
  KesmoTensor<std::complex<double>, 2> mSpectrum;
  KesmoTensor<std::int32_t, 1>         mOnsets;
  LoopCandidates                       mCandidates;
  index                                mQuantizeStep = 0;
  Playback                             mPlayback;
  bool                                 mReady = false;
  client::MemoryReservation            mMemory;
};

} // namespace algorithm
} // namespace kesmo
