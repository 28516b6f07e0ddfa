/*
 * Computes mel bands from a spectrum, then distances between the resulting frames, sharing the
 * work among helper threads when given. The mel step gives each block its own rows of one
 * preallocated result, so the helpers need no lock. The byte estimate follows the same split into
 * blocks.
 */
#include "algorithms/GraphAnalysis.hpp"

#include "algorithms/DistanceFuncs.hpp"
#include "algorithms/DistanceMatrix.hpp"
#include "algorithms/HelperThreads.hpp"

#include <algorithm>

namespace kesmo {
namespace algorithm {

namespace {

/// Frames of one block of mel bands: enough that the bank each block lays
/// out (bands x bins) costs little beside the block's products.
constexpr index kMelBlock = 128;

} // namespace

KesmoTensor<double, 2> melFramesOnHelpers(KesmoTensorView<const std::complex<double>, 2> spectrum, index numBands,
                                          index sampleRate, const AnalysisSizes& sizes, HelperThreads* helpers)
{
  const index frames = spectrum.rows();
  const index bins = spectrum.cols();
  // Rounds up: 300 frames give 427 / 128 = 3 blocks, the last holding 44 frames.
  const index blocks = (frames + kMelBlock - 1) / kMelBlock;
  if (!helpers || blocks < 2) return melFramesOfSpectrum(spectrum, numBands, sampleRate, sizes);

  KesmoTensor<double, 2> mel(frames, std::max<index>(numBands, 0));
  helpers->parallelFor(blocks, [&](index b) {
    const index                                          first = b * kMelBlock;
    const index                                          count = std::min(kMelBlock, frames - first);
    // Views the caller's memory without copying, which relies on rows being packed back to back,
    // bins entries apart.
    const KesmoTensorView<const std::complex<double>, 2> block(spectrum.data() + first * bins, 0, count, bins);
    const KesmoTensor<double, 2> bands = melFramesOfSpectrum(block, numBands, sampleRate, sizes);
    std::copy(bands.data(), bands.data() + bands.size(), mel.data() + first * mel.cols());
  });
  return mel;
}

double melFramesOnHelpersBytes(index frames, index bins, index numBands)
{
  // At most one block per helper is in flight: 1000 frames make 8 blocks, but 3 helpers hold only
  // 3 at once.
  const index  blocks = std::min((std::max<index>(frames, 0) + kMelBlock - 1) / kMelBlock, helperCount());
  const double perBlock = blocks > 1 ? melFramesBytes(kMelBlock, bins, numBands) : 0.0;
  return melFramesBytes(frames, bins, numBands) + static_cast<double>(blocks) * perBlock;
}

FrameDistances frameDistancesUnder(KesmoTensorView<const double, 2> melFrames, index metric, HelperThreads* helpers)
{
  if (metric == static_cast<index>(Distance::kJensenShannon)) return frameDistances(melFrames, helpers);
  using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  // The map must be row-major to match the tensor's layout; Eigen's column-major default would mix
  // values of different frames.
  auto distances = DistanceMatrix(Eigen::Map<const RowMajor>(melFrames.data(), melFrames.rows(), melFrames.cols()),
                                  metric, helpers);
  if (!distances) return FrameDistances();
  FrameDistances result = std::move(*distances);
  result.diagonal().setZero();
  return result;
}

} // namespace algorithm
} // namespace kesmo
