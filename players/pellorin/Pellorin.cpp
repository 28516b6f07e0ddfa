#include "players/pellorin/Pellorin.hpp"

#include "algorithms/DistanceFuncs.hpp"
#include "algorithms/EstimateTerms.hpp"
#include "algorithms/FrameAnalysis.hpp"
#include "algorithms/HelperThreads.hpp"
#include "algorithms/MedianFilter.hpp"
#include "algorithms/PeakDetection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <utility>
#include <vector>

namespace kesmo {
namespace algorithm {

namespace {

constexpr index  kOnsetMedianSize = 5;
constexpr double kOnsetHeight = 0.1;
constexpr index  kPeriodPeaks = 3;

// Frames (of the candidate passes) or lags (of the lag profile) per task:
// each task reads, from every column, one contiguous stretch of this many
// distances at most.
constexpr index kBlock = 256;

using estimate::count;
using estimate::kComplex;
using estimate::kDouble;

// N x fraction rounded half to even (lrint in the default rounding mode).
// The fraction is clamped to [0, 1] first, NaN taking `fallback`, so the
// frame lies in [0, N] and lrint never meets a value it cannot represent.
index snapToFrame(double fraction, index frames, double fallback)
{
  if (std::isnan(fraction)) fraction = fallback;
  fraction = std::clamp(fraction, 0.0, 1.0);
  return static_cast<index>(std::lrint(static_cast<double>(frames) * fraction));
}

// The loop start as a frame: truncated toward zero; a value that is not a
// frame of the sound (never one of a candidate) gives the nearest one.
std::int32_t loopStartFrame(double start, index frames)
{
  if (!(start >= 0)) return 0;
  if (start >= static_cast<double>(frames - 1)) return static_cast<std::int32_t>(frames - 1);
  return static_cast<std::int32_t>(start);
}

// The distances under a metric outside the table: no pair has one, and
// every frame is at 0 from itself.
FrameDistances unmeasuredDistances(index frames)
{
  FrameDistances distances = FrameDistances::Constant(frames, frames, std::numeric_limits<double>::quiet_NaN());
  distances.diagonal().setZero();
  return distances;
}

index framesOf(const Eigen::MatrixXd& distances) { return std::min(distances.rows(), distances.cols()); }

// Calls visit(i, j, distance(i, j)) for every tested pair i < j of the rows
// [first, last), j - i a multiple of step, in the order of j and then i.
// Column j holds the pairs (i, j) with i < j contiguously.
template <typename Visit>
void forEachPairOfRows(const Eigen::MatrixXd& distances, index first, index last, index step, const Visit& visit)
{
  const index frames = framesOf(distances);
  for (index j = first + 1; j < frames; ++j)
  {
    const double* column = distances.data() + j * distances.rows();
    const index   end = std::min(last, j);
    for (index i = first + (j - first) % step; i < end; i += step) visit(i, j, column[i]);
  }
}

} // namespace

Pellorin::Pellorin(Parts parts, client::MemoryReservation memory)
  : Pellorin(std::move(parts), Playback{}, std::move(memory))
{
  mPlayback.loopEnd = static_cast<double>(mSpectrum.rows());
}

Pellorin::Pellorin(Parts parts, const Playback& playback, client::MemoryReservation memory)
  : mSizes(parts.sizes), mSpectrum(std::move(parts.spectrum)), mOnsets(std::move(parts.onsets)),
    mCandidates(std::move(parts.candidates)), mQuantizeStep(parts.quantizeStep), mPlayback(playback),
    mReady(mSpectrum.rows() >= 1), mMemory(std::move(memory))
{}

// A copy shares the candidates, but it is counted whole: the budget never
// holds less than what is live.
Pellorin::Pellorin(const Pellorin& other)
  : mSizes(other.mSizes), mSpectrum(other.mSpectrum), mOnsets(other.mOnsets), mCandidates(other.mCandidates),
    mQuantizeStep(other.mQuantizeStep), mPlayback(other.mPlayback), mReady(other.mReady),
    mMemory(client::MemoryReservation::take(other.mMemory.bytes()))
{
  if (!mMemory) throw std::bad_alloc();
}

Pellorin& Pellorin::operator=(const Pellorin& other)
{
  if (this != &other) *this = Pellorin(other);
  return *this;
}

double Pellorin::analysisBytes(index samples, index windowSize, index hopSize, index fftSize, index numBands)
{
  const AnalysisSizes sizes{windowSize, hopSize, fftSize};
  const index         frames = sizes.numFrames(samples);
  const index         bins = sizes.numBins();
  const index         helpers = helperCount();
  const double        spectrum = kComplex * count(frames) * count(bins);
  const double        distances = kDouble * count(frames) * count(frames);
  // Each stage's peak beside what it starts from and what stays: the STFT;
  // the mel frames and the distances beside the spectrum; then the lag
  // profile, the novelty and the onset flags beside the distances.
  return std::max({spectrumFramesBytes(samples, sizes, helpers),
                   spectrum + frameDistancesOfSpectrumBytes(frames, bins, numBands, helpers),
                   spectrum + distances + kDouble * count(frames) + onsetNoveltyBytes(frames) +
                     sizeof(std::int32_t) * count(frames)});
}

double Pellorin::fitBytes(index frames, index bins, index count)
{
  const double n = algorithm::count(frames);
  return kComplex * n * algorithm::count(bins) + kDouble * n * n + (sizeof(std::int32_t) + sizeof(index)) * n +
         LoopCandidates::bytes(count, frames);
}

double Pellorin::modelBytes(index frames, index bins, index count)
{
  const double n = algorithm::count(frames);
  return sizeof(Pellorin) + kComplex * n * algorithm::count(bins) + sizeof(std::int32_t) * n +
         LoopCandidates::bytes(count, frames);
}

client::Result Pellorin::init(KesmoTensorView<const double, 1> source, index sampleRate, index windowSize,
                              index fftSize, index hopSize, index numBands, index metric, double threshold,
                              bool quantize, KesmoTensorView<double, 1> info)
{
  *this = Pellorin();
  windowSize = std::max<index>(windowSize, 1);
  if (hopSize < 1) hopSize = std::max<index>(windowSize / 2, 1);
  if (fftSize < windowSize) fftSize = nextPowerOfTwo(windowSize);
  numBands = std::max<index>(numBands, 1);
  const AnalysisSizes sizes{windowSize, hopSize, fftSize};
  const index         samples = source.size();
  const index         frames = sizes.numFrames(samples);
  const index         bins = sizes.numBins();

  // The estimated peak up to the distances is held before anything is
  // allocated; the candidates' share is added once they are counted, before
  // any is built; the model keeps a share of its own size.
  client::MemoryReservation memory =
    client::MemoryReservation::take(analysisBytes(samples, windowSize, hopSize, fftSize, numBands));
  if (!memory || frames > std::numeric_limits<std::int32_t>::max()) return client::Error(client::kSourceTooLong);

  // The parallel stages run on a set of helpers of the analysis' own (the
  // host already runs the whole analysis at the normal priority).
  std::optional<Parts> analysed = [&]() -> std::optional<Parts> {
    HelperThreads helpers;
    Parts         parts;
    parts.sizes = sizes;
    parts.spectrum = spectrumFrames(source, sizes, &helpers);
    const FrameDistances distances =
      DistanceFuncs::find(metric)
        ? frameDistancesOfSpectrum(parts.spectrum, numBands, static_cast<double>(sampleRate), sizes, metric,
                                   &helpers)
        : unmeasuredDistances(frames);
    parts.quantizeStep = findQuantizeStep(distances, &helpers);
    parts.onsets = findOnsets(distances);
    auto candidates = fit(
      distances, parts.onsets, parts.quantizeStep, threshold, quantize,
      [&](index count) { return memory.resize(std::max(memory.bytes(), fitBytes(frames, bins, count))); },
      &helpers);
    if (!candidates) return std::nullopt;
    parts.candidates = std::move(*candidates);
    return parts;
  }();
  if (!analysed) return client::Error(client::kSourceTooLong);
  memory.resize(modelBytes(frames, bins, analysed->candidates.size()));
  *this = Pellorin(std::move(*analysed), std::move(memory));

  const double values[4] = {mPlayback.loopStart, mPlayback.loopEnd, static_cast<double>(mQuantizeStep),
                            static_cast<double>(numCandidates())};
  for (index i = 0, n = std::min<index>(4, info.size()); i < n; ++i) info(i) = values[i];
  return client::OK();
}

index Pellorin::findQuantizeStep(const Eigen::MatrixXd& distances, HelperThreads* helpers)
{
  const index frames = framesOf(distances);
  if (frames < 1) return 0;

  // Lag profile L[k] = mean over i of 1 - D(i, i + k), each lag's terms
  // added in the order of i. A task owns a block of lags and walks the
  // columns in order: column j holds the pairs (j - k, j) of its lags
  // contiguously, and i = j - k rises with j.
  Eigen::ArrayXd profile = Eigen::ArrayXd::Zero(frames);
  forEachBlock(helpers, frames, kBlock, [&](index first, index last) {
    double* sums = profile.data();
    for (index j = first; j < frames; ++j)
    {
      const double* column = distances.data() + j * distances.rows();
      for (index k = first, end = std::min(last, j + 1); k < end; ++k) sums[k] += 1.0 - column[j - k];
    }
  });
  for (index k = 0; k < frames; ++k) profile(k) /= static_cast<double>(frames - k);

  // Positions count from lag 1, so a peak at lag k gives the step k - 1.
  const index stretch = frames / 2;
  const auto  peaks = PeakDetection().process(profile.segment(1, stretch), kPeriodPeaks, 0.0, false, true);
  if (peaks.empty()) return 0;
  double smallest = peaks.front().first;
  for (const auto& peak : peaks) smallest = std::min(smallest, peak.first);
  return static_cast<index>(smallest);
}

KesmoTensor<std::int32_t, 1> Pellorin::findOnsets(const Eigen::MatrixXd& distances)
{
  const index                  frames = std::max<index>(framesOf(distances), 0);
  KesmoTensor<std::int32_t, 1> onsets(frames);
  if (frames < 2) return onsets;

  // The novelty of each frame against the next, less its running median.
  Eigen::ArrayXd novelty = onsetNovelty(distances);
  MedianFilter   median;
  median.init(kOnsetMedianSize);
  for (index i = 0; i < novelty.size(); ++i) novelty(i) -= median.processSample(novelty(i));
  // Position p is the novelty between frames p and p + 1 and flags frame p.
  for (const auto& peak : PeakDetection().process(novelty, 0, kOnsetHeight, false, false))
    onsets(static_cast<index>(peak.first)) = 1;
  return onsets;
}

std::optional<LoopCandidates> Pellorin::fit(const Eigen::MatrixXd&              distances,
                                            const KesmoTensor<std::int32_t, 1>& onsets, index quantizeStep,
                                            double threshold, bool quantize,
                                            const std::function<bool(index count)>& admit, HelperThreads* helpers)
{
  const index step = quantize && quantizeStep >= 1 ? quantizeStep : 1;
  const index frames = std::max<index>(framesOf(distances), 0);
  const auto  isCandidate = [&](index i, double distance) {
    // A distance that is not a number is not below the threshold.
    return threshold > distance || (quantize && i < onsets.size() && onsets(i) > 0);
  };

  // Counted per start frame, then turned into the position of the frame's
  // first candidate: the candidates come out in the order of i, then j,
  // whichever threads find them.
  std::vector<index> firstOfRow(static_cast<std::size_t>(frames), 0);
  forEachBlock(helpers, frames, kBlock, [&](index first, index last) {
    forEachPairOfRows(distances, first, last, step, [&](index i, index, double distance) {
      if (isCandidate(i, distance)) ++firstOfRow[static_cast<std::size_t>(i)];
    });
  });
  index total = 0;
  for (index& row : firstOfRow) total += std::exchange(row, total);
  if (admit && !admit(total)) return std::nullopt;

  LoopCandidates::Builder candidates(total, frames);
  forEachBlock(helpers, frames, kBlock, [&](index first, index last) {
    forEachPairOfRows(distances, first, last, step, [&](index i, index j, double distance) {
      if (isCandidate(i, distance)) candidates.set(firstOfRow[static_cast<std::size_t>(i)]++, i, j);
    });
  });
  return std::move(candidates).finish(helpers);
}

void Pellorin::step(double start, double end, KesmoTensorView<std::complex<double>, 1> frame, double* info)
{
  const index frames = mSpectrum.rows();
  if (frames < 1) return;

  const index s = snapToFrame(start, frames, 0.0);
  const index e = snapToFrame(end, frames, 1.0);
  if (s != mPlayback.lastStart || e != mPlayback.lastEnd)
  {
    mPlayback.lastStart = s;
    mPlayback.lastEnd = e;
    // The single nearest candidate, as kNearest with k 1 and radius 0 gives
    // it (ties: the one the search meets first), found without allocating.
    const index nearest = mCandidates.nearest(static_cast<double>(s), static_cast<double>(e));
    if (nearest >= 0)
    {
      const LoopCandidates::Loop loop = mCandidates[nearest];
      mPlayback.loopStart = static_cast<double>(loop.start);
      mPlayback.loopEnd = static_cast<double>(loop.end);
    }
  }

  // The position stays a frame of the sound whatever was stored in it.
  const index current = mPlayback.currentFrame >= 0 && mPlayback.currentFrame < frames ? mPlayback.currentFrame : 0;
  for (index k = 0, bins = std::min(mSpectrum.cols(), frame.size()); k < bins; ++k)
    frame(k) = mSpectrum(current, k);

  const auto next = static_cast<std::int32_t>((current + 1) % frames);
  mPlayback.currentFrame = next;
  if (static_cast<double>(next) >= mPlayback.loopEnd)
    mPlayback.currentFrame = loopStartFrame(mPlayback.loopStart, frames);

  if (info)
  {
    info[0] = mPlayback.loopStart;
    info[1] = mPlayback.loopEnd;
    info[2] = static_cast<double>(mQuantizeStep);
    info[3] = static_cast<double>(numCandidates());
  }
}

} // namespace algorithm
} // namespace kesmo
