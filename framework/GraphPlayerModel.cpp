#include "framework/GraphPlayerModel.hpp"

#include <algorithm>

namespace kesmo {
namespace client {

namespace {

constexpr index kHelpedFrames = 256; // analyses of fewer frames run without helper threads

} // namespace

GraphPlayerModel::AnalysisHelpers::AnalysisHelpers(index frames)
{
  if (frames >= kHelpedFrames) mHelpers.emplace();
}

index GraphPlayerModel::AnalysisHelpers::countFor(index frames)
{
  return frames >= kHelpedFrames ? algorithm::helperCount() : 0;
}

double GraphPlayerModel::frontEndBytes(index samples, const algorithm::AnalysisSizes& sizes, index numBands)
{
  // The transform; then the mel bands and the distances (with the mel
  // frames they read) on top of the spectrum, which lives throughout.
  const index  frames = sizes.numFrames(samples);
  const index  bins = sizes.numBins();
  const index  helpers = AnalysisHelpers::countFor(frames);
  const double spectrum = 16.0 * static_cast<double>(frames) * static_cast<double>(bins);
  return std::max(algorithm::spectrumFramesBytes(samples, sizes, helpers),
                  spectrum + algorithm::frameDistancesOfSpectrumBytes(frames, bins, numBands, helpers));
}

GraphPlayerModel::Parts GraphPlayerModel::analyseFrames(KesmoTensorView<const double, 1> source, index sampleRate,
                                                        const algorithm::AnalysisSizes& sizes, index numBands,
                                                        index metric, algorithm::HelperThreads* helpers)
{
  Parts parts;
  parts.sizes = sizes;
  parts.spectrum = algorithm::spectrumFrames(source, sizes, helpers);
  parts.distances = algorithm::frameDistancesOfSpectrum(parts.spectrum, numBands, static_cast<double>(sampleRate),
                                                        sizes, metric, helpers);
  return parts;
}

bool GraphPlayerModel::takeParts(Parts& parts, index forgetCapacity)
{
  const index n = parts.spectrum.rows();
  if (parts.distances.rows() != n || parts.distances.cols() != n) return false;
  mSizes = parts.sizes;
  mNumBins = parts.sizes.numBins();
  mNumFrames = n;
  mThreshold = parts.threshold;
  mSpectrum = std::move(parts.spectrum);
  mDistances = std::move(parts.distances);
  mDistances.diagonal().setZero();
  mForgetCounts.init(n, forgetCapacity);
  // Reserved here so that a hop never allocates; copies keep the size.
  mCandidates.assign(static_cast<std::size_t>(n), 0);
  return true;
}

void GraphPlayerModel::keepMemory(MemoryReservation memory, double bytes)
{
  memory.resize(bytes); // gives back what the analysis no longer needs
  mMemory = ModelMemory(std::move(memory));
}

bool GraphPlayerModel::startHop(double threshold, double start)
{
  mThreshold = threshold;
  // Forgetting: every count drops by one.
  mForgetCounts.advance();
  const index target = algorithm::startTarget(start, mNumFrames);
  if (target == mLastStart) return false;
  mLastStart = target;
  mCurrentFrame = static_cast<std::int32_t>(mGraph.firstWithEdge(target, mThreshold));
  return true;
}

void GraphPlayerModel::copyStoredFrame(index f, KesmoTensorView<std::complex<double>, 1> frame) const
{
  const index                 stored = mSpectrum.cols();
  const index                 count = std::min(stored, frame.size());
  const std::complex<double>* row = mSpectrum.data() + f * stored;
  for (index b = 0; b < count; ++b) frame(b) = row[b];
}

} // namespace client
} // namespace kesmo
