#include "support/PellorinFactory.hpp"

#include <stdexcept>

namespace kesmo {
namespace test {

using algorithm::LoopCandidates;
using algorithm::Pellorin;

namespace {

KesmoTensor<std::complex<double>, 2> numberedFrames(index frames, index bins)
{
  KesmoTensor<std::complex<double>, 2> spectrum(frames, bins);
  for (index f = 0; f < frames; ++f)
    for (index k = 0; k < bins; ++k) spectrum(f, k) = {double(f), double(k)};
  return spectrum;
}

Pellorin::Parts parts(index frames, const FramePairs& pairs, index quantizeStep, index bins)
{
  Pellorin::Parts p;
  p.sizes = {2 * (bins - 1), bins - 1, 2 * (bins - 1)};
  p.spectrum = numberedFrames(frames, bins);
  p.onsets = KesmoTensor<std::int32_t, 1>(frames);
  p.quantizeStep = quantizeStep;
  p.candidates = pellorinCandidates(pairs, frames);
  return p;
}

} // namespace

LoopCandidates pellorinCandidates(const FramePairs& pairs, index frames)
{
  LoopCandidates::Builder builder(static_cast<index>(pairs.size()), frames);
  for (std::size_t r = 0; r < pairs.size(); ++r)
    builder.set(static_cast<index>(r), pairs[r].first, pairs[r].second);
  return std::move(builder).finish();
}

Pellorin pellorinModel(index frames, const FramePairs& pairs, index quantizeStep, index bins)
{
  return Pellorin(parts(frames, pairs, quantizeStep, bins));
}

Pellorin pellorinModel(index frames, const FramePairs& pairs, const Pellorin::Playback& playback,
                       index quantizeStep, index bins)
{
  return Pellorin(parts(frames, pairs, quantizeStep, bins), playback);
}

Pellorin withPlayback(const Pellorin& model, const Pellorin::Playback& playback)
{
  Pellorin::Parts p;
  p.sizes = model.sizes();
  p.spectrum = model.spectrum();
  p.onsets = model.onsets();
  p.quantizeStep = model.quantizeStep();
  p.candidates = model.candidates();
  return Pellorin(std::move(p), playback);
}

Pellorin fittedPellorin(const Eigen::MatrixXd& distances, double threshold, bool quantize, index quantizeStep,
                        const std::vector<index>& onsetFrames)
{
  const index     frames = distances.rows();
  Pellorin::Parts p;
  p.sizes = {2, 1, 2};
  p.spectrum = KesmoTensor<std::complex<double>, 2>(frames, 2);
  p.onsets = KesmoTensor<std::int32_t, 1>(frames);
  for (const index f : onsetFrames) p.onsets(f) = 1;
  p.quantizeStep = quantizeStep;
  auto candidates = Pellorin::fit(distances, p.onsets, quantizeStep, threshold, quantize);
  if (!candidates) throw std::logic_error("a fit without a budget refused its candidates");
  p.candidates = std::move(*candidates);
  return Pellorin(std::move(p));
}

FramePairs pellorinLoops(const Pellorin& model)
{
  FramePairs out;
  for (const auto& loop : model.candidates().inOrder()) out.emplace_back(loop.start, loop.end);
  return out;
}

} // namespace test
} // namespace kesmo
