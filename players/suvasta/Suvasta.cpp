#include "players/suvasta/Suvasta.hpp"

#include "algorithms/DistanceFuncs.hpp"
#include "framework/MemoryBudget.hpp"

#include <algorithm>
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
  // The stages at their peaks: the analysis up to the distances; the model.
  return std::max(frontEndBytes(samples, sizes, numBands), modelBytes(sizes.numFrames(samples), sizes.numBins()));
}

void Suvasta::init(KesmoTensorView<const double, 1> source, index sampleRate, index windowSize, index fftSize,
                   index hopSize, index numBands, index metric)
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

  AnalysisHelpers helpers(n);
  assemble(analyseFrames(source, sampleRate, sizes, numBands, metric, helpers.get()),
           TransitionMemory::kDefaultCapacity, helpers.get());
  keepMemory(std::move(memory), modelBytes(n, sizes.numBins()));
}

void Suvasta::assemble(Parts parts, index forgetCapacity, HelperThreads* helpers)
{
  mInitialised = false;
  if (!takeParts(parts, forgetCapacity)) return;
  mGraph.init(mDistances.data(), mNumFrames, helpers);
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

  const index c = mCurrentFrame;
  if (startHop(threshold, start))
    mFramesSinceJump = 0; // a start jump (see startHop) starts the count again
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

  const index f = mCurrentFrame;
  copyStoredFrame(f, frame);

  if (info)
  {
    info[0] = static_cast<double>(f);
    info[1] = 0.0;
  }
}

} // namespace algorithm
} // namespace kesmo
