#include "algorithms/FrameAnalysis.hpp"

#include "algorithms/DistanceFuncs.hpp"
#include "algorithms/EstimateTerms.hpp"
#include "algorithms/DistanceMatrix.hpp"
#include "algorithms/HelperThreads.hpp"
#include "algorithms/MelBands.hpp"
#include "algorithms/STFT.hpp"

#include <algorithm>
#include <cmath>

namespace kesmo {
namespace algorithm {

namespace {

constexpr double kMelLow = 20.0;
constexpr double kMelHigh = 5000.0;

// Frames of one task on the helpers: the spectrum's makes its own transform
// and frame, the mel bands' its own magnitudes (the bank is shared).
constexpr index kSpectrumBlock = 64;
constexpr index kMelBlock = 128;

using estimate::count;
using estimate::kComplex;
using estimate::kDouble;

index blocksOf(index frames, index block) { return frames > 0 ? (frames + block - 1) / block : 0; }

// Tasks of a stage at work at once: one on the calling thread, or one per
// helper while there are blocks for them.
index workersFor(index frames, index block, index helpers)
{
  const index blocks = blocksOf(frames, block);
  return helpers > 0 && blocks > 1 ? std::min(blocks, helpers) : 1;
}

// Row-major frames seen as a column-major matrix with swapped strides, so
// that the distances read them in place.
using FrameRows = Eigen::Map<const Eigen::MatrixXd, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;

FrameRows asRows(KesmoTensorView<const double, 2> frames)
{
  return FrameRows(frames.data(), frames.rows(), frames.cols(),
                   Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(1, frames.cols()));
}

// Mel frames of `frames` frames of `bins` bins: block(bank, mel, first,
// last) fills rows first ... last - 1 of mel, the blocks on the helpers
// when given. Every block reads the one bank, which no frame changes.
template <typename Block>
KesmoTensor<double, 2> melFramesBy(index frames, index bins, index numBands, double sampleRate,
                                   const AnalysisSizes& sizes, HelperThreads* helpers, const Block& block)
{
  MelBands bank;
  bank.init(kMelLow, kMelHigh, std::max<index>(numBands, 0), bins, sampleRate, sizes.windowSize);
  KesmoTensor<double, 2> mel(frames, std::max<index>(numBands, 0));
  forEachBlock(helpers, frames, kMelBlock, [&](index first, index last) { block(bank, mel, first, last); });
  return mel;
}

} // namespace

KesmoTensor<std::complex<double>, 2> spectrumFrames(KesmoTensorView<const double, 1> source,
                                                    const AnalysisSizes& sizes, HelperThreads* helpers)
{
  const index                          frames = sizes.numFrames(source.size());
  const index                          bins = sizes.numBins();
  KesmoTensor<std::complex<double>, 2> spectrum(frames, bins);
  if (!helpers || blocksOf(frames, kSpectrumBlock) < 2)
  {
    STFT stft(sizes.windowSize, sizes.fftSize, sizes.hopSize, 0);
    stft.process(source, spectrum.view());
    return spectrum;
  }
  // The frames in blocks, each with a transform and a frame of its own.
  forEachBlock(helpers, frames, kSpectrumBlock, [&](index first, index last) {
    STFT stft(sizes.windowSize, sizes.fftSize, sizes.hopSize, 0);
    stft.processFrames(source, first,
                       KesmoTensorView<std::complex<double>, 2>(spectrum.data(), first * bins, last - first, bins));
  });
  return spectrum;
}

double spectrumFramesBytes(index samples, const AnalysisSizes& sizes, index helpers)
{
  const double frames = count(sizes.numFrames(samples));
  const double bins = count(sizes.numBins());
  const double window = count(sizes.windowSize);
  const double fft = count(sizes.fftSize);
  const double transforms = count(workersFor(sizes.numFrames(samples), kSpectrumBlock, helpers));
  // The frames; per transform at work, the window and one windowed frame,
  // the transform's split and complex bins and its set-up (a real frame and
  // its half spectrum).
  return kComplex * frames * bins + transforms * (2 * kDouble * window + (2 * kDouble + kComplex) * bins +
                                                  kDouble * fft + kComplex * (fft / 2 + 1));
}

KesmoTensor<double, 2> magnitudeFrames(KesmoTensorView<const std::complex<double>, 2> spectrum)
{
  KesmoTensor<double, 2> magnitudes(spectrum.rows(), spectrum.cols());
  for (index f = 0; f < spectrum.rows(); ++f)
    for (index k = 0; k < spectrum.cols(); ++k) magnitudes(f, k) = std::abs(spectrum(f, k));
  return magnitudes;
}

double magnitudeFramesBytes(index frames, index bins) { return kDouble * count(frames) * count(bins); }

KesmoTensor<double, 2> melFrames(KesmoTensorView<const double, 2> magnitudes, index numBands, double sampleRate,
                                 const AnalysisSizes& sizes, HelperThreads* helpers)
{
  return melFramesBy(magnitudes.rows(), magnitudes.cols(), numBands, sampleRate, sizes, helpers,
                     [&](const MelBands& bank, KesmoTensor<double, 2>& mel, index first, index last) {
                       for (index f = first; f < last; ++f)
                         bank.processFrame(magnitudes.row(f), mel.row(f), true, false, false);
                     });
}

KesmoTensor<double, 2> melFramesOfSpectrum(KesmoTensorView<const std::complex<double>, 2> spectrum, index numBands,
                                           double sampleRate, const AnalysisSizes& sizes, HelperThreads* helpers)
{
  const index bins = spectrum.cols();
  return melFramesBy(spectrum.rows(), bins, numBands, sampleRate, sizes, helpers,
                     [&](const MelBands& bank, KesmoTensor<double, 2>& mel, index first, index last) {
                       KesmoTensor<double, 1> magnitudes(bins);
                       for (index f = first; f < last; ++f)
                       {
                         for (index k = 0; k < bins; ++k) magnitudes(k) = std::abs(spectrum(f, k));
                         bank.processFrame(magnitudes, mel.row(f), true, false, false);
                       }
                     });
}

double melFramesBytes(index frames, index bins, index numBands, index helpers)
{
  const double bands = count(numBands);
  const double workers = count(workersFor(frames, kMelBlock, helpers));
  // The frames; the bank; while it is made, its edges and the bins'
  // frequencies; per frame at work, the scaled magnitudes and the bands (and
  // from the spectrum its magnitudes, within the rounding for one frame).
  return kDouble * (count(frames) * bands + bands * count(bins) + 2 * count(bins) + 2 * bands + 2 +
                    (workers - 1) * (2 * count(bins) + bands));
}

FrameDistances frameDistances(KesmoTensorView<const double, 2> melFrames, HelperThreads* helpers)
{
  auto distances = DistanceMatrix(asRows(melFrames), static_cast<index>(Distance::kJensenShannon), helpers);
  // The entry is always in the table, so there is always a result.
  FrameDistances result = std::move(*distances);
  result.diagonal().setZero();
  return result;
}

FrameDistances frameDistancesUnder(KesmoTensorView<const double, 2> melFrames, index metric, HelperThreads* helpers)
{
  if (metric == static_cast<index>(Distance::kJensenShannon)) return frameDistances(melFrames, helpers);
  auto distances = DistanceMatrix(asRows(melFrames), metric, helpers);
  if (!distances) return FrameDistances();
  FrameDistances result = std::move(*distances);
  result.diagonal().setZero();
  return result;
}

double frameDistancesBytes(index frames, index numBands)
{
  const double n = count(frames);
  // The matrix, the frames normalised and their logarithms, and the list
  // of tiles that the helpers take their work from.
  const double tiles = std::ceil(n / 64);
  return kDouble * (n * n + 2 * n * count(numBands) + count(numBands)) + 16 * tiles * (tiles + 1) / 2;
}

FrameDistances frameDistancesOfSpectrum(KesmoTensorView<const std::complex<double>, 2> spectrum, index numBands,
                                        double sampleRate, const AnalysisSizes& sizes, index metric,
                                        HelperThreads* helpers)
{
  const KesmoTensor<double, 2> mel = melFramesOfSpectrum(spectrum, numBands, sampleRate, sizes, helpers);
  return frameDistancesUnder(mel, metric, helpers);
}

double frameDistancesOfSpectrumBytes(index frames, index bins, index numBands, index helpers)
{
  // The mel frames while they are made, then beside the distances.
  return std::max(melFramesBytes(frames, bins, numBands, helpers),
                  kDouble * count(frames) * count(numBands) + frameDistancesBytes(frames, numBands));
}

Eigen::ArrayXd onsetNovelty(const FrameDistances& distances)
{
  const index    frames = std::min(distances.rows(), distances.cols());
  Eigen::ArrayXd novelty(std::max<index>(frames - 1, 0));
  for (index i = 0; i + 1 < frames; ++i) novelty(i) = distances(i, i + 1);
  return novelty;
}

double onsetNoveltyBytes(index frames) { return kDouble * count(frames - 1); }

} // namespace algorithm
} // namespace kesmo
