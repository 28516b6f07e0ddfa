#pragma once

#include "algorithms/AnalysisSizes.hpp"
#include "algorithms/FrameGraph.hpp"
#include "core/KesmoIndex.hpp"
#include "core/KesmoTensorView.hpp"
#include "framework/GraphPlayerModel.hpp"

#include <complex>
#include <random>

namespace kesmo {
namespace algorithm {

/// One analysed sound of the Suvasta player: its STFT frames, the distance
/// between every pair of frames, the graph that joins frames closer than a
/// threshold, the memory of recently taken transitions and the play state.
///
/// Per frame pair the model holds one distance (double): 8 bytes, the rest
/// grows with N or is fixed (the forget memory, see TransitionMemory). The
/// graph is never stored as a matrix (see FrameGraph.hpp), only one minimum
/// distance per frame. What it shares with the other graph player, and its
/// accessors, come from client::GraphPlayerModel.
class Suvasta : public client::GraphPlayerModel
{
public:
  /// What an analysis of a sound gives the model: all of it is taken over
  /// by assemble().
  using Parts = GraphPlayerModel::Parts;

  /// Empty and uninitialised; its random engine is seeded from the system's
  /// random device.
  Suvasta() = default;

  /// The same with the engine seeded with `seed`, for reproducible playback.
  explicit Suvasta(std::mt19937::result_type seed) : GraphPlayerModel(seed) {}

  /// Analyses one channel of samples: STFT, mel bands, distances, then
  /// assemble(). Sizes come resolved (hop >= 1, FFT size >= window, a power
  /// of two); the metric is a distance-table key. No threshold is taken:
  /// the graph follows the one each hop gives (see step()). Non-real-time.
  /// While it
  /// runs the analysis holds a share of the memory budget for its estimated
  /// peak (analysisBytes()); the model then keeps one of its own size
  /// (modelBytes()). Leaves the model uninitialised when there is nothing to
  /// compare (a band count below 1, a metric outside the table, or no
  /// frames from a hop below 1). Throws std::bad_alloc, before any work,
  /// when the analysis' share of the memory budget does not fit, and when an
  /// allocation fails.
  void init(KesmoTensorView<const double, 1> source, index sampleRate, index windowSize, index fftSize,
            index hopSize, index numBands, index metric);

  /// Takes the analysed parts over and derives the playback state: zeroes
  /// the diagonal of the distances, takes the graph's column minima (on
  /// `helpers` when given), frees every transition (a forget memory of
  /// `forgetCapacity`, see TransitionMemory), sizes the candidate list to N
  /// and makes the model ready; parts of inconsistent sizes leave it
  /// uninitialised. The last step of init(); also builds models from
  /// hand-made parts, which hold no share of the memory budget.
  /// Non-real-time.
  void assemble(Parts parts, index forgetCapacity = TransitionMemory::kDefaultCapacity,
                HelperThreads* helpers = nullptr);

  /// The per-hop playback step, on the audio thread with the live parameter
  /// values: decides the frame of this hop, copies its spectrum into `frame`
  /// (the first min(B, frame size) bins) and sets info[0] = frame, info[1] = 0
  /// (info may be null). Allocates nothing, never waits; O(N) at worst. Does
  /// nothing on an uninitialised model.
  void step(double threshold, index minDur, index minDist, index forget, double start,
            KesmoTensorView<std::complex<double>, 1> frame, double* info);

  /// Bytes that init() holds at its peak for a sound of `samples` samples.
  static double analysisBytes(index samples, const AnalysisSizes& sizes, index numBands);

  /// Bytes a model of N frames of B bins holds (what init() keeps reserved
  /// for the model's life).
  static double modelBytes(index frames, index bins);

  /// Hops since the latest jump.
  index framesSinceJump() const { return mFramesSinceJump; }

private:
  void linearStep(index from, index forget, bool remember);

  index mFramesSinceJump{0};
};

} // namespace algorithm
} // namespace kesmo
