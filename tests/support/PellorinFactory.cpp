/*
 * Fills a Pellorin::Parts by hand and moves it into the model's constructor, with or without a
 * playback state. Candidates come either from listed pairs, through LoopCandidates::Builder, or
 * from Pellorin::fit over a distance matrix. The remaining functions rebuild a model around
 * another playback state and read its candidates back as pairs.
 */
#include "support/PellorinFactory.hpp"

#include <stdexcept>

namespace kesmo {
namespace test {

using algorithm::LoopCandidates;
using algorithm::Pellorin;

namespace {

Pellorin::Parts numberedParts(index frames, const PellorinFactory::FramePairs& pairs, index quantizeStep,
                              index bins)
{
  Pellorin::Parts parts;
  // For 4 bins this gives {6, 3, 6}, which matches 6 / 2 + 1 = 4 bins; a single bin would make all
  // three sizes 0.
  parts.sizes = {2 * (bins - 1), bins - 1, 2 * (bins - 1)};
  parts.spectrum = KesmoTensor<std::complex<double>, 2>(frames, bins);
  for (index f = 0; f < frames; ++f)
    for (index k = 0; k < bins; ++k) parts.spectrum(f, k) = {double(f), double(k)};
  parts.onsets = KesmoTensor<std::int32_t, 1>(frames);
  parts.quantizeStep = quantizeStep;
  parts.candidates = PellorinFactory::candidates(pairs, frames);
  return parts;
}

} // namespace

LoopCandidates PellorinFactory::candidates(const FramePairs& pairs, index frames, algorithm::HelperThreads* helpers)
{
  // The builder gets its size up front, and pair r goes to position r, so a repeated pair is
  // passed on twice rather than merged here.
  LoopCandidates::Builder builder(static_cast<index>(pairs.size()), frames);
  for (std::size_t r = 0; r < pairs.size(); ++r)
    builder.set(static_cast<index>(r), pairs[r].first, pairs[r].second);
  return std::move(builder).finish(helpers);
}

Pellorin PellorinFactory::handMade(index frames, const FramePairs& pairs, index quantizeStep, index bins)
{
  return Pellorin(numberedParts(frames, pairs, quantizeStep, bins));
}

Pellorin PellorinFactory::handMade(index frames, const FramePairs& pairs, const Playback& playback,
                                   index quantizeStep, index bins)
{
  return Pellorin(numberedParts(frames, pairs, quantizeStep, bins), playback);
}

Pellorin PellorinFactory::withPlayback(const Pellorin& model, const Playback& playback)
{
  Pellorin::Parts parts;
  parts.sizes = model.sizes();
  parts.spectrum = model.spectrum();
  parts.onsets = model.onsets();
  parts.quantizeStep = model.quantizeStep();
  parts.candidates = model.candidates();
  return Pellorin(std::move(parts), playback);
}

Pellorin PellorinFactory::fitted(const Eigen::MatrixXd& distances, double threshold, bool quantize,
                                 index quantizeStep, const std::vector<index>& onsetFrames,
                                 algorithm::HelperThreads* helpers)
{
  const index     frames = distances.rows();
  Pellorin::Parts parts;
  // An FFT size of 2 gives 2 / 2 + 1 = 2 bins, the width of the spectrum below, whose values are
  // not set here because the fit reads only the distances and onsets.
  parts.sizes = {2, 1, 2};
  parts.spectrum = KesmoTensor<std::complex<double>, 2>(frames, 2);
  parts.onsets = KesmoTensor<std::int32_t, 1>(frames);
  // Onsets must be marked before the fit, which takes them as input; each listed frame must lie in
  // [0, frames), as nothing checks it here.
  for (const index f : onsetFrames) parts.onsets(f) = 1;
  parts.quantizeStep = quantizeStep;
  auto found = Pellorin::fit(distances, parts.onsets, quantizeStep, threshold, quantize, {}, helpers);
  if (!found) throw std::logic_error("a fit without a budget refused its candidates");
  parts.candidates = std::move(*found);
  return Pellorin(std::move(parts));
}

PellorinFactory::FramePairs PellorinFactory::loops(const Pellorin& model)
{
  FramePairs out;
  for (const auto& loop : model.candidates().inOrder()) out.emplace_back(loop.start, loop.end);
  return out;
}

} // namespace test
} // namespace kesmo
