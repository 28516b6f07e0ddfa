#include "players/talmera/Talmera.hpp"

#include "algorithms/DistanceFuncs.hpp"
#include "algorithms/FrameAnalysis.hpp"
#include "algorithms/SpectralClustering.hpp"
#include "framework/MemoryBudget.hpp"

#include <algorithm>
#include <cmath>

namespace kesmo {
namespace algorithm {

namespace {

constexpr double kPhaseTolerance = 1e-5; // RTPGHI: bins this far below the loudest are not integrated

} // namespace

double Talmera::clusteringBytes(const FrameDistances& distances, index nClusters, HelperThreads* helpers)
{
  return spectralClusteringBytes(distances.array(), nClusters, helpers);
}

double Talmera::analysisBytesWith(index samples, const AnalysisSizes& sizes, index numBands, double clusteringBytes)
{
  // The stages at their peaks: the analysis up to the distances; then, each
  // on top of the spectrum, which lives throughout, the onset cuts, the
  // clustering (both with the distances, the novelty and the cut flags) and
  // the adjacency (with the labels); the model.
  const index  frames = sizes.numFrames(samples);
  const index  bins = sizes.numBins();
  const double n = static_cast<double>(frames);
  const double spectrum = 16.0 * n * static_cast<double>(bins);
  const double pairs = 8.0 * n * n;
  const double cuts = spectrum + pairs + onsetNoveltyBytes(frames) + 9.0 * n;
  const double clustering = clusteringBytes > 0.0 ? spectrum + pairs + 9.0 * n + clusteringBytes : 0.0;
  const double adjacency = spectrum + pairs + n * n + 9.0 * n;
  const double model = modelBytes(frames, bins);
  return std::max({frontEndBytes(samples, sizes, numBands), cuts, clustering, adjacency, model});
}

double Talmera::modelBytes(index frames, index bins)
{
  const double n = static_cast<double>(std::max<index>(frames, 0));
  const double b = static_cast<double>(std::max<index>(bins, 0));
  // Distances and adjacency per pair; spectrum; labels, column minima and
  // candidates per frame; the RTPGHI state and the hop's magnitudes per bin;
  // the forget memory.
  return 9.0 * n * n + 16.0 * n * b + 24.0 * n + 8.0 * 16.0 * b + TransitionMemory::bytesFor(frames);
}

double Talmera::analysisBytes(index samples, const AnalysisSizes& sizes, index numBands, index nClusters)
{
  // The least the clustering takes: with no pair kept.
  return analysisBytesWith(samples, sizes, numBands,
                           nClusters != 1 ? spectralClusteringBytes(sizes.numFrames(samples), 0, nClusters) : 0.0);
}

double Talmera::analysisBytes(index samples, const AnalysisSizes& sizes, index numBands, index nClusters,
                              const FrameDistances& distances, HelperThreads* helpers)
{
  return analysisBytesWith(samples, sizes, numBands,
                           nClusters != 1 ? clusteringBytes(distances, nClusters, helpers) : 0.0);
}

client::Result Talmera::init(KesmoTensorView<const double, 1> source, index sampleRate, index windowSize,
                             index fftSize, index hopSize, index numBands, index metric, index nClusters)
{
  mInitialised = false;
  if (numBands < 1) return client::Error("numBands must be at least 1");
  if (!DistanceFuncs::find(metric)) return client::Error("unknown distance metric");
  const AnalysisSizes sizes{windowSize, hopSize, fftSize};

  // Before any work: every stage, the clustering with the least it takes
  // (what it takes more only the distances tell).
  client::MemoryReservation memory =
    client::MemoryReservation::take(analysisBytes(source.size(), sizes, numBands, nClusters));
  if (!memory) return client::Error(client::kSourceTooLong);

  AnalysisHelpers      helpers(sizes.numFrames(source.size()));
  HelperThreads* const help = helpers.get();
  Parts                parts;
  static_cast<GraphPlayerModel::Parts&>(parts) = analyseFrames(source, sampleRate, sizes, numBands, metric, help);
  const index n = parts.spectrum.rows();

  // The novelty of each frame against the next one, and the frames its
  // onsets cut out.
  std::vector<std::uint8_t> cut;
  {
    Eigen::ArrayXd novelty = onsetNovelty(parts.distances);
    cut = mUtils.onsetCutFrames(novelty, n, kOnsetRadius);
  }

  parts.labels = KesmoTensor<index, 1>(n);
  if (nClusters != 1)
  {
    if (!memory.resize(analysisBytes(source.size(), sizes, numBands, nClusters, parts.distances, help)))
      return client::Error(client::kSourceTooLong);
    ClusterLabels clusters = mUtils.spectralClustering(parts.distances.array(), nClusters, help);
    if (!clusters.ok()) return client::Error(clusters.result.message());
    if (clusters.labels.size() != n) return client::Error("spectral clustering gave no label for every frame");
    parts.labels = std::move(clusters.labels);
  }

  // A transition survives when neither frame lies in an onset zone and
  // both carry the same label.
  parts.adjacency.resize(n, n);
  const auto adjacencyRow = [&](index i) {
    std::uint8_t* row = parts.adjacency.data() + i * n;
    if (cut[static_cast<std::size_t>(i)])
    {
      std::fill_n(row, n, std::uint8_t{0});
      return;
    }
    const index  label = parts.labels(i);
    const index* labels = parts.labels.data();
    for (index j = 0; j < n; ++j) row[j] = !cut[static_cast<std::size_t>(j)] && labels[j] == label;
  };
  forEachTask(help, n, adjacencyRow);

  assemble(std::move(parts), TransitionMemory::kDefaultCapacity, help);
  keepMemory(std::move(memory), modelBytes(n, sizes.numBins()));
  return client::OK();
}

void Talmera::assemble(Parts parts, index forgetCapacity, HelperThreads* helpers)
{
  mInitialised = false;
  const index n = parts.spectrum.rows();
  if (parts.adjacency.rows() != n || parts.adjacency.cols() != n || !takeParts(parts, forgetCapacity)) return;
  mAdjacency = std::move(parts.adjacency);
  mLabels = parts.labels.size() == n ? std::move(parts.labels) : KesmoTensor<index, 1>(n);
  mGraph.init(mDistances.data(), mAdjacency.data(), n, helpers);
  mRTPGHI.init(mNumBins);
  // Reserved here so that a hop never allocates; copies keep the size.
  mMagnitudes.assign(static_cast<std::size_t>(std::max<index>(mNumBins, 0)), 0.0);
  mInitialised = true;
}

index Talmera::selectRand(double randomness)
{
  const index         n = mNumFrames;
  const index         c = mCurrentFrame;
  const double*       distances = distancesFrom(mDistances, c);
  const std::uint8_t* adjacency = mAdjacency.data() + c * n;
  index*              candidates = mCandidates.data();
  index               m = 0;
  for (index k = 0; k < n; ++k)
    if (k != c && ThresholdGraph::joins(mThreshold, distances[k], adjacency[k]) && !mForgetCounts.blocked(c, k))
      candidates[m++] = k;
  if (m == 0) return kNoFrame;

  // The candidate that would sit at index `pick` once the candidates are
  // sorted nearest first, equal distances by frame (so the order is
  // reproducible): selected in O(m) without sorting the rest. A joined
  // distance is always a number, so the order is strict and total.
  index pick = 0;
  if (randomness != 0.0 && !std::isnan(randomness))
  {
    const double r = std::nearbyint(static_cast<double>(m) * randomness);
    const double u = mUtils.mUniform(mUtils.mRandomEngine);
    const double x = u * r;
    // Within 0 ... m - 1 whenever randomness lies in [0, 1]; held there
    // otherwise (x can be negative, at or above m, or not a number for an
    // infinite randomness).
    if (x >= static_cast<double>(m))
      pick = m - 1;
    else if (x > 0.0)
      pick = static_cast<index>(x);
  }
  const auto nearer = [distances](index a, index b) {
    return distances[a] < distances[b] || (distances[a] == distances[b] && a < b);
  };
  if (pick == 0) return *std::min_element(candidates, candidates + m, nearer);
  std::nth_element(candidates, candidates + pick, candidates + m, nearer);
  return candidates[pick];
}

index Talmera::fallback(index from)
{
  const index n = mNumFrames;
  mForgetCounts.clearRow(from);
  if (n == 1) return 0;
  // The next frame of the same cluster, or the last one examined (the frame
  // before `from`) when no other frame carries its label.
  const index label = mLabels(from);
  index       f = from;
  for (index k = 1; k < n; ++k)
  {
    f = (f + 1 == n) ? 0 : f + 1;
    if (mLabels(f) == label) return f;
  }
  return f;
}

void Talmera::step(double threshold, index forgetfulness, double randomness, index phase, double start,
                   KesmoTensorView<std::complex<double>, 1> frame, double* info)
{
  const index n = mNumFrames;
  if (!mInitialised || n < 1) return;

  // A start jump (see startHop), or a move along the graph.
  if (!startHop(threshold, start))
  {
    const index c = mCurrentFrame;
    index       next = kNoFrame;
    if (mGraph.columnHasEdge(c, mThreshold)) next = selectRand(randomness);
    if (next == kNoFrame) next = fallback(c);
    mForgetCounts.block(c, next, forgetfulness);
    mCurrentFrame = static_cast<std::int32_t>(next);
  }

  const index f = mCurrentFrame;
  if (phase > 0)
  {
    const index                 stored = mSpectrum.cols();
    const std::complex<double>* row = mSpectrum.data() + f * stored;
    const index                 bins = static_cast<index>(mMagnitudes.size());
    for (index b = 0; b < bins; ++b) mMagnitudes[static_cast<std::size_t>(b)] = b < stored ? std::abs(row[b]) : 0.0;
    mRTPGHI.processFrame(KesmoTensorView<const double, 1>(mMagnitudes.data(), 0, bins), frame, mSizes.windowSize,
                         mSizes.fftSize, mSizes.hopSize, kPhaseTolerance);
  }
  else
    copyStoredFrame(f, frame);

  if (info)
  {
    info[0] = static_cast<double>(f);
    info[1] = static_cast<double>(mLabels(f));
  }
}

} // namespace algorithm
} // namespace kesmo
