#include "algorithms/FrameAnalysis.hpp"
#include "algorithms/STFT.hpp"
#include "players/suvasta/Suvasta.hpp"
#include "support/AllocationCounter.hpp"
#include "support/ModelFactory.hpp"
#include "support/TestSounds.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <new>
#include <random>
#include <vector>

namespace kesmo {
namespace algorithm {
namespace {

const double kPi = 3.14159265358979323846;

KesmoTensorView<const double, 1> view(const std::vector<double>& x)
{
  return KesmoTensorView<const double, 1>(x.data(), 0, static_cast<index>(x.size()));
}

std::vector<double> noise(std::size_t length, unsigned seed)
{
  std::mt19937                           rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double>                    x(length);
  for (double& v : x) v = u(rng);
  return x;
}

TEST(SuvastaModel, ConstructedEmptyAndReadyToStartJump)
{
  Suvasta m;
  EXPECT_FALSE(m.ready());
  EXPECT_EQ(m.currentFrame(), 0);
  EXPECT_EQ(m.lastStart(), -1);
  EXPECT_EQ(m.framesSinceJump(), 0);
  EXPECT_EQ(m.spectrum().size(), 0);
  EXPECT_EQ(m.distances().size(), 0);
}

TEST(SuvastaModel, SourceShorterThanAHopGivesOneFrame)
{
  Suvasta m;
  m.init(view(noise(100, 1)), 44100, 2048, 2048, 512, 64, 7);
  ASSERT_TRUE(m.ready());
  EXPECT_EQ(m.numFrames(), 1);
  EXPECT_EQ(m.numBins(), 1025);
  EXPECT_EQ(m.spectrum().rows(), 1);
  EXPECT_EQ(m.spectrum().cols(), 1025);
  ASSERT_EQ(m.distances().rows(), 1);
  EXPECT_EQ(m.distance(0, 0), 0.0);
  EXPECT_TRUE(m.graph().columnHasEdge(0, 0.3)); // its only edge, to itself
  EXPECT_FALSE(m.graph().columnHasEdge(0, 0.0));
  EXPECT_EQ(m.forgetCounts().size(), 1);
  EXPECT_EQ(m.lastStart(), -1);
  EXPECT_EQ(m.sizes().windowSize, 2048);
  EXPECT_EQ(m.sizes().hopSize, 512);
  EXPECT_EQ(m.sizes().fftSize, 2048);
}

// A sine whose period divides the hop: every frame wholly inside the sound
// sees the same windowed samples, so those frames are at distance exactly 0.
TEST(SuvastaModel, AnalysisOfAPeriodicSound)
{
  const index         window = 1024, hop = 256, length = 8192;
  std::vector<double> x(static_cast<std::size_t>(length));
  for (index i = 0; i < length; ++i) // one period's samples repeated bit for bit
    x[static_cast<std::size_t>(i)] = std::sin(2 * kPi * static_cast<double>(i % 64) / 64.0);
  x[5000] += 0.8; // one click makes a few frames differ

  Suvasta m;
  m.init(view(x), 48000, window, window, hop, 40, 7);
  ASSERT_TRUE(m.ready());
  const index n = (length + hop) / hop;
  ASSERT_EQ(m.numFrames(), n);
  ASSERT_EQ(m.distances().rows(), n);
  ASSERT_EQ(m.distances().cols(), n);

  // The stored frames are the STFT's complex frames.
  STFT                                 stft(window, window, hop);
  KesmoTensor<std::complex<double>, 2> expected(n, window / 2 + 1);
  stft.process(view(x), expected.view());
  for (index i = 0; i < n; i += 7)
    for (index b = 0; b < expected.cols(); b += 13) EXPECT_EQ(m.spectrum()(i, b), expected(i, b));

  for (index i = 0; i < n; ++i)
  {
    EXPECT_EQ(m.distance(i, i), 0.0);
    for (index j = 0; j < n; ++j)
    {
      EXPECT_EQ(m.distance(i, j), m.distance(j, i));
      EXPECT_GE(m.distance(i, j), 0.0);
      EXPECT_LE(m.distance(i, j), std::sqrt(std::log(2.0)) + 1e-12);
    }
  }
  // Frames 4 to 12 lie wholly inside the sound, before the click.
  for (index i = 4; i <= 12; ++i)
    for (index j = 4; j <= 12; ++j) EXPECT_EQ(m.distance(i, j), 0.0) << i << ", " << j;
  EXPECT_GT(m.distance(0, 8), 0.0);  // the first frame is half silence
  EXPECT_GT(m.distance(8, 19), 0.0); // frame 19 holds the click
  for (index i = 0; i < n; ++i)
    for (index j = 0; j < n; ++j) EXPECT_EQ(m.forgetCounts().count(i, j), 0);
}

TEST(SuvastaModel, NothingToCompareLeavesTheModelUninitialised)
{
  const std::vector<double> x = noise(4096, 2);
  for (index bands : {0, -3})
  {
    Suvasta m;
    m.init(view(x), 44100, 1024, 1024, 512, bands, 7);
    EXPECT_FALSE(m.ready()) << bands;
  }
  Suvasta m;
  m.init(view(x), 44100, 1024, 1024, 512, 40, 99);
  EXPECT_FALSE(m.ready());
  Suvasta noHop;
  noHop.init(view(x), 44100, 1024, 1024, 0, 40, 7);
  EXPECT_FALSE(noHop.ready());

  KesmoTensor<double, 2> magnitudes(3, 513);
  magnitudes.fill(1.0);
  EXPECT_FALSE(SuvastaUtils().computeDM(magnitudes.view(), 0, 44100.0, 1024, 1024, 7).has_value());
  EXPECT_FALSE(SuvastaUtils().computeDM(magnitudes.view(), 40, 44100.0, 1024, 1024, 99).has_value());
}

TEST(SuvastaModel, ComputeDMMeasuresMelSpectra)
{
  KesmoTensor<double, 2> magnitudes(3, 513);
  for (index b = 0; b < 513; ++b)
  {
    magnitudes(0, b) = 1.0;
    magnitudes(1, b) = 3.0;                // same shape, louder
    magnitudes(2, b) = b < 40 ? 1.0 : 0.0; // energy only in the low bins
  }
  const auto d = SuvastaUtils().computeDM(magnitudes.view(), 20, 44100.0, 1024, 1024, 7);
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->rows(), 3);
  EXPECT_EQ((*d)(0, 1), 0.0); // normalised: loudness does not count
  EXPECT_GT((*d)(0, 2), 0.1);
  EXPECT_EQ((*d)(0, 2), (*d)(2, 0));

