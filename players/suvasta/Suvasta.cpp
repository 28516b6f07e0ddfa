#include "players/suvasta/Suvasta.hpp"

#include "algorithms/STFT.hpp"
#include "framework/MemoryBudget.hpp"

#include <algorithm>
#include <cmath>
#include <new>

namespace kesmo {
namespace algorithm {

void Suvasta::init(KesmoTensorView<const double, 1> source, index sampleRate, index windowSize, index fftSize,
                   index hopSize, index numBands, index metric, double threshold)
{
  mThreshold = threshold;
  mWindowSize = windowSize;
  mHopSize = hopSize;
  mFFTSize = fftSize;
  mNumBins = fftSize / 2 + 1;

  const index n = STFT::numFrames(source.size(), hopSize);
  mNumFrames = n;
  if (n < 1) return; // only with a hop below 1, which the caller resolves

  // Checked before anything is built. The peak of the analysis: spectrum,
  // magnitudes, mel frames and filters, the transform's buffers, and two
  // N x N matrices (the distances while they are re-laid out row by row,
  // then the distances and the forget expiries).
  const double frames = static_cast<double>(n);
  const double bins = static_cast<double>(mNumBins);
  const double bands = static_cast<double>(std::max<index>(numBands, 0));
  const double signal = static_cast<double>(windowSize) + static_cast<double>(source.size()) +
                        static_cast<double>(hopSize) + 4.0 * static_cast<double>(fftSize);
  const double bytes =
      16.0 * frames * frames + 24.0 * frames * bins + 8.0 * bands * (frames + bins) + 8.0 * signal;
  client::requireMemory(bytes);

  STFT stft(windowSize, fftSize, hopSize, 0);
  mSpectrum.resize(n, mNumBins);
  stft.process(source, mSpectrum.view());

  {
    KesmoTensor<double, 2> magnitudes(n, mNumBins);
    const std::complex<double>* in = mSpectrum.data();
    double*                     out = magnitudes.data();
    for (index i = 0; i < magnitudes.size(); ++i) out[i] = std::abs(in[i]);

    auto distances =
        mUtils.computeDM(magnitudes.view(), numBands, static_cast<double>(sampleRate), windowSize, fftSize, metric);
    if (!distances || distances->rows() != n || distances->cols() != n) return; // nothing to compare
    magnitudes = KesmoTensor<double, 2>();
    mDistances = *distances; // row by row, so a row of transitions is one scan
  }

  preparePlayback();
}

void Suvasta::preparePlayback()
{
  const index n = mNumFrames;
  mDistances.diagonal().setZero();
  mForgetCounts.init(n);
  mGraph.init(mDistances);
  // Reserved here so that a decision never allocates; copies keep the size.
  mCandidates.assign(static_cast<std::size_t>(std::max<index>(n, 0)), 0);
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

  // A new threshold reshapes the graph from this hop on. The edges are
  // evaluated against mThreshold where they are needed, so there is nothing
  // to rebuild. (The comparison is also true when either value is NaN.)
  if (threshold != mThreshold) mThreshold = threshold;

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
    const double*       distances = mDistances.data() + c * n;
    index*              candidates = mCandidates.data();
    index               m = 0;
    const auto          scan = [&](index from, index to) {
      for (index j = from; j < to; ++j)
        if (ThresholdGraph::joins(mThreshold, distances[j]) && !mForgetCounts.blocked(c, j)) candidates[m++] = j;
    };
    if (minDist < 0)
      scan(0, n); // every frame is far enough, c included
    else
    {
      scan(0, minDist >= c ? 0 : c - minDist);           // j < c - minDist
      scan(minDist >= n - c ? n : c + minDist + 1, n);   // j > c + minDist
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
