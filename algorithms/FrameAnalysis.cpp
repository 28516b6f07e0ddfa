#include "algorithms/FrameAnalysis.hpp"

#include "algorithms/DistanceFuncs.hpp"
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

constexpr double kDouble = sizeof(double);
constexpr double kComplex = sizeof(std::complex<double>);

double count(index n) { return static_cast<double>(std::max<index>(n, 0)); }

// Row-major frames seen as a column-major matrix with swapped strides, so
// that the distances read them in place.
using FrameRows = Eigen::Map<const Eigen::MatrixXd, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;

FrameRows asRows(KesmoTensorView<const double, 2> frames)
{
  return FrameRows(frames.data(), frames.rows(), frames.cols(),
                   Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(1, frames.cols()));
}

MelBands melBank(index numBands, index bins, index sampleRate, const AnalysisSizes& sizes)
{
  MelBands bands;
  bands.init(kMelLow, kMelHigh, std::max<index>(numBands, 0), bins, static_cast<double>(sampleRate),
             sizes.windowSize);
  return bands;
}

} // namespace

KesmoTensor<std::complex<double>, 2> spectrumFrames(KesmoTensorView<const double, 1> source,
                                                    const AnalysisSizes& sizes)
{
  STFT                                 stft(sizes.windowSize, sizes.fftSize, sizes.hopSize, 0);
  KesmoTensor<std::complex<double>, 2> spectrum(sizes.numFrames(source.size()), stft.numBins());
  stft.process(source, spectrum.view());
  return spectrum;
}

double spectrumFramesBytes(index samples, const AnalysisSizes& sizes)
{
  const double frames = count(sizes.numFrames(samples));
  const double bins = count(sizes.numBins());
  const double window = count(sizes.windowSize);
  const double fft = count(sizes.fftSize);
  // The frames; the padded sound; the window and one windowed frame; the
  // transform's split and complex bins and its set-up (a real frame and
  // its half spectrum).
  return kComplex * frames * bins + kDouble * (window + count(samples) + count(sizes.hopSize)) +
         2 * kDouble * window + (2 * kDouble + kComplex) * bins + kDouble * fft + kComplex * (fft / 2 + 1);
}

KesmoTensor<double, 2> magnitudeFrames(KesmoTensorView<const std::complex<double>, 2> spectrum)
{
  KesmoTensor<double, 2> magnitudes(spectrum.rows(), spectrum.cols());
  for (index f = 0; f < spectrum.rows(); ++f)
    for (index k = 0; k < spectrum.cols(); ++k) magnitudes(f, k) = std::abs(spectrum(f, k));
  return magnitudes;
}

double magnitudeFramesBytes(index frames, index bins) { return kDouble * count(frames) * count(bins); }

KesmoTensor<double, 2> melFrames(KesmoTensorView<const double, 2> magnitudes, index numBands, index sampleRate,
                                 const AnalysisSizes& sizes)
{
  const index            frames = magnitudes.rows();
  const MelBands         bands = melBank(numBands, magnitudes.cols(), sampleRate, sizes);
  KesmoTensor<double, 2> mel(frames, std::max<index>(numBands, 0));
  for (index f = 0; f < frames; ++f) bands.processFrame(magnitudes.row(f), mel.row(f), true, false, false);
  return mel;
}

KesmoTensor<double, 2> melFramesOfSpectrum(KesmoTensorView<const std::complex<double>, 2> spectrum, index numBands,
                                           index sampleRate, const AnalysisSizes& sizes)
{
  const index            frames = spectrum.rows();
  const index            bins = spectrum.cols();
  const MelBands         bands = melBank(numBands, bins, sampleRate, sizes);
  KesmoTensor<double, 2> mel(frames, std::max<index>(numBands, 0));
  KesmoTensor<double, 1> magnitudes(bins);
  for (index f = 0; f < frames; ++f)
  {
    for (index k = 0; k < bins; ++k) magnitudes(k) = std::abs(spectrum(f, k));
    bands.processFrame(magnitudes, mel.row(f), true, false, false);
  }
  return mel;
}

double melFramesBytes(index frames, index bins, index numBands)
{
  const double bands = count(numBands);
  // The frames; the bank; while it is made, its edges and the bins'
  // frequencies; per frame, the scaled magnitudes and the bands.
  return kDouble * (count(frames) * bands + bands * count(bins) + 2 * count(bins) + 2 * bands + 2);
}

FrameDistances frameDistances(KesmoTensorView<const double, 2> melFrames, HelperThreads* helpers)
{
  auto distances = DistanceMatrix(asRows(melFrames), static_cast<index>(Distance::kJensenShannon), helpers);
  // The entry is always in the table, so there is always a result.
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
