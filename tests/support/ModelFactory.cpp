#include "support/ModelFactory.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <utility>

namespace kesmo {
namespace test {

namespace {

// The frames every hand-made graph model has: N = distances.rows() frames of
// `bins` bins, frame i holding (i + first, b) in bin b; FFT size 2 (bins -
// 1), window the FFT size, hop a quarter of it (at least 1).
client::GraphPlayerModel::Parts handMadeFrames(const FrameMatrix& distances, double threshold, index bins,
                                               double first)
{
  const index                     n = distances.rows();
  const index                     fft = 2 * (bins - 1);
  client::GraphPlayerModel::Parts parts;
  parts.sizes = {fft, std::max<index>(fft / 4, 1), fft};
  parts.threshold = threshold;
  parts.spectrum.resize(n, bins);
  for (index i = 0; i < n; ++i)
    for (index b = 0; b < bins; ++b)
      parts.spectrum(i, b) = {static_cast<double>(i) + first, static_cast<double>(b)};
  parts.distances = frameDistances(distances);
  return parts;
}

template <typename Model>
FrameMatrix readDistances(const Model& model)
{
  const index n = model.numFrames();
  FrameMatrix d(n, n);
  for (index i = 0; i < n; ++i)
    for (index j = 0; j < n; ++j) d(i, j) = model.distance(i, j);
  return d;
}

} // namespace

algorithm::FrameDistances frameDistances(const FrameMatrix& m)
{
  // The models read D(i, j) at data()[i * N + j]: the row-major layout,
  // which is that of the transpose in the column-major matrix.
  return m.transpose();
}

// ---------------------------------------------------------------- Talmera

algorithm::Talmera TalmeraFactory::handMade(const FrameMatrix& distances, const Adjacency& adjacency,
                                            const std::vector<index>& labels, double threshold, std::uint32_t seed,
                                            index bins, index forgetCapacity)
{
  const index               n = distances.rows();
  algorithm::Talmera::Parts parts;
  static_cast<client::GraphPlayerModel::Parts&>(parts) = handMadeFrames(distances, threshold, bins, 1.0);
  parts.adjacency = adjacency;
  parts.labels.resize(n);
  for (index i = 0; i < n && i < static_cast<index>(labels.size()); ++i)
    parts.labels(i) = labels[static_cast<std::size_t>(i)];
  algorithm::Talmera model(seed);
  model.assemble(std::move(parts), forgetCapacity);
  return model;
}

FrameMatrix TalmeraFactory::distances(const algorithm::Talmera& model) { return readDistances(model); }

KesmoTensor<double, 2> TalmeraFactory::magnitudes(const algorithm::Talmera& model)
{
  KesmoTensor<double, 2> out(model.numFrames(), model.numBins());
  for (index i = 0; i < model.numFrames(); ++i)
    for (index b = 0; b < model.numBins(); ++b) out(i, b) = model.magnitude(i, b);
  return out;
}

// ---------------------------------------------------------------- Suvasta

algorithm::Suvasta SuvastaFactory::handMade(const FrameMatrix& distances, double threshold, std::uint32_t seed,
                                            index bins, index forgetCapacity)
{
  algorithm::Suvasta model(seed);
  model.assemble(handMadeFrames(distances, threshold, bins, 0.0), forgetCapacity);
  return model;
}

FrameMatrix SuvastaFactory::distances(const algorithm::Suvasta& model) { return readDistances(model); }

} // namespace test
} // namespace kesmo
