/*
 * Compares a bank of triangular mel filters with values computed apart from it in the tests. The
 * tests share one bank setup, and process() runs a spectrum through it with three flags: magnitude
 * normalisation, squared input and decibel output. The weights are checked first, then the
 * weighted sums built on them, then normalisation and decibels, so an early failure can explain
 * later ones. The bank is const while it processes, so the results of several calls can be
 * compared directly.
 */
#include "algorithms/MelBands.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <vector>

using Index = kesmo::index;
using kesmo::KesmoTensorView;
using kesmo::algorithm::MelBands;

namespace {

// The two are inverses of each other, and 1000 Hz comes to about 1000 mel. Edges spaced evenly in
// mel lie further apart in Hz as the frequency grows.
double mel(double hz) { return 1127.01048 * std::log(1.0 + hz / 700.0); }
double hz(double m) { return 700.0 * (std::exp(m / 1127.01048) - 1.0); }

/// The players' bank: 40 bands from 20 to 5000 Hz over the 1025 bins of a
/// 2048-point FFT at 44.1 kHz, window 1024.
MelBands playersBank()
{
  MelBands bands;
  bands.init(20, 5000, 40, 1025, 44100, 1024);
  return bands;
}

std::vector<double> process(const MelBands& bands, const std::vector<double>& in, bool magNorm, bool usePower,
                            bool logOutput, Index outSize = 40)
{
  // An output that the bank does not write keeps the 77, which the test with longer views relies
  // on.
  std::vector<double> out(static_cast<std::size_t>(outSize), 77.0);
  bands.processFrame(KesmoTensorView<const double, 1>(in.data(), 0, static_cast<Index>(in.size())),
                     KesmoTensorView<double, 1>(out.data(), 0, outSize), magNorm, usePower, logOutput);
  return out;
}

// The fixed seed brings the same values back in each run. None is negative, so the sums can serve
// as the scale of a tolerance.
std::vector<double> randomMagnitudes(unsigned seed)
{
  std::mt19937                           rng(seed);
  std::uniform_real_distribution<double> uniform(0.0, 3.0);
  std::vector<double>                    v(1025);
  for (double& x : v) x = uniform(rng);
  return v;
}

} // namespace

TEST(MelBands, ScalesStartAtOneAndFollowWindowAndFFTSize)
{
  MelBands fresh;
  EXPECT_EQ(fresh.scale1(), 1.0);
  EXPECT_EQ(fresh.scale2(), 1.0);
  EXPECT_EQ(fresh.filters().size(), 0);
  const MelBands bands = playersBank();
  EXPECT_DOUBLE_EQ(bands.scale1(), 1.0 / 256);
  EXPECT_DOUBLE_EQ(bands.scale2(), 0.25);
  EXPECT_EQ(bands.filters().rows(), 40);
  EXPECT_EQ(bands.filters().cols(), 1025);
}

TEST(MelBands, TrianglesRiseAndFallBetweenMelSpacedEdgesWithPeakOne)
{
  const MelBands      bands = playersBank();
  const auto&         filters = bands.filters();
  const double        spacing = 22050.0 / 1024.0;
  std::vector<double> edges;
  // 40 triangles need 42 edges, because band b rises from edge b to edge b + 1 and falls to zero
  // at edge b + 2.
  for (int i = 0; i < 42; ++i) edges.push_back(hz(mel(20) + i * (mel(5000) - mel(20)) / 41));
  EXPECT_NEAR(edges.front(), 20.0, 1e-9);
  EXPECT_NEAR(edges.back(), 5000.0, 1e-9);

  for (Index b = 0; b < 40; ++b)
    for (Index k = 0; k < 1025; ++k)
    {
      const double f = k * spacing;
      const double lo = edges[b], mid = edges[b + 1], hi = edges[b + 2];
      const double expected = std::max(0.0, std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid)));
      ASSERT_NEAR(filters(b, k), expected, 1e-12) << b << " " << k;
    }
  // Band 0 starts at 20 Hz: bin 0 (0 Hz) is out, bin 1 (21.5 Hz) just in.
  EXPECT_EQ(filters(0, 0), 0.0);
  EXPECT_GT(filters(0, 1), 0.0);
  // The second edge is near 57.3 Hz, so bin 1 gets (21.53 - 20) / (57.3 - 20), about 0.04.
  EXPECT_LT(filters(0, 1), 0.1);
  // The last band ends at 5000 Hz: bin 232 (4996 Hz) is in, bin 233 out.
  EXPECT_GT(filters(39, 232), 0.0);
  EXPECT_EQ(filters(39, 233), 0.0);
  EXPECT_EQ(filters.rightCols(1025 - 233).maxCoeff(), 0.0);
  // No area normalisation: wide high bands still reach close to 1.
  EXPECT_GT(filters.row(39).maxCoeff(), 0.9);
  EXPECT_LE(filters.maxCoeff(), 1.0);
}