  // With one band every mel spectrum is the same one-point distribution.
  const auto one = SuvastaUtils().computeDM(magnitudes.view(), 1, 44100.0, 1024, 1024, 7);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->cwiseAbs().maxCoeff(), 0.0);
}

TEST(SuvastaModel, PreparePlaybackZeroesTheDiagonal)
{
  Suvasta m = test::SuvastaFactory::handMade(
    test::FrameMatrix::Constant(3, 3, std::numeric_limits<double>::quiet_NaN()), 0.3);
  for (index i = 0; i < 3; ++i)
  {
    EXPECT_EQ(m.distance(i, i), 0.0);
    EXPECT_TRUE(m.graph().columnHasEdge(i, 0.01));
  }
  EXPECT_TRUE(std::isnan(m.distance(0, 1)));
  EXPECT_EQ(m.candidateCapacity(), 3);
}

TEST(SuvastaModel, SourceTooLongForMemoryIsRefused)
{
  // Hop 1 over 2^22 samples: 4 million frames, 2^47 bytes per N x N matrix.
  const std::vector<double> x(std::size_t{1} << 22, 0.0);
  Suvasta                   m;
  EXPECT_THROW(m.init(view(x), 44100, 64, 64, 1, 8, 7), std::bad_alloc);
  EXPECT_FALSE(m.ready());
  EXPECT_EQ(m.spectrum().size(), 0);
}

TEST(SuvastaModel, CopyCarriesTheEngineAndMoveTheStorage)
{
  Suvasta m;
  m.init(view(noise(6000, 3)), 44100, 512, 512, 128, 24, 7);
  ASSERT_TRUE(m.ready());
  Suvasta copy = m;
  EXPECT_EQ(copy.randomEngine(), m.randomEngine());
  EXPECT_EQ(copy.distances(), m.distances());
  EXPECT_NE(copy.distances().data(), m.distances().data());

  const double* storage = copy.distances().data();
  Suvasta       moved = std::move(copy);
  EXPECT_EQ(moved.distances().data(), storage);
  EXPECT_TRUE(moved.ready());
  EXPECT_EQ(moved.candidateCapacity(), moved.numFrames());
}

// An analysis long enough to run its stages on helper threads gives what the
// stages give one after the other on one thread.
TEST(SuvastaModel, AnalysisOnHelpersGivesTheStagesResults)
{
  const auto          sound = test::variedSound(3.0, 44100.0, 6);
  const AnalysisSizes sizes{1024, 256, 1024};
  Suvasta             m;
  m.init(view(sound), 44100, 1024, 1024, 256, 40, 7);
  ASSERT_TRUE(m.ready());
  const index n = m.numFrames();
  ASSERT_GE(n, 500); // enough frames for the helpers
  const FrameDistances distances =
    frameDistances(melFramesOfSpectrum(spectrumFrames(view(sound), sizes), 40, 44100, sizes));
  ASSERT_EQ(m.distances(), distances);
  ThresholdGraph graph;
  graph.init(distances);
  for (index j = 0; j < n; ++j) ASSERT_EQ(m.graph().columnMinimum(j), graph.columnMinimum(j)) << j;
}

} // namespace
} // namespace algorithm
} // namespace kesmo
