/*
 * Pins down the shared frame analysis stages by comparing bit patterns, not tolerances. A sound
 * goes through spectrum, magnitudes, mel frames, frame distances and onset novelty, each stage fed
 * by the one before, and the results are held against a separately written mel path, against three
 * players that analyse the same sound, and against runs on helper threads. The comparison helpers
 * return the number of differing entries, or -1 when the shapes disagree, so an expected 0 covers
 * shape and values at once.
 */
#include "algorithms/FrameAnalysis.hpp"

#include "algorithms/DistanceFuncs.hpp"
#include "algorithms/HelperThreads.hpp"
#include "algorithms/MelBands.hpp"
#include "algorithms/STFT.hpp"
#include "framework/FFTParams.hpp"
#include "players/pellorin/Pellorin.hpp"
#include "players/suvasta/Suvasta.hpp"
#include "players/talmera/Talmera.hpp"
#include "bench/BenchSupport.hpp"
#include "support/ModelFactory.hpp"
#include "support/TestSounds.hpp"

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

using Index = kesmo::index;
using namespace kesmo::algorithm;
using kesmo::KesmoTensor;
using kesmo::KesmoTensorView;

namespace {

// Comparing bit patterns is stricter than ==: 0.0 and -0.0 differ, while a NaN equals another with
// the same bits. memcpy reads the representation without breaking the aliasing rules.
std::uint64_t bits(double x)
{
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

/// Tones, noise, a stretch of digital silence (whose mel frames are all
/// floored, so that many distances are exactly 0) and a click.
std::vector<double> syntheticSound(Index rate)
{
  std::vector<double>                    out(static_cast<std::size_t>(rate));
  std::mt19937                           rng(5);
  std::uniform_real_distribution<double> noise(-0.4, 0.4);
  const double                           pi = 3.141592653589793;
  for (std::size_t i = 0; i < out.size(); ++i)
  {
    // The last stretch has the phase 2 pi 3000 t^2, a sweep whose frequency is 6000 t: from 4800
    // Hz at 0.8 s towards 6000 Hz. At a rate of 48000 the multiples of 2000 in it are 40000,
    // 42000, 44000 and 46000, where the sample is replaced by 0.9.
    const double t = static_cast<double>(i) / static_cast<double>(rate);
    if (t < 0.3)
      out[i] = 0.5 * std::sin(2 * pi * 440 * t) + 0.2 * std::sin(2 * pi * 1250 * t);
    else if (t < 0.5)
      out[i] = noise(rng);
    else if (t < 0.8)
      out[i] = 0.0;
    else
      out[i] = i % 2000 == 0 ? 0.9 : 0.3 * std::sin(2 * pi * 3000 * t * t);
  }
  return out;
}

/// The mel frames exactly as the players make them today: the bank on the
/// spectrum's bins from 20 Hz to 5000 Hz at the whole-number sample rate,
/// each frame's moduli normalised, neither power nor log.
KesmoTensor<double, 2> playersMelFrames(const KesmoTensor<std::complex<double>, 2>& spectrum, Index bands,
                                        Index rate, Index window)
{
  MelBands mel;
  mel.init(20.0, 5000.0, bands, spectrum.cols(), static_cast<double>(rate), window);
  KesmoTensor<double, 2> frames(spectrum.rows(), bands);
  KesmoTensor<double, 1> moduli(spectrum.cols());
  for (Index f = 0; f < spectrum.rows(); ++f)
  {
    for (Index k = 0; k < spectrum.cols(); ++k) moduli(k) = std::abs(spectrum(f, k));
    mel.processFrame(moduli, frames.row(f), true, false, false);
  }
  return frames;
}

// Reads entries through operator() alone, so matrices and expressions such as a transpose can be
// compared whatever their storage order. The shapes are checked first, which keeps the indices
// valid for b.
template <typename A, typename B>
Index differingEntries(const A& a, const B& b)
{
  if (a.rows() != b.rows() || a.cols() != b.cols()) return -1;
  Index differing = 0;
  for (Index i = 0; i < a.rows(); ++i)
    for (Index j = 0; j < a.cols(); ++j) differing += bits(a(i, j)) != bits(b(i, j));
  return differing;
}

// Walks the two tensors flat, which suits operands of one type and shape. An entry counts once
// even when its real and imaginary parts both differ.
Index differingBins(const KesmoTensor<std::complex<double>, 2>& a, const KesmoTensor<std::complex<double>, 2>& b)
{
  if (a.rows() != b.rows() || a.cols() != b.cols()) return -1;
  Index differing = 0;
  for (Index i = 0; i < a.size(); ++i)
    differing +=
      bits(a.data()[i].real()) != bits(b.data()[i].real()) || bits(a.data()[i].imag()) != bits(b.data()[i].imag());
  return differing;
}

} // namespace

TEST(FrameAnalysis, SizesResolveAsTheFFTSettingsDo)
{
  // Hops at, below and above 1; FFT sizes negative, 0, below, at and above
  // the window; windows odd, even, a power of two, and above 2^31.
  for (const Index window :
       {Index{0}, Index{1}, Index{5}, Index{1000}, Index{1024}, Index{1025}, (Index{1} << 31) + 1})
    for (const Index hop : {Index{-3}, Index{0}, Index{1}, Index{333}})
      for (const Index fft : {Index{-1}, Index{-7}, Index{0}, Index{512}, Index{1024}, Index{3000}})
      {
        // FFTParams is the reference here: the 168 combinations of window, hop and FFT size,
        // unusable ones included, must resolve to its values, and valid() must then agree with the
        // three conditions below.
        const kesmo::client::FFTParams settings(window, hop, fft);
        const AnalysisSizes            sizes = AnalysisSizes::resolve(window, hop, fft);
        SCOPED_TRACE(testing::Message() << window << ", " << hop << ", " << fft);
        EXPECT_EQ(sizes.windowSize, settings.window());
        EXPECT_EQ(sizes.hopSize, settings.hopSize());
        EXPECT_EQ(sizes.fftSize, settings.fftSize());
        EXPECT_EQ(sizes.numBins(), settings.numBins());
        EXPECT_EQ(sizes.valid(), sizes.windowSize >= 1 && sizes.hopSize >= 1 && sizes.fftSize >= sizes.windowSize);
      }
  // The 32-bit rule: the low 32 bits are rounded up, and a value beyond 2^31 wraps to 0.
  const std::pair<Index, Index> powers[] = {{-5, 0},
                                            {0, 0},
                                            {1, 1},
                                            {2, 2},
                                            {3, 4},
                                            {4096, 4096},
                                            {4097, 8192},
                                            {Index{1} << 31, Index{1} << 31},
                                            {(Index{1} << 31) + 1, 0},
                                            {(Index{1} << 32) + 3, 4}};
  // For the last entry the low 32 bits of 2^32 + 3 are 3, which rounds up to 4; 2^31 + 1 would
  // round up to 2^32, which no longer fits in 32 bits and gives 0.
  for (const auto& [v, power] : powers) EXPECT_EQ(nextPowerOfTwo(v), power) << v;
  // A hop of 0 resolves to half the window, 512, so 44100 samples give 44612 / 512 = 87 frames in
  // integer division.
  EXPECT_EQ(AnalysisSizes::resolve(1024, 0, -1).numFrames(44100), (44100 + 512) / 512);
}

TEST(FrameAnalysis, EveryStageIsBitForBitWhatEachPlayerComputes)
{
  const kesmo::bench::WavChannel recording = kesmo::bench::readWavChannel0(kesmo::bench::kSpeech);
  const std::vector<double>&     speech = recording.samples;
  const Index                    speechRate = static_cast<Index>(recording.sampleRate);
  // Stops here if the recording came back empty or short, before the comparisons could pass on too
  // little data.
  ASSERT_GT(speech.size(), 100000u);
  const Index               syntheticRate = 48000;
  const std::vector<double> synthetic = syntheticSound(syntheticRate);

  // sound points at one of the two vectors above, which must outlive the table. A hop or fft of -1
  // is left for resolve to replace.
  struct Case
  {
    const char*                name;
    const std::vector<double>* sound;
    Index                      rate, window, hop, fft, bands;
  };
  const Case cases[] = {{"recording", &speech, speechRate, 1024, 512, 1024, 40},
                        {"recording, zero-padded FFT", &speech, speechRate, 1000, 300, 2048, 64},
                        {"synthetic", &synthetic, syntheticRate, 2048, -1, -1, 32},
                        {"synthetic, short window", &synthetic, syntheticRate, 512, 128, 512, 20}};
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    const AnalysisSizes sizes = AnalysisSizes::resolve(c.window, c.hop, c.fft);
    ASSERT_TRUE(sizes.valid());
    const KesmoTensorView<const double, 1> source(c.sound->data(), 0, static_cast<Index>(c.sound->size()));

    const auto  spectrum = spectrumFrames(source, sizes);
    const auto  magnitudes = magnitudeFrames(spectrum);
    const auto  mel = melFrames(magnitudes, c.bands, c.rate, sizes);
    const auto  distances = frameDistances(mel);
    const auto  novelty = onsetNovelty(distances);
    const Index n = sizes.numFrames(source.size());
    ASSERT_EQ(spectrum.rows(), n);
    ASSERT_EQ(distances.rows(), n);
    ASSERT_EQ(novelty.size(), n - 1);

    // Two other routes to the same mel frames: the helper above, which runs MelBands frame by
    // frame, then the function that takes the complex spectrum without a separate magnitude step
    // by the caller.
    EXPECT_EQ(differingEntries(mel, playersMelFrames(spectrum, c.bands, c.rate, sizes.windowSize)), 0);
    EXPECT_EQ(differingEntries(mel, melFramesOfSpectrum(spectrum, c.bands, c.rate, sizes)), 0);
    EXPECT_EQ(differingEntries(distances, distances.transpose()), 0);
    // Novelty is the distance from a frame to the next, the first superdiagonal. ASSERT stops at
    // the first mismatch instead of reporting one per frame.
    for (Index i = 0; i + 1 < n; ++i) ASSERT_EQ(bits(novelty(i)), bits(distances(i, i + 1)));

    // One analysis by each player, without clusters or loop candidates.
    Talmera talmera;
    ASSERT_TRUE(talmera
                  .init(source, c.rate, sizes.windowSize, sizes.fftSize, sizes.hopSize, c.bands,
                        static_cast<Index>(Distance::kJensenShannon), 1)
                  .ok());
    EXPECT_EQ(differingBins(spectrum, talmera.spectrum()), 0);
    EXPECT_EQ(differingEntries(magnitudes, kesmo::test::TalmeraFactory::magnitudes(talmera)), 0);
    EXPECT_EQ(differingEntries(distances, talmera.distances()), 0);

    Suvasta suvasta;
    suvasta.init(source, c.rate, sizes.windowSize, sizes.fftSize, sizes.hopSize, c.bands,
                 static_cast<Index>(Distance::kJensenShannon));
    EXPECT_EQ(differingBins(spectrum, suvasta.spectrum()), 0);
    EXPECT_EQ(differingEntries(distances, suvasta.distances()), 0);

    Pellorin               pellorin;
    KesmoTensor<double, 1> info(4);
    pellorin.init(source, c.rate, sizes.windowSize, sizes.fftSize, sizes.hopSize, c.bands,
                  static_cast<Index>(Distance::kJensenShannon), 0.0, false, info);
    EXPECT_EQ(differingBins(spectrum, pellorin.spectrum()), 0);
    // The model drops its distances once its candidates are built: those
    // of the stage it runs, on its spectrum.
    EXPECT_EQ(differingEntries(distances, frameDistancesOfSpectrum(pellorin.spectrum(), c.bands, c.rate, sizes,
                                                                   static_cast<Index>(Distance::kJensenShannon))),
              0);
  }
}

