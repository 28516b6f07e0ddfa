#include "players/talmera/Talmera.hpp"

#include "algorithms/DistanceFuncs.hpp"
#include "algorithms/DistanceMatrix.hpp"
#include "algorithms/MelBands.hpp"
#include "algorithms/STFT.hpp"
#include "framework/MemoryBudget.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace kesmo {
namespace algorithm {

namespace {

constexpr index  kOnsetRadius = 2;      // frames cut on each side of an onset
constexpr double kPhaseTolerance = 1e-5; // RTPGHI: bins this far below the loudest are not integrated

} // namespace

double Talmera::analysisBytes(index samples, index windowSize, index fftSize, index hopSize, index numBands,
                              index nClusters)
{
  const double frames = static_cast<double>(STFT::numFrames(std::max<index>(samples, 0), hopSize));
  const double bins = static_cast<double>(fftSize / 2 + 1);
  const double bands = static_cast<double>(std::max<index>(numBands, 0));
  // Bytes per frame pair at the peak: 16 while the onsets are cut (the
  // distances and the adjacency as doubles), 17 at the end (the distances
  // in both layouts and the byte adjacency), and while clustering the
  // distances, the byte adjacency and the sparse affinity, weighted
  // affinity and Laplacian, up to 48 bytes per joined pair when every pair
  // is joined.
  const double perPair = nClusters != 1 ? 57.0 : 17.0;
  return perPair * frames * frames + 24.0 * frames * bins + 8.0 * bands * (frames + bins) +
         8.0 * (static_cast<double>(std::max<index>(samples, 0)) + static_cast<double>(windowSize) +
                static_cast<double>(hopSize));
}

client::Result Talmera::init(KesmoTensorView<const double, 1> source, index sampleRate, index windowSize,
                             index fftSize, index hopSize, index numBands, index metric, double threshold,
                             index nClusters)
{
  mInitialised = false;
  if (numBands < 1) return client::Error("numBands must be at least 1");
  if (!DistanceFuncs::find(metric)) return client::Error("unknown distance metric");

  mThreshold = threshold;
  mWindowSize = windowSize;
  mHopSize = hopSize;
  mFFTSize = fftSize;
  mNumBins = fftSize / 2 + 1;

  const double bytes = analysisBytes(source.size(), windowSize, fftSize, hopSize, numBands, nClusters);
  if (!client::fitsInMemory(bytes))
  {
    std::ostringstream text;
    text << "Source too long: its analysis would need " << static_cast<long long>(bytes / 1e6)
         << " MB, more than half of the memory";
    return client::Error(text.str());
  }

  STFT        stft(windowSize, fftSize, hopSize, 0);
  const index n = STFT::numFrames(source.size(), hopSize);
  mNumFrames = n;

  mSpectrum = KesmoTensor<std::complex<double>, 2>(n, mNumBins);
  stft.process(source, mSpectrum.view());

  mMagnitudes = KesmoTensor<double, 2>(n, mNumBins);
  {
    const std::complex<double>* in = mSpectrum.data();
    double*                     out = mMagnitudes.data();
    for (index i = 0; i < mMagnitudes.size(); ++i) out[i] = std::abs(in[i]);
  }

  std::optional<Eigen::MatrixXd> computed;
  {
    MelBands bands;
    bands.init(20.0, 5000.0, numBands, mNumBins, static_cast<double>(sampleRate), windowSize);
    KesmoTensor<double, 2> mel(n, numBands);
    for (index i = 0; i < n; ++i) bands.processFrame(mMagnitudes.row(i), mel.row(i), true, false, false);
    using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    computed = DistanceMatrix(Eigen::Map<const RowMajor>(mel.data(), n, numBands), metric);
  }
  if (!computed || computed->rows() != n || computed->cols() != n)
    return client::Error("unknown distance metric");
  Eigen::MatrixXd& distances = *computed;
  distances.diagonal().setZero();

  // The novelty of each frame against the next one, cut at its onsets.
  {
    Eigen::ArrayXXd adjacency = Eigen::ArrayXXd::Ones(n, n);
    Eigen::ArrayXd  novelty(std::max<index>(n - 1, 0));
    for (index i = 0; i + 1 < n; ++i) novelty(i) = distances(i, i + 1);
    mLabels = KesmoTensor<index, 1>(n);
    mUtils.onsetDetection(novelty, adjacency, kOnsetRadius);
    // Kept as bytes: the adjacency only ever holds 0 or 1.
    mAdjacency = (adjacency != 0.0).cast<std::uint8_t>();
  }

  if (nClusters != 1)
  {
    ClusterLabels clusters = mUtils.spectralClustering(distances.array(), nClusters);
    if (!clusters.ok()) return client::Error(clusters.result.message());
    if (clusters.labels.size() != n) return client::Error("spectral clustering gave no label for every frame");
    mLabels = std::move(clusters.labels);
    // No transition between frames of different clusters, in either direction.
    for (index i = 0; i < n; ++i)
    {
      std::uint8_t* row = mAdjacency.data() + i * n;
      const index   label = mLabels(i);
      for (index j = 0; j < n; ++j)
        if (mLabels(j) != label) row[j] = 0;
    }
  }

  // Row by row, so the transitions out of a frame are one contiguous scan.
  mDistances = distances;
  computed.reset();

  preparePlayback();
  return client::OK();
}

void Talmera::preparePlayback()
{
  const index n = mNumFrames;
  if (mLabels.size() != n) mLabels = KesmoTensor<index, 1>(n);
  mForgetCounts.init(n);
  mGraph.init(mDistances, mAdjacency);
  mRTPGHI.init(mNumBins);
  // Reserved here so that a hop never allocates; copies keep the size.
  mCandidates.assign(static_cast<std::size_t>(std::max<index>(n, 0)), 0);
  mInitialised = true;
}

index Talmera::selectRand(double randomness)
{
  const index         n = mNumFrames;
  const index         c = mCurrentFrame;
  const double*       distances = mDistances.data() + c * n;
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

  // A new threshold reshapes the graph from this hop on. Edges are
  // evaluated against mThreshold where they are needed, so there is nothing
  // to rebuild; a NaN threshold joins nothing.
  if (!(threshold == mThreshold)) mThreshold = threshold;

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

  const index f = mCurrentFrame;
  if (phase > 0)
    mRTPGHI.processFrame(mMagnitudes.row(f), frame, mWindowSize, mFFTSize, mHopSize, kPhaseTolerance);
  else
  {
    const index                 count = std::min(mSpectrum.cols(), frame.size());
    const std::complex<double>* row = mSpectrum.data() + f * mSpectrum.cols();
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
