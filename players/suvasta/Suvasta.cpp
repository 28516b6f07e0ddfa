#include "players/suvasta/Suvasta.hpp"

#include "algorithms/DistanceFuncs.hpp"
#include "algorithms/FrameAnalysis.hpp"
#include "algorithms/HelperThreads.hpp"
#include "framework/MemoryBudget.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>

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
  // The stages at their peaks, each on top of the spectrum, which lives
  // throughout: the transform; the mel bands; the distances (with the mel
  // frames they read); the model.
  const index  frames = sizes.numFrames(samples);
  const index  bins = sizes.numBins();
  const double n = static_cast<double>(frames);
  const double spectrum = 16.0 * n * static_cast<double>(bins);
  const double transform = spectrumFramesBytes(samples, sizes, helperCount());
  const double distances = spectrum + frameDistancesOfSpectrumBytes(frames, bins, numBands, helperCount());
  const double model = modelBytes(frames, bins);
  return std::max({transform, distances, model});
}

namespace {

constexpr index kHelpedFrames = 256; // analyses of fewer frames run without helper threads

} // namespace

void Suvasta::init(KesmoTensorView<const double, 1> source, index sampleRate, index windowSize, index fftSize,
                   index hopSize, index numBands, index metric, double threshold)
{
  mInitialised = false;
  const AnalysisSizes sizes{windowSize, hopSize, fftSize};
  const index         n = sizes.numFrames(source.size());
  // Nothing to compare: no frames (a hop below 1, which the caller
  // resolves), no band, no bin to spread over bands, or no such metric.
  if (n < 1 || numBands < 1 || sizes.numBins() < 2 || !DistanceFuncs::find(metric)) return;

  // Checked before anything is built.
  client::MemoryReservation memory = client::MemoryReservation::take(analysisBytes(source.size(), sizes, numBands));
  if (!memory) throw std::bad_alloc();

  // The parallel stages on a set of helpers of the analysis' own (the host
  // runs the whole analysis at the normal priority).
  std::optional<HelperThreads> helpers;
  if (n >= kHelpedFrames) helpers.emplace();
  HelperThreads* const help = helpers ? &*helpers : nullptr;

  Parts parts;
  parts.sizes = sizes;
  parts.threshold = threshold;
  parts.spectrum = spectrumFrames(source, sizes, help);
  parts.distances =
    frameDistancesOfSpectrum(parts.spectrum, numBands, static_cast<double>(sampleRate), sizes, metric, help);
  assemble(std::move(parts), TransitionMemory::kDefaultCapacity, help);
  memory.resize(modelBytes(n, sizes.numBins())); // gives back what the analysis no longer needs
  mMemory = client::ModelMemory(std::move(memory));
}

void Suvasta::assemble(Parts parts, index forgetCapacity, HelperThreads* helpers)
{
  mInitialised = false;
  const index n = parts.spectrum.rows();
  if (parts.distances.rows() != n || parts.distances.cols() != n) return;
  mSizes = parts.sizes;
  mNumBins = parts.sizes.numBins();
  mNumFrames = n;
  mThreshold = parts.threshold;
  mSpectrum = std::move(parts.spectrum);
  mDistances = std::move(parts.distances);
  mDistances.diagonal().setZero();
  mForgetCounts.init(n, forgetCapacity);
  mGraph.init(mDistances.data(), n, helpers);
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