// The stages on helpers give the values they give on the calling thread bit
// for bit, in blocks of every size (a last block shorter than the others
// included), and the table's other distances are symmetric with a zero
// diagonal like the Jensen-Shannon ones.
TEST(FrameAnalysis, StagesOnHelpersGiveTheirValuesBitForBit)
{
  const std::vector<double>              sound = kesmo::test::variedSound(3.1, 44100.0, 5);
  // Given directly, without resolve: a hop of 256 with a window and FFT of 1024, so neighbouring
  // frames share 768 samples.
  const AnalysisSizes                    sizes{1024, 256, 1024};
  const KesmoTensorView<const double, 1> source(sound.data(), 0, static_cast<Index>(sound.size()));
  const Index                            jensenShannon = static_cast<Index>(Distance::kJensenShannon);
  HelperThreads                          helpers(4);

  KesmoTensor<std::complex<double>, 2> transformed(sizes.numFrames(source.size()), sizes.numBins());
  // A direct STFT run serves as the reference for both spectrumFrames calls, with and without
  // helpers, so an error common to the two would still show.
  STFT(sizes.windowSize, sizes.fftSize, sizes.hopSize, 0).process(source, transformed.view());
  const auto spectrum = spectrumFrames(source, sizes);
  ASSERT_GT(spectrum.rows(), 300);
  EXPECT_EQ(differingBins(spectrum, transformed), 0);
  EXPECT_EQ(differingBins(spectrumFrames(source, sizes, &helpers), transformed), 0);

  // Made on the calling thread and used as the reference for both helper routes, from the spectrum
  // and from its magnitudes.
  const auto mel = melFramesOfSpectrum(spectrum, 40, 44100, sizes);
  EXPECT_EQ(differingEntries(melFramesOfSpectrum(spectrum, 40, 44100, sizes, &helpers), mel), 0);
  EXPECT_EQ(differingEntries(melFrames(magnitudeFrames(spectrum), 40, 44100, sizes, &helpers), mel), 0);

  const FrameDistances js = frameDistancesUnder(mel, jensenShannon, &helpers);
  // Also shows that frameDistances, which takes no distance index, means Jensen-Shannon.
  EXPECT_EQ(differingEntries(js, frameDistances(mel)), 0);
  EXPECT_EQ(differingEntries(frameDistancesOfSpectrum(spectrum, 40, 44100, sizes, jensenShannon, &helpers), js), 0);
  // Without a second computation to compare with, this distance is checked by its properties:
  // symmetric to the bit, zero on the diagonal, and positive somewhere, since an all-zero matrix
  // would pass the first two.
  const FrameDistances other = frameDistancesUnder(mel, 0, &helpers);
  ASSERT_EQ(other.rows(), mel.rows());
  EXPECT_EQ(differingEntries(other, other.transpose()), 0);
  EXPECT_EQ(other.diagonal().cwiseAbs().maxCoeff(), 0.0);
  EXPECT_GT(other.maxCoeff(), 0.0);
  // An index outside the distance table yields an empty matrix, not a fallback distance.
  EXPECT_EQ(frameDistancesUnder(mel, 99, &helpers).size(), 0);
}
