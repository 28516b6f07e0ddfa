#include "players/pellorin/Pellorin.hpp"

#include "algorithms/DistanceMatrix.hpp"
#include "algorithms/MelBands.hpp"
#include "algorithms/STFT.hpp"
#include "framework/MemoryBudget.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kesmo {
namespace algorithm {

namespace {

constexpr double kMelLow = 20;
constexpr double kMelHigh = 5000;
constexpr index kOnsetMedianSize = 5;
constexpr double kOnsetHeight = 0.1;
constexpr index kPeriodPeaks = 3;

// Bytes of a heap block of n bytes with the allocator's header and rounding.
double heapBlock(double n) { return std::max(32.0, std::ceil((n + 8) / 16) * 16); }

double bytes(index count, std::size_t size) { return static_cast<double>(count) * static_cast<double>(size); }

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

} // namespace

double Pellorin::analysisBytes(index samples, index windowSize, index hopSize, index fftSize, index numBands)
{
  const index frames = STFT::numFrames(samples, hopSize);
  const index bins = std::max<index>(fftSize, 0) / 2 + 1;
  const double n = static_cast<double>(frames);
  const double padded = static_cast<double>(windowSize) + static_cast<double>(samples) + static_cast<double>(hopSize);
  return padded * sizeof(double)                                            // the STFT's padded signal
         + n * static_cast<double>(bins) * sizeof(std::complex<double>)        // the spectrum
         + static_cast<double>(numBands) * static_cast<double>(bins) * sizeof(double)  // the mel filters
         + 3 * n * static_cast<double>(numBands) * sizeof(double)  // mel frames, and their normalised form and logs
         + n * n * sizeof(double)                                 // the distances
         + n * (sizeof(double) + sizeof(std::int32_t));            // lag profile, onset flags
}

double Pellorin::candidateBytes(index count)
{
  // At the peak of fit, for each candidate: its point and its id in the
  // point set's arrays (reserved at their final size now; the estimate still
  // allows for three times that, as when they grew by doubling, so that the
  // same analyses are refused as before); its hash
  // entry (a block with the id, the row, the link and the cached hash) and
  // bucket slots; its tree node (one shared block, control and node, plus
  // the node's copy of the point) and its slot in the tree's index vector.
  const double point = 2 * sizeof(double);
  const double perCandidate = 3 * point + 3 * sizeof(std::string)
                              + heapBlock(sizeof(void*) + sizeof(std::string) + sizeof(index) + sizeof(std::size_t))
                              + 3 * sizeof(void*) + heapBlock(2 * sizeof(void*) + sizeof(KDTree::Node))
                              + heapBlock(point) + sizeof(index);
  return static_cast<double>(count) * perCandidate;
}

void Pellorin::init(KesmoTensorView<const double, 1> source, index sampleRate, index windowSize, index fftSize,
                    index hopSize, index numBands, index metric, double threshold, bool quantize,
                    KesmoTensorView<double, 1> info)
{
  mInitialised = false;
  windowSize = std::max<index>(windowSize, 1);
  if (hopSize < 1) hopSize = std::max<index>(windowSize / 2, 1);
  if (fftSize < windowSize) fftSize = nextPowerOfTwo(windowSize);
  numBands = std::max<index>(numBands, 1);

  mWindowSize = windowSize;
  mHopSize = hopSize;
  mFFTSize = fftSize;
  mQuantizeStep = 0;
  const index bins = fftSize / 2 + 1;
  const index samples = source.size();
  client::requireMemory(analysisBytes(samples, windowSize, hopSize, fftSize, numBands));

  // Spectrum.
  STFT stft(windowSize, fftSize, hopSize, 0);
  const index frames = STFT::numFrames(samples, hopSize);
  mNumFrames = frames;
  mSpectrum = KesmoTensor<std::complex<double>, 2>(frames, bins);
  stft.process(source, mSpectrum);

  // Mel bands of the magnitudes, one frame at a time.
  MelBands mel;
  mel.init(kMelLow, kMelHigh, numBands, bins, static_cast<double>(sampleRate), windowSize);
  KesmoTensor<double, 2> melFrames(frames, numBands);
  KesmoTensor<double, 1> magnitudes(bins);
  for (index f = 0; f < frames; ++f)
  {
    for (index k = 0; k < bins; ++k) magnitudes(k) = std::abs(mSpectrum(f, k));
    mel.processFrame(magnitudes, melFrames.row(f), true, false, false);
  }

  // Distances between the mel frames (row-major, seen as a column-major
  // matrix with swapped strides).
  using Rows = Eigen::Map<const Eigen::MatrixXd, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;
  const Rows rows(melFrames.data(), frames, numBands, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(1, numBands));
  auto distances = DistanceMatrix(rows, metric);
  if (distances)
    mDistances = std::move(*distances);
  else
    mDistances = Eigen::MatrixXd::Constant(frames, frames, std::numeric_limits<double>::quiet_NaN());
  mDistances.diagonal().setZero();
  melFrames = KesmoTensor<double, 2>();

  findQuantizeStep();
  findOnsets();

  mLoopPoints = KesmoTensor<double, 1>(2);
  mLoopPoints(0) = 0;
  mLoopPoints(1) = static_cast<double>(frames);
  mCurrentFrame = 0;
  mLastStart = kNoFrame;
  mLastEnd = kNoFrame;
  fit(threshold, quantize);

  const double values[4] = {mLoopPoints(0), mLoopPoints(1), static_cast<double>(mQuantizeStep),
                            static_cast<double>(mNumCandidates)};
  for (index i = 0, n = std::min<index>(4, info.size()); i < n; ++i) info(i) = values[i];
  mInitialised = true;
}

void Pellorin::findQuantizeStep()
{
  const index frames = std::min({mNumFrames, mDistances.rows(), mDistances.cols()});
  mQuantizeStep = 0;
  if (frames < 1) return;

  // Lag profile L[k] = mean over i of 1 - D(i, i + k). Column j holds the
  // pairs (i, j) for i <= j, lag j - i, so walking the columns in order
  // reads the matrix contiguously and still adds each lag's terms in the
  // order of i.
  Eigen::ArrayXd profile = Eigen::ArrayXd::Zero(frames);
  for (index j = 0; j < frames; ++j)
  {
    const double* column = mDistances.data() + j * mDistances.rows();
    for (index i = 0; i <= j; ++i) profile(j - i) += 1.0 - column[i];
  }
  for (index k = 0; k < frames; ++k) profile(k) /= static_cast<double>(frames - k);

  // Positions count from lag 1, so a peak at lag k gives the step k - 1.
  const index stretch = frames / 2;
  const auto peaks = mPeakDetection.process(profile.segment(1, stretch), kPeriodPeaks, 0.0, false, true);
  if (peaks.empty()) return;
  double smallest = peaks.front().first;
  for (const auto& peak : peaks) smallest = std::min(smallest, peak.first);
  mQuantizeStep = static_cast<index>(smallest);
}

void Pellorin::findOnsets()
{
  const index frames = std::max<index>(std::min({mNumFrames, mDistances.rows(), mDistances.cols()}), 0);
  mOnsets = KesmoTensor<std::int32_t, 1>(frames);
  if (frames < 2) return;

  mMedianFilter.init(kOnsetMedianSize);
  Eigen::ArrayXd novelty(frames - 1);
  for (index i = 0; i + 1 < frames; ++i)
  {
    const double x = mDistances(i, i + 1);
    novelty(i) = x - mMedianFilter.processSample(x);
  }
  // Position p is the novelty between frames p and p + 1 and flags frame p.
  for (const auto& peak : mPeakDetection.process(novelty, 0, kOnsetHeight, false, false))
    mOnsets(static_cast<index>(peak.first)) = 1;
}

void Pellorin::fit(double threshold, bool quantize)
{
  const index step = quantize && mQuantizeStep >= 1 ? mQuantizeStep : 1;
  const index frames = std::max<index>(std::min({mNumFrames, mDistances.rows(), mDistances.cols()}), 0);
  const auto isCandidate = [&](index i, index j) {
    // A distance that is not a number is not below the threshold.
    return threshold > mDistances(i, j) || (quantize && i < mOnsets.size() && mOnsets(i) > 0);
  };

  index count = 0;
  for (index i = 0; i < frames; ++i)
    for (index j = i + step; j < frames; j += step)
      if (isCandidate(i, j)) ++count;
  const double modelBytes = bytes(mSpectrum.size(), sizeof(std::complex<double>))
                            + bytes(mDistances.size(), sizeof(double)) + bytes(mOnsets.size(), sizeof(std::int32_t));
  client::requireMemory(modelBytes + candidateBytes(count));

  KesmoDataSet candidates(2);
  candidates.reserve(count);
  double point[2];
  const KesmoTensorView<const double, 1> pointView(point, 0, 2);
  // The ids are written into one reused string (short enough to need no
  // allocation of its own).
  char digits[24];
  std::string id;
  index counter = 0;
  for (index i = 0; i < frames; ++i)
    for (index j = i + step; j < frames; j += step)
      if (isCandidate(i, j))
      {
        point[0] = static_cast<double>(i);
        point[1] = static_cast<double>(j);
        id.assign(digits, std::to_chars(digits, digits + sizeof digits, counter++).ptr);
        candidates.add(id, pointView);
      }
  KDTree tree(candidates);

  mCandidates = std::move(candidates);
  mTree = std::move(tree);
  mNumCandidates = mTree.size();
}

void Pellorin::step(double start, double end, KesmoTensorView<std::complex<double>, 1> frame, double* info)
{
  const index frames = mSpectrum.rows();
  if (frames < 1 || mLoopPoints.size() < 2) return;

  const index s = snapToFrame(start, frames, 0.0);
  const index e = snapToFrame(end, frames, 1.0);
  if (s != mLastStart || e != mLastEnd)
  {
    mLastStart = s;
    mLastEnd = e;
    // The single nearest candidate, as kNearest with k 1 and radius 0 gives
    // it (ties: the one the search meets first), found without allocating.
    const KDTree::Nearest nearest = mTree.nearest(static_cast<double>(s), static_cast<double>(e));
    if (nearest.node)
    {
      // A lookup by an existing string allocates nothing.
      const index row = mCandidates.getIndex(nearest.node->id);
      if (row >= 0 && mCandidates.dims() >= 2)
      {
        const auto& points = mCandidates.getData();
        mLoopPoints(0) = points(row, 0);
        mLoopPoints(1) = points(row, 1);
      }
    }
  }

  // The position stays a frame of the sound whatever was stored in it.
  const index current = mCurrentFrame >= 0 && mCurrentFrame < frames ? mCurrentFrame : 0;
  for (index k = 0, bins = std::min(mSpectrum.cols(), frame.size()); k < bins; ++k) frame(k) = mSpectrum(current, k);

  const auto next = static_cast<std::int32_t>((current + 1) % frames);
  mCurrentFrame = next;
  if (static_cast<double>(next) >= mLoopPoints(1)) mCurrentFrame = loopStartFrame(mLoopPoints(0), frames);

  if (info)
  {
    info[0] = mLoopPoints(0);
    info[1] = mLoopPoints(1);
    info[2] = static_cast<double>(mQuantizeStep);
    info[3] = static_cast<double>(mNumCandidates);
  }
}

} // namespace algorithm
} // namespace kesmo
