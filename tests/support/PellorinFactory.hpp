#pragma once

// The looping player's section of the test model factory: models assembled
// from hand-made parts through the model's public assembly (the same step
// its own analysis ends with), without running an analysis, and read back
// in the tests' terms.

#include "core/KesmoIndex.hpp"
#include "players/pellorin/Pellorin.hpp"

#include <Eigen/Core>
#include <utility>
#include <vector>

namespace kesmo {
namespace test {

// ---------------------------------------------------------------- Pellorin

class PellorinFactory
{
public:
  using FramePairs = std::vector<std::pair<index, index>>;
  using Playback = algorithm::Pellorin::Playback;

  /// Candidates of the given pairs, laid out in the order given, as the k-d
  /// tree of a point set of them added in that order lies (many pairs on
  /// `helpers`, or on a set made for the call).
  static algorithm::LoopCandidates candidates(const FramePairs& pairs, index frames,
                                              algorithm::HelperThreads* helpers = nullptr);

  /// A model of `frames` frames of `bins` bins whose frame f holds (f, k) in
  /// bin k (FFT size 2 (bins - 1), window the FFT size, hop half of it),
  /// with the given candidates and quantize step, started as a fresh
  /// analysis (loop [0, frames], frame 0, no query yet) or with the given
  /// playback state.
  static algorithm::Pellorin handMade(index frames, const FramePairs& pairs, index quantizeStep = 4,
                                      index bins = 4);
  static algorithm::Pellorin handMade(index frames, const FramePairs& pairs, const Playback& playback,
                                      index quantizeStep = 4, index bins = 4);

  /// The same model (its parts copied, its candidates shared) with another
  /// playback state.
  static algorithm::Pellorin withPlayback(const algorithm::Pellorin& model, const Playback& playback);

  /// A model of one frame per row of `distances` with the candidates that
  /// the analysis fits from them (Pellorin::fit, on `helpers` when given),
  /// the given quantize step and onsets at the given frames.
  static algorithm::Pellorin fitted(const Eigen::MatrixXd& distances, double threshold, bool quantize,
                                    index quantizeStep = 0, const std::vector<index>& onsetFrames = {},
                                    algorithm::HelperThreads* helpers = nullptr);

  /// The model's candidates as [start, end] pairs, sorted by start, then
  /// end (the order in which an analysis finds them).
  static FramePairs loops(const algorithm::Pellorin& model);
};

} // namespace test
} // namespace kesmo
