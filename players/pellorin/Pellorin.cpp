#include "players/pellorin/Pellorin.hpp"

#include "algorithms/DistanceMatrix.hpp"
#include "algorithms/MedianFilter.hpp"
#include "algorithms/MelBands.hpp"
#include "algorithms/PeakDetection.hpp"
#include "algorithms/STFT.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <utility>
#include <vector>

namespace kesmo {
namespace algorithm {

namespace {

constexpr double  kMelLow = 20;
constexpr double  kMelHigh = 5000;
constexpr index   kOnsetMedianSize = 5;
constexpr double  kOnsetHeight = 0.1;
constexpr index   kPeriodPeaks = 3;
const char* const kTooLong = "Source too long to analyse";

// Frames (of the candidate passes) or lags (of the lag profile) per task:
// each task reads, from every column, one contiguous stretch of this many
// distances at most.
constexpr index kBlock = 256;

constexpr double kDouble = sizeof(double);
constexpr double kComplex = sizeof(std::complex<double>);

double count(index n) { return static_cast<double>(std::max<index>(n, 0)); }

index nextPowerOfTwo(index n)
{
  index p = 1;
  while (p < n) p *= 2;
  return p;
}

// CPUs this thread may run on, at least 1.
index usableCores()
{
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// Runs task(i) for every i < count on helper threads while the calling
// thread waits, indices handed out one at a time so that uneven tasks
// balance. The caller may run at a real-time priority (the server's
// non-real-time thread does), and a thread inherits it: each helper first
// puts itself on the normal policy. Without a thread to be had the calling
// thread runs them all. The first exception is rethrown once every thread
// has stopped; no index is handed out after it.
template <typename Task>
void parallelFor(index count, const Task& task)
{
  std::atomic<index> next{0};
  std::exception_ptr failure;
  std::mutex         failureLock;
  auto               worker = [&] {
    for (index i = next.fetch_add(1); i < count; i = next.fetch_add(1))
    {
      try
      {
        task(i);
      }
      catch (...)
      {
        const std::lock_guard<std::mutex> hold(failureLock);
        if (!failure) failure = std::current_exception();
        next.store(count);
      }
    }
  };
  const auto helper = [&] {
    const sched_param normal{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    worker();
  };
  std::vector<std::thread> helpers;
  for (index t = 0; t < std::min(usableCores(), count); ++t)
  {
    try
    {
      helpers.emplace_back(helper);
    }
    catch (const std::system_error&)
    {
      break;
    }
  }
  if (helpers.empty()) worker();
  for (std::thread& h : helpers) h.join();
  if (failure) std::rethrow_exception(failure);
}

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
  const double frames = count(STFT::numFrames(samples, hopSize));
  const double bins = count(fftSize) / 2 + 1;
  const double bands = count(numBands);
  const double spectrum = kComplex * frames * bins;
  // The STFT: the padded sound, the window and one windowed frame, and the
  // transform's set-up (a real frame and its half spectrum).
  const double stft = spectrum + kDouble * (count(windowSize) + count(samples) + count(hopSize)) +
                      2 * kDouble * count(windowSize) + kDouble * count(fftSize) + kComplex * bins;
  // The mel frames and the bank; then, for the distances, the frames
  // normalised and their logarithms beside the matrix.
  const double mel = spectrum + kDouble * (frames * bands + bands * bins + bins);
  const double distances = spectrum + 3 * kDouble * frames * bands + kDouble * frames * frames;
  // With the distances: the lag profile, the novelty and the onset flags.
  const double afterwards = spectrum + kDouble * frames * frames + (2 * kDouble + sizeof(std::int32_t)) * frames;
  return std::max({stft, mel, distances, afterwards});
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
  const index samples = source.size();
  const index frames = STFT::numFrames(samples, hopSize);
  const index bins = fftSize / 2 + 1;

  // The estimated peak up to the distances is held before anything is
  // allocated; the candidates' share is added once they are counted, before
  // any is built; the model keeps a share of its own size.
  client::MemoryReservation memory =
    client::MemoryReservation::take(analysisBytes(samples, windowSize, hopSize, fftSize, numBands));
  if (!memory || frames > std::numeric_limits<std::int32_t>::max()) return client::Error(kTooLong);

  Parts parts;
  parts.sizes = {windowSize, hopSize, fftSize};
  parts.spectrum = findSpectrum(source, parts.sizes);
  Eigen::MatrixXd distances = findDistances(parts.spectrum, sampleRate, parts.sizes, numBands, metric);

  parts.quantizeStep = findQuantizeStep(distances);
  parts.onsets = findOnsets(distances);
  auto candidates = fit(distances, parts.onsets, parts.quantizeStep, threshold, quantize, [&](index count) {
    return memory.resize(std::max(memory.bytes(), fitBytes(frames, bins, count)));
  });
  if (!candidates) return client::Error(kTooLong);
  distances = Eigen::MatrixXd();
  parts.candidates = std::move(*candidates);
  memory.resize(modelBytes(frames, bins, parts.candidates.size()));
  *this = Pellorin(std::move(parts), std::move(memory));

  const double values[4] = {mPlayback.loopStart, mPlayback.loopEnd, static_cast<double>(mQuantizeStep),
                            static_cast<double>(numCandidates())};
  for (index i = 0, n = std::min<index>(4, info.size()); i < n; ++i) info(i) = values[i];
  return client::OK();
}

KesmoTensor<std::complex<double>, 2> Pellorin::findSpectrum(KesmoTensorView<const double, 1> source,
                                                            const AnalysisSizes&             sizes)
{
  STFT                                 stft(sizes.window, sizes.fft, sizes.hop, 0);
  KesmoTensor<std::complex<double>, 2> spectrum(STFT::numFrames(source.size(), sizes.hop), stft.numBins());
  stft.process(source, spectrum);
  return spectrum;
}

Eigen::MatrixXd Pellorin::findDistances(const KesmoTensor<std::complex<double>, 2>& spectrum, index sampleRate,
                                        const AnalysisSizes& sizes, index numBands, index metric)
{
  numBands = std::max<index>(numBands, 1);
  const index frames = spectrum.rows();
  const index bins = spectrum.cols();
  // Mel bands of the magnitudes, one frame at a time.
  KesmoTensor<double, 2> melFrames(frames, numBands);
  {
    MelBands mel;
    mel.init(kMelLow, kMelHigh, numBands, bins, static_cast<double>(sampleRate), sizes.window);
    KesmoTensor<double, 1> magnitudes(bins);
    for (index f = 0; f < frames; ++f)
    {
      for (index k = 0; k < bins; ++k) magnitudes(k) = std::abs(spectrum(f, k));
      mel.processFrame(magnitudes, melFrames.row(f), true, false, false);
    }
  }
  // Row-major mel frames seen as a column-major matrix with swapped strides.
  using Rows = Eigen::Map<const Eigen::MatrixXd, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;
  const Rows rows(melFrames.data(), frames, numBands, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(1, numBands));
  auto       computed = DistanceMatrix(rows, metric);
  Eigen::MatrixXd distances =
    computed ? std::move(*computed)
             : Eigen::MatrixXd::Constant(frames, frames, std::numeric_limits<double>::quiet_NaN());
  distances.diagonal().setZero();
  return distances;
}

index Pellorin::findQuantizeStep(const Eigen::MatrixXd& distances)
{
  const index frames = framesOf(distances);
  if (frames < 1) return 0;

  // Lag profile L[k] = mean over i of 1 - D(i, i + k), each lag's terms
  // added in the order of i. A task owns a block of lags and walks the
  // columns in order: column j holds the pairs (j - k, j) of its lags
  // contiguously, and i = j - k rises with j.
  Eigen::ArrayXd profile = Eigen::ArrayXd::Zero(frames);
  parallelFor((frames + kBlock - 1) / kBlock, [&](index block) {
    const index first = block * kBlock;
    const index last = std::min(frames, first + kBlock);
    double*     sums = profile.data();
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

  MedianFilter median;
  median.init(kOnsetMedianSize);
  Eigen::ArrayXd novelty(frames - 1);
  for (index i = 0; i + 1 < frames; ++i)
  {
    const double x = distances(i, i + 1);
    novelty(i) = x - median.processSample(x);
  }
  // Position p is the novelty between frames p and p + 1 and flags frame p.
  for (const auto& peak : PeakDetection().process(novelty, 0, kOnsetHeight, false, false))
    onsets(static_cast<index>(peak.first)) = 1;
  return onsets;
}

std::optional<LoopCandidates> Pellorin::fit(const Eigen::MatrixXd&              distances,
                                            const KesmoTensor<std::int32_t, 1>& onsets, index quantizeStep,
                                            double threshold, bool quantize,
                                            const std::function<bool(index count)>& admit)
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
  const index        blocks = (frames + kBlock - 1) / kBlock;
  parallelFor(blocks, [&](index block) {
    const index first = block * kBlock;
    forEachPairOfRows(distances, first, std::min(frames, first + kBlock), step,
                      [&](index i, index, double distance) {
                        if (isCandidate(i, distance)) ++firstOfRow[static_cast<std::size_t>(i)];
                      });
  });
  index total = 0;
  for (index& row : firstOfRow) total += std::exchange(row, total);
  if (admit && !admit(total)) return std::nullopt;

  LoopCandidates::Builder candidates(total, frames);
  parallelFor(blocks, [&](index block) {
    const index first = block * kBlock;
    forEachPairOfRows(distances, first, std::min(frames, first + kBlock), step,
                      [&](index i, index j, double distance) {
                        if (isCandidate(i, distance))
                          candidates.set(firstOfRow[static_cast<std::size_t>(i)]++, i, j);
                      });
  });
  return std::move(candidates).finish();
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
