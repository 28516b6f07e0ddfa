#pragma once

// The looping player's part of the test model factory: models assembled
// from their parts, as an analysis leaves them, without running one, and
// the readings the tests take of them.

#include "players/pellorin/Pellorin.hpp"

#include <Eigen/Core>
#include <utility>
#include <vector>

namespace kesmo {
namespace test {

using FramePairs = std::vector<std::pair<index, index>>;

/// Candidates of the given pairs, laid out in the order given (as a point
/// set of them, added in that order, gives its k-d tree).
algorithm::LoopCandidates pellorinCandidates(const FramePairs& pairs, index frames);

/// A played model of `frames` frames whose frame f holds (f, k) in bin k
/// (`bins` bins), with the given candidates and quantize step, started as a
/// fresh analysis (loop [0, frames], frame 0, no query yet) or with the
/// given playback state.
algorithm::Pellorin pellorinModel(index frames, const FramePairs& pairs, index quantizeStep = 4, index bins = 4);
algorithm::Pellorin pellorinModel(index frames, const FramePairs& pairs,
                                  const algorithm::Pellorin::Playback& playback, index quantizeStep = 4,
                                  index bins = 4);

/// The same model (parts shared or copied) with another playback state.
algorithm::Pellorin withPlayback(const algorithm::Pellorin& model, const algorithm::Pellorin::Playback& playback);

/// A model fitted from the given distances as the analysis fits it: the
/// candidates that Pellorin::fit finds with these onsets (none given: no
/// onset), quantize step, threshold and quantize setting; one frame per row
/// of the distances.
algorithm::Pellorin fittedPellorin(const Eigen::MatrixXd& distances, double threshold, bool quantize,
                                   index quantizeStep = 0, const std::vector<index>& onsetFrames = {});

/// The candidates of a model as [start, end] pairs, in the order found
/// (start, then end).
FramePairs pellorinLoops(const algorithm::Pellorin& model);

} // namespace test
} // namespace kesmo
