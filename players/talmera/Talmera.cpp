#include "players/talmera/Talmera.hpp"

#include "algorithms/DistanceFuncs.hpp"
#include "algorithms/DistanceMatrix.hpp"
#include "algorithms/MelBands.hpp"
#include "algorithms/STFT.hpp"
#include "framework/MemoryBudget.hpp"

#include <algorithm>
#include <cmath>

namespace kesmo {
namespace algorithm {

namespace {

constexpr double kPhaseTolerance = 1e-5; // RTPGHI: bins this far below the loudest are not integrated
constexpr double kJoinBelow = 0.25;      // the clustering joins the pairs closer than this
const char*      kTooLong = "Source too long to analyse";

/// Peak bytes of the spectral clustering of N frames that joins `joined`
/// ordered pairs (the diagonal included, so at least N), on top of the
/// distances it reads.
double clusteringPeak(double frames, double joined, index nClusters)
{
  // The joined pairs as triplets in a vector that grows by doubling, then
  // the sparse affinity, its weighting and the Laplacian with the products'
  // temporaries: about 90 bytes a joined pair at the peak, as measured. The
  // eigen-solver's basis and the embedding hold up to about 2 k + 3 columns
  // of N doubles, k-means a few more (at most 50 clusters are asked for).
  const double k = static_cast<double>(nClusters >= 1 ? std::min<index>(nClusters, 50) : 50);
  return 90.0 * joined + 8.0 * frames * (3.0 * k + 16.0);
}

} // namespace

double Talmera::clusteringBytes(const FrameDistances& distances, index nClusters)
{
  const double* d = distances.data();
  const index   count = distances.size();
  index         joined = 0;
  for (index i = 0; i < count; ++i) joined += d[i] < kJoinBelow;
  return clusteringPeak(static_cast<double>(distances.rows()), static_cast<double>(joined), nClusters);
}

double Talmera::analysisBytesWith(index samples, const AnalysisSizes& sizes, index numBands, double clusteringBytes)
{
  // The stages at their peaks, each on top of the spectrum, which lives
  // throughout: the transform (the padded signal); the distances (with the
  // mel frames and the distance matrix's prepared rows and logarithms); the
  // clustering (with the distances, the novelty and the cut flags); the
  // model.
  const index  frames = STFT::numFrames(std::max<index>(samples, 0), sizes.hop);
  const index  bins = sizes.fft / 2 + 1;
  const double n = static_cast<double>(frames);
  const double b = static_cast<double>(bins);
  const double bands = static_cast<double>(std::max<index>(numBands, 0));
  const double spectrum = 16.0 * n * b;
  const double transform = 8.0 * (static_cast<double>(std::max<index>(samples, 0)) +
                                  static_cast<double>(sizes.window + sizes.hop) + 4.0 * sizes.fft);
  const double distances = 8.0 * n * n + 24.0 * n * bands;
  const double clustering = clusteringBytes > 0.0 ? 8.0 * n * n + 9.0 * n + clusteringBytes : 0.0;
  const double model = modelBytes(frames, bins) - spectrum;
  return spectrum + std::max({transform, distances, clustering, model});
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
  const double frames = static_cast<double>(STFT::numFrames(std::max<index>(samples, 0), sizes.hop));
  return analysisBytesWith(samples, sizes, numBands,
                           nClusters != 1 ? clusteringPeak(frames, frames, nClusters) : 0.0);
}

double Talmera::analysisBytes(index samples, const AnalysisSizes& sizes, index numBands, index nClusters,
                              const FrameDistances& distances)
{
  return analysisBytesWith(samples, sizes, numBands, nClusters != 1 ? clusteringBytes(distances, nClusters) : 0.0);
}

client::Result Talmera::init(KesmoTensorView<const double, 1> source, index sampleRate, index windowSize,
                             index fftSize, index hopSize, index numBands, index metric, double threshold,
                             index nClusters)
{
  mInitialised = false;
  if (numBands < 1) return client::Error("numBands must be at least 1");
  if (!DistanceFuncs::find(metric)) return client::Error("unknown distance metric");

  Parts parts;
  parts.sizes = {windowSize, hopSize, fftSize};
  parts.threshold = threshold;
  const index n = STFT::numFrames(source.size(), hopSize);
  const index bins = fftSize / 2 + 1;

  // Before any work: every stage, the clustering with the least it takes
  // (what it takes more only the distances tell).
  client::MemoryReservation memory =
    client::MemoryReservation::take(analysisBytes(source.size(), parts.sizes, numBands, nClusters));
  if (!memory) return client::Error(kTooLong);

  STFT stft(windowSize, fftSize, hopSize, 0);
  parts.spectrum = KesmoTensor<std::complex<double>, 2>(n, bins);
  const Outcome transformed = stft.process(source, parts.spectrum.view());
  if (!transformed.ok()) return client::Error(transformed.message());

  {
    // Mel bands of each frame's magnitudes, one frame at a time.
    MelBands bands;
    bands.init(20.0, 5000.0, numBands, bins, static_cast<double>(sampleRate), windowSize);
    KesmoTensor<double, 2> mel(n, numBands);
    std::vector<double>    magnitudes(static_cast<std::size_t>(bins));
    for (index i = 0; i < n; ++i)
    {
      const std::complex<double>* row = parts.spectrum.data() + i * bins;
      for (index b = 0; b < bins; ++b) magnitudes[static_cast<std::size_t>(b)] = std::abs(row[b]);
      bands.processFrame(KesmoTensorView<const double, 1>(magnitudes.data(), 0, bins), mel.row(i), true, false,
                         false);
    }
    using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    std::optional<Eigen::MatrixXd> computed =
      DistanceMatrix(Eigen::Map<const RowMajor>(mel.data(), n, numBands), metric);
    if (!computed || computed->rows() != n || computed->cols() != n)
      return client::Error("unknown distance metric");
    parts.distances = std::move(*computed);
  }
  parts.distances.diagonal().setZero();

  // The novelty of each frame against the next one, and the frames its
  // onsets cut out.
  std::vector<std::uint8_t> cut;
  {
    Eigen::ArrayXd novelty(std::max<index>(n - 1, 0));
    for (index i = 0; i + 1 < n; ++i) novelty(i) = parts.distances(i, i + 1);
    cut = mUtils.onsetCutFrames(novelty, n, kOnsetRadius);
  }

  parts.labels = KesmoTensor<index, 1>(n);
  if (nClusters != 1)
  {
    if (!memory.resize(analysisBytes(source.size(), parts.sizes, numBands, nClusters, parts.distances)))
      return client::Error(kTooLong);
    ClusterLabels clusters = mUtils.spectralClustering(parts.distances.array(), nClusters);
    if (!clusters.ok()) return client::Error(clusters.result.message());
    if (clusters.labels.size() != n) return client::Error("spectral clustering gave no label for every frame");
    parts.labels = std::move(clusters.labels);
  }

  // A transition survives when neither frame lies in an onset zone and both
  // carry the same label.
  parts.adjacency.resize(n, n);
  for (index i = 0; i < n; ++i)
  {
    std::uint8_t* row = parts.adjacency.data() + i * n;
    if (cut[static_cast<std::size_t>(i)])
    {
      std::fill_n(row, n, std::uint8_t{0});
      continue;
    }
    const index  label = parts.labels(i);
    const index* labels = parts.labels.data();
    for (index j = 0; j < n; ++j) row[j] = !cut[static_cast<std::size_t>(j)] && labels[j] == label;
  }

  assemble(std::move(parts));
  memory.resize(modelBytes(n, bins)); // gives back what the analysis no longer needs
  mMemory = client::ModelMemory(std::move(memory));
  return client::OK();
}

void Talmera::assemble(Parts parts, index forgetCapacity)
{
  mInitialised = false;
  const index n = parts.spectrum.rows();
  if (parts.distances.rows() != n || parts.distances.cols() != n || parts.adjacency.rows() != n ||
      parts.adjacency.cols() != n)
    return;
  mSizes = parts.sizes;
  mNumBins = parts.sizes.fft / 2 + 1;
  mNumFrames = n;
  mThreshold = parts.threshold;
  mSpectrum = std::move(parts.spectrum);
  mDistances = std::move(parts.distances);
  mDistances.diagonal().setZero();
  mAdjacency = std::move(parts.adjacency);
  mLabels = parts.labels.size() == n ? std::move(parts.labels) : KesmoTensor<index, 1>(n);
  mGraph.init(mDistances.data(), mAdjacency.data(), n);
  mForgetCounts.init(n, forgetCapacity);
  mRTPGHI.init(mNumBins);
  // Reserved here so that a hop never allocates; copies keep the sizes.
  mCandidates.assign(static_cast<std::size_t>(n), 0);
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

  // The graph follows the live threshold: its edges are evaluated against
  // it where they are needed, so there is nothing to rebuild (a threshold
  // that is not a number joins nothing).
  mThreshold = threshold;

  // Forgetting: every count drops by one.
  mForgetCounts.advance();

  const index target = startTarget(start, n);
  if (target != mLastStart)
  {
    // Start jump: the first frame from the target on with any edge, or the
    // target itself when no frame has one. No forget count is set or cleared.
    mLastStart = target;
    mCurrentFrame = static_cast<std::int32_t>(mGraph.firstWithEdge(target, mThreshold));
  }
  else
  {
    const index c = mCurrentFrame;
    index       next = kNoFrame;
    if (mGraph.columnHasEdge(c, mThreshold)) next = selectRand(randomness);
    if (next == kNoFrame) next = fallback(c);
    mForgetCounts.block(c, next, forgetfulness);
    mCurrentFrame = static_cast<std::int32_t>(next);
  }

  const index                 f = mCurrentFrame;
  const index                 stored = mSpectrum.cols();
  const std::complex<double>* row = mSpectrum.data() + f * stored;
  if (phase > 0)
  {
    const index bins = static_cast<index>(mMagnitudes.size());
    for (index b = 0; b < bins; ++b) mMagnitudes[static_cast<std::size_t>(b)] = b < stored ? std::abs(row[b]) : 0.0;
    mRTPGHI.processFrame(KesmoTensorView<const double, 1>(mMagnitudes.data(), 0, bins), frame, mSizes.window,
                         mSizes.fft, mSizes.hop, kPhaseTolerance);
  }
  else
  {
    const index count = std::min(stored, frame.size());
    for (index b = 0; b < count; ++b) frame(b) = row[b];
  }

  if (info)
  {
    info[0] = static_cast<double>(f);
    info[1] = static_cast<double>(mLabels(f));
  }
}

} // namespace algorithm
} // namespace kesmo
