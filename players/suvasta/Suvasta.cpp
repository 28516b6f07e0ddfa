#include "players/suvasta/Suvasta.hpp"

#include "algorithms/DistanceFuncs.hpp"
#include "algorithms/DistanceMatrix.hpp"
#include "algorithms/MelBands.hpp"
#include "algorithms/STFT.hpp"
#include "framework/MemoryBudget.hpp"

#include <algorithm>
#include <cmath>
#include <new>

namespace kesmo {
namespace algorithm {

double Suvasta::modelBytes(index frames, index bins)
{
  const double n = static_cast<double>(std::max<index>(frames, 0));
  const double b = static_cast<double>(std::max<index>(bins, 0));
  // Distances per pair; spectrum; column minima and candidates per frame;
  // the forget memory.
  return 8.0 * n * n + 16.0 * n * b + 16.0 * n + TransitionMemory::bytesFor(frames);
}

double Suvasta::analysisBytes(index samples, const AnalysisSizes& sizes, index numBands)
{
  const index  frames = STFT::numFrames(std::max<index>(samples, 0), sizes.hop);
  const index  bins = sizes.fft / 2 + 1;
  const double n = static_cast<double>(frames);
  const double b = static_cast<double>(bins);
  const double bands = static_cast<double>(std::max<index>(numBands, 0));
  const double spectrum = 16.0 * n * b;
  // The stages, each on top of the spectrum that lives throughout: the
  // transform (the padded signal); the distances (with the mel frames and
  // the distance matrix's prepared rows and logarithms); the model.
  const double transform = 8.0 * (static_cast<double>(std::max<index>(samples, 0)) +
                                  static_cast<double>(sizes.window + sizes.hop) + 4.0 * sizes.fft);
  const double distances = 8.0 * n * n + 24.0 * n * bands;
  const double model = modelBytes(frames, bins) - spectrum;
  return spectrum + std::max({transform, distances, model});
}

void Suvasta::init(KesmoTensorView<const double, 1> source, index sampleRate, index windowSize, index fftSize,
                   index hopSize, index numBands, index metric, double threshold)
{
  mInitialised = false;
  const index n = STFT::numFrames(source.size(), hopSize);
  const index bins = fftSize / 2 + 1;
  // Nothing to compare: no frames (a hop below 1, which the caller
  // resolves), no band, no bin to spread over bands, or no such metric.
  if (n < 1 || numBands < 1 || bins < 2 || !DistanceFuncs::find(metric)) return;

  Parts parts;
  parts.sizes = {windowSize, hopSize, fftSize};
  parts.threshold = threshold;

  // Checked before anything is built.
  client::MemoryReservation memory =
    client::MemoryReservation::take(analysisBytes(source.size(), parts.sizes, numBands));
  if (!memory) throw std::bad_alloc();

  STFT stft(windowSize, fftSize, hopSize, 0);
  parts.spectrum.resize(n, bins);
  if (!stft.process(source, parts.spectrum.view()).ok()) return;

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
    if (!computed || computed->rows() != n || computed->cols() != n) return;
    parts.distances = std::move(*computed);
  }

  assemble(std::move(parts));
  memory.resize(modelBytes(n, bins)); // gives back what the analysis no longer needs
  mMemory = client::ModelMemory(std::move(memory));
}

void Suvasta::assemble(Parts parts, index forgetCapacity)
{
  mInitialised = false;
  const index n = parts.spectrum.rows();
  if (parts.distances.rows() != n || parts.distances.cols() != n) return;
  mSizes = parts.sizes;
  mNumBins = parts.sizes.fft / 2 + 1;
  mNumFrames = n;
  mThreshold = parts.threshold;
  mSpectrum = std::move(parts.spectrum);
  mDistances = std::move(parts.distances);
  mDistances.diagonal().setZero();
  mForgetCounts.init(n, forgetCapacity);
  mGraph.init(mDistances.data(), n);
  // Reserved here so that a decision never allocates; copies keep the size.
  mCandidates.assign(static_cast<std::size_t>(n), 0);
  mInitialised = true;
}

void Suvasta::linearStep(index from, index forget, bool remember)
{
  const index next = (from + 1 == mNumFrames) ? 0 : from + 1;
  if (remember) mForgetCounts.block(from, next, forget);
  mCurrentFrame = static_cast<std::int32_t>(next);
}

void Suvasta::step(double threshold, index minDur, index minDist, index forget, double start,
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

  const index c = mCurrentFrame;
  const index target = startTarget(start, n);
  if (target != mLastStart)
  {
    // Start jump: the first frame from the target on with any edge, or the
    // target itself when no frame has one. No forget count is set.
    mLastStart = target;
    mCurrentFrame = static_cast<std::int32_t>(mGraph.firstWithEdge(target, mThreshold));
    mFramesSinceJump = 0;
  }
  else if (mFramesSinceJump < minDur)
  {
    ++mFramesSinceJump;
    linearStep(c, forget, false);
  }
  else if (!mGraph.columnHasEdge(c, mThreshold))
  {
    // Nothing joins the current frame: step on and try again next hop.
    linearStep(c, forget, true);
  }
  else
  {
    // Candidates in ascending order: more than minDist frames away (plain
    // index difference), joined to c, and not blocked.
    const double* distances = distancesFrom(mDistances, c);
    index*        candidates = mCandidates.data();
    index         m = 0;
    const auto    scan = [&](index from, index to) {
      for (index j = from; j < to; ++j)
        if (ThresholdGraph::joins(mThreshold, distances[j]) && !mForgetCounts.blocked(c, j)) candidates[m++] = j;
    };
    if (minDist < 0)
      scan(0, n); // every frame is far enough, c included
    else
    {
      scan(0, minDist >= c ? 0 : c - minDist);         // j < c - minDist
      scan(minDist >= n - c ? n : c + minDist + 1, n); // j > c + minDist
    }

    if (m == 0)
      linearStep(c, forget, true);
    else
    {
      // One draw per decision that reaches this point; truncation maps
      // [0, 1) onto 0 ... m - 1 (held there should rounding reach m).
      const double u = mUtils.mUniform(mUtils.mRandomEngine);
      index        pick = static_cast<index>(u * static_cast<double>(m));
      pick = std::min(std::max<index>(pick, 0), m - 1);
      const index j = candidates[pick];
      mForgetCounts.block(c, j, forget);
      mFramesSinceJump = 0;
      mCurrentFrame = static_cast<std::int32_t>(j);
    }
  }

  const index                 f = mCurrentFrame;
  const index                 count = std::min(mSpectrum.cols(), frame.size());
  const std::complex<double>* row = mSpectrum.data() + f * mSpectrum.cols();
  for (index b = 0; b < count; ++b) frame(b) = row[b];

  if (info)
  {
    info[0] = static_cast<double>(f);
    info[1] = 0.0;
  }
}

} // namespace algorithm
} // namespace kesmo