TEST(MelBands, WithoutFlagsTheOutputIsTheBankTimesTheInput)
{
  const MelBands      bands = playersBank();
  std::vector<double> impulse(1025, 0.0);
  // A single 1 at bin 100 picks out column 100 of the bank with nothing to round, so exact
  // equality can be asked for.
  impulse[100] = 1.0;
  const std::vector<double> out = process(bands, impulse, false, false, false);
  for (Index b = 0; b < 40; ++b) EXPECT_EQ(out[static_cast<std::size_t>(b)], bands.filters()(b, 100)) << b;

  const std::vector<double> v = randomMagnitudes(1);
  const std::vector<double> y = process(bands, v, false, false, false);
  const std::vector<double> y2 = process(bands, v, false, true, false);
  for (Index b = 0; b < 40; ++b)
  {
    double sum = 0, sumSquares = 0;
    for (Index k = 0; k < 1025; ++k)
    {
      sum += bands.filters()(b, k) * v[static_cast<std::size_t>(k)];
      // Power squares the input, not the weight or the band's sum.
      sumSquares += bands.filters()(b, k) * v[static_cast<std::size_t>(k)] * v[static_cast<std::size_t>(k)];
    }
    EXPECT_NEAR(y[static_cast<std::size_t>(b)], sum, 1e-12 * sum) << b;
    EXPECT_NEAR(y2[static_cast<std::size_t>(b)], sumSquares, 1e-12 * sumSquares) << b;
  }
}

TEST(MelBands, MagnitudeNormalisationRescalesToTheMagnitudeSum)
{
  const MelBands            bands = playersBank();
  const std::vector<double> v = randomMagnitudes(2);
  double                    magnitudes = 0;
  for (double x : v) magnitudes += x;
  // Players' flags: the bands sum to (2 / N) times the magnitudes' sum.
  const std::vector<double> y = process(bands, v, true, false, false);
  const std::vector<double> plain = process(bands, v, false, false, false);
  double                    sum = 0;
  for (double x : y) sum += x;
  EXPECT_NEAR(sum, magnitudes * 2.0 / 2048.0, 1e-12 * sum);
  // Normalisation is one common factor over the bands, so the ratios between bands stay as they
  // were without it.
  for (std::size_t b = 1; b < 40; ++b) EXPECT_NEAR(y[b] / y[0], plain[b] / plain[0], 1e-9 * (plain[b] / plain[0]));

  // With power the energy still follows the plain magnitudes.
  const std::vector<double> power = process(bands, v, true, true, false);
  sum = 0;
  for (double x : power) sum += x;
  EXPECT_NEAR(sum, magnitudes * 2.0 / 2048.0, 1e-12 * sum);
}

TEST(MelBands, SilenceAndLogOutput)
{
  const MelBands            bands = playersBank();
  const std::vector<double> zeros(1025, 0.0);
  // The magnitudes and the band sums are both 0 here, and the result must be 0 rather than the NaN
  // of 0 / 0.
  for (double x : process(bands, zeros, true, false, false)) EXPECT_EQ(x, 0.0);
  // In decibels silence sits on a floor of 2^-52, as log10(0) would be minus infinity. 52 halvings
  // at about 6.02 dB each give -313.07.
  for (double x : process(bands, zeros, true, false, true)) EXPECT_EQ(x, -313.07119549054045);
  EXPECT_NEAR(20 * std::log10(std::ldexp(1.0, -52)), -313.07119549054045, 1e-12);

  const std::vector<double> v = randomMagnitudes(3);
  const std::vector<double> linear = process(bands, v, false, false, false);
  const std::vector<double> decibels = process(bands, v, false, false, true);
  for (std::size_t b = 0; b < 40; ++b) EXPECT_DOUBLE_EQ(decibels[b], 20 * std::log10(linear[b]));
}

TEST(MelBands, OutputAndInputViewsOfOtherLengths)
{
  const MelBands            bands = playersBank();
  const std::vector<double> v = randomMagnitudes(4);
  const std::vector<double> full = process(bands, v, true, false, false);
  const std::vector<double> shortOut = process(bands, v, true, false, false, 5);
  // Exact equality with the full run shows that the normalisation still counts all 40 bands, not
  // just the five written.
  for (std::size_t b = 0; b < 5; ++b) EXPECT_EQ(shortOut[b], full[b]);
  const std::vector<double> longOut = process(bands, v, true, false, false, 45);
  for (std::size_t b = 0; b < 40; ++b) EXPECT_EQ(longOut[b], full[b]);
  for (std::size_t b = 40; b < 45; ++b) EXPECT_EQ(longOut[b], 77.0);

  // Missing bins count as 0: only the first 100 bins given.
  std::vector<double> truncated(v.begin(), v.begin() + 100), padded(1025, 0.0);
  std::copy(truncated.begin(), truncated.end(), padded.begin());
  // Normalisation is on, so the two calls must also agree on the sum of the magnitudes.
  EXPECT_EQ(process(bands, truncated, true, false, false), process(bands, padded, true, false, false));
}
