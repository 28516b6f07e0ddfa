#pragma once

#include "algorithms/AnalysisSizes.hpp"
#include "algorithms/FrameAnalysis.hpp"
#include "algorithms/FrameGraph.hpp"
#include "algorithms/HelperThreads.hpp"
#include "algorithms/SuvastaUtils.hpp"
#include "core/KesmoIndex.hpp"
#include "core/KesmoTensor.hpp"
#include "core/KesmoTensorView.hpp"
#include "framework/MemoryBudget.hpp"
#include "framework/ModelMemory.hpp"

#include <complex>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace kesmo {
namespace client {

/// What the models of the graph players hold alike: one analysed sound (its
/// STFT frames and the distance between every pair of them), the graph that
/// joins frames closer than the live threshold (see FrameGraph.hpp), the
/// memory of recently taken transitions, the play position, the random
/// engine of the per-hop choices, the storage a hop gathers its candidates
/// in, and the model's share of the memory budget. Each player adds its own
/// parts and its own walk.
///
/// Copies are deep (random engine state included) and take their own share
/// of the memory budget; moves take the storage.
class GraphPlayerModel
{
public:
  /// What an analysis gives every graph player: N frames of B =
  /// sizes.numBins() bins.
  struct Parts
  {
    algorithm::AnalysisSizes             sizes;           // window, hop and FFT size
    KesmoTensor<std::complex<double>, 2> spectrum;        // N x B STFT frames
    algorithm::FrameDistances            distances;       // N x N, D(i, j) at data()[i * N + j]
    double                               threshold = 0.0; // the graph's until a hop brings the live one
  };

  /// Whether the model holds an analysis that can be played.
  bool ready() const { return mInitialised; }
  /// The window, hop and FFT size the model was analysed with.
  algorithm::AnalysisSizes sizes() const { return mSizes; }

  index  numFrames() const { return mNumFrames; }
  index  numBins() const { return mNumBins; }
  double threshold() const { return mThreshold; }
  /// The frame played at the latest hop.
  index currentFrame() const { return mCurrentFrame; }
  /// The target of the latest start jump, -1 before the first.
  index lastStart() const { return mLastStart; }

  /// The stored STFT frames, N x B.
  const KesmoTensor<std::complex<double>, 2>& spectrum() const { return mSpectrum; }
  /// D(i, j), the distance from frame i to frame j.
  double distance(index i, index j) const { return algorithm::distancesFrom(mDistances, i)[j]; }
  /// The distances as stored (see FrameDistances).
  const algorithm::FrameDistances&   distances() const { return mDistances; }
  const algorithm::ThresholdGraph&   graph() const { return mGraph; }
  const algorithm::TransitionMemory& forgetCounts() const { return mForgetCounts; }
  const std::mt19937&                randomEngine() const { return mUtils.mRandomEngine; }
  /// Candidates a hop can hold without allocating (N).
  index candidateCapacity() const { return static_cast<index>(mCandidates.size()); }
  /// The share of the memory budget the model holds.
  double memoryBytes() const { return mMemory.bytes(); }

  /// Bytes the analysis of a sound of `samples` samples holds at the peaks
  /// of the stages every graph player runs: the transform, and the mel bands
  /// and the distances beside the spectrum.
  static double frontEndBytes(index samples, const algorithm::AnalysisSizes& sizes, index numBands);

protected:
  /// The helper threads of one analysis: a set of its own when it has
  /// frames enough to share (the host runs the whole analysis at the normal
  /// priority), none for a short one.
  class AnalysisHelpers
  {
  public:
    explicit AnalysisHelpers(index frames);
    algorithm::HelperThreads* get() { return mHelpers ? &*mHelpers : nullptr; }
    /// Helpers an analysis of `frames` frames runs on (0: none).
    static index countFor(index frames);

  private:
    std::optional<algorithm::HelperThreads> mHelpers;
  };

  /// Empty and uninitialised; the random engine seeded from the system's
  /// random device, or with `seed`.
  GraphPlayerModel() = default;
  explicit GraphPlayerModel(std::mt19937::result_type seed) : mUtils(seed) {}

  /// The stages every graph player runs on one channel of samples: the STFT
  /// and the distances under `metric` between the frames' mel bands, on
  /// `helpers` when given; the threshold is left at 0. Sizes come resolved,
  /// numBands is at least 1 and the metric is in the distance table.
  static Parts analyseFrames(KesmoTensorView<const double, 1> source, index sampleRate,
                             const algorithm::AnalysisSizes& sizes, index numBands, index metric,
                             algorithm::HelperThreads* helpers);

  /// Moves the parts out of `parts` into the model when the distances are
  /// N x N for the N frames of the spectrum (else returns false and leaves
  /// both as they are): zeroes the diagonal of the distances, frees every
  /// transition (a forget memory of `forgetCapacity`), sizes the candidate
  /// list to N. The model stays not ready: the player builds its graph and
  /// its own state, then sets mInitialised. Non-real-time.
  bool takeParts(Parts& parts, index forgetCapacity);

  /// Resizes the analysis' share of the budget to `bytes`, what the model
  /// keeps, and holds it for the model's life.
  void keepMemory(MemoryReservation memory, double bytes);

  /// The start of every hop, on the audio thread: follows the live
  /// threshold (the graph's edges are evaluated against it where they are
  /// needed, so there is nothing to rebuild; one that is not a number joins
  /// nothing), lets one hop of forgetting pass, and when the start point's
  /// target frame changed, jumps to the first frame from it on with any
  /// edge (the target itself when no frame has one), setting or clearing
  /// no forget count. Returns whether it jumped.
  bool startHop(double threshold, double start);

  /// Copies the first min(B, frame size) stored bins of frame f into
  /// `frame`. Audio thread.
  void copyStoredFrame(index f, KesmoTensorView<std::complex<double>, 1> frame) const;

  algorithm::AnalysisSizes             mSizes;
  algorithm::SuvastaUtils              mUtils;
  KesmoTensor<std::complex<double>, 2> mSpectrum;     // N x B STFT frames
  index                                mNumBins{0};   // B = FFT size / 2 + 1
  algorithm::FrameDistances            mDistances;    // N x N, diagonal exactly 0
  algorithm::ThresholdGraph            mGraph;        // edges at mThreshold, evaluated on demand
  algorithm::TransitionMemory          mForgetCounts; // per-transition forget counts
  bool                                 mInitialised{false};
  std::int32_t                         mCurrentFrame{0}; // frame played at the latest hop
  index                                mNumFrames{0};
  index                                mLastStart{-1};  // target of the latest start jump
  double                               mThreshold{0.0}; // threshold the graph currently stands for
  std::vector<index>                   mCandidates;     // N entries, filled by a hop's choice
  ModelMemory                          mMemory;         // the model's share of the memory budget
};

} // namespace client
} // namespace kesmo
