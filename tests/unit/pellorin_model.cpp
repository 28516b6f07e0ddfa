// Analysis of the looping player's model: spectrum, period, onsets, loop
// candidates and the memory guard.

#include "framework/MemoryBudget.hpp"
#include "players/pellorin/Pellorin.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <malloc.h>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kesmo {
namespace algorithm {
namespace {

constexpr index kWindow = 1024;
constexpr index kHop = 512;
constexpr index kFFT = 1024;
constexpr index kBands = 64;
constexpr index kRate = 44100;
constexpr index kJensenShannon = 7;

std::vector<double> noise(index samples, unsigned seed = 1)
{
  std::mt19937 engine(seed);
  std::uniform_real_distribution<double> value(-0.5, 0.5);
  std::vector<double> out(static_cast<std::size_t>(samples));
  for (double& x : out) x = value(engine);
  return out;
}

// A sound of exactly `frames` STFT frames with the default sizes.
index samplesFor(index frames) { return (frames - 1) * kHop; }

struct Analysis
{
  Pellorin model;
  std::array<double, 4> info{-1, -1, -1, -1};
};

Analysis analyse(const std::vector<double>& sound, double threshold, bool quantize, index bands = kBands,
                 index metric = kJensenShannon)
{
  Analysis a;
  a.model.init(KesmoTensorView<const double, 1>(sound.data(), 0, static_cast<index>(sound.size())), kRate, kWindow,
               kFFT, kHop, bands, metric, threshold, quantize, KesmoTensorView<double, 1>(a.info.data(), 0, 4));
  return a;
}

std::vector<std::pair<index, index>> points(const Pellorin& model)
{
  std::vector<std::pair<index, index>> out;
  const auto& data = model.mCandidates.getData();
  for (index r = 0; r < data.rows(); ++r)
    out.emplace_back(static_cast<index>(data(r, 0)), static_cast<index>(data(r, 1)));
  return out;
}

// A model holding only the given distances, as init leaves them.
Pellorin withDistances(const Eigen::MatrixXd& distances)
{
  Pellorin model;
  model.mNumFrames = distances.rows();
  model.mDistances = distances;
  model.mOnsets = KesmoTensor<std::int32_t, 1>(distances.rows());
  return model;
}

Eigen::MatrixXd randomDistances(index n, unsigned seed)
{
  std::mt19937 engine(seed);
  std::uniform_real_distribution<double> value(0, 0.8);
  Eigen::MatrixXd d = Eigen::MatrixXd::Zero(n, n);
  for (index i = 0; i < n; ++i)
    for (index j = i + 1; j < n; ++j) d(i, j) = d(j, i) = value(engine);
  return d;
}

TEST(PellorinAnalysis, OneFrameSourceHasNoPeriodOnsetOrCandidate)
{
  for (bool quantize : {false, true})
  {
    const Analysis a = analyse(noise(100), 1.0, quantize);
    EXPECT_TRUE(a.model.mInitialised);
    ASSERT_EQ(a.model.mNumFrames, 1);
    EXPECT_EQ(a.model.mSpectrum.rows(), 1);
    EXPECT_EQ(a.model.mSpectrum.cols(), kFFT / 2 + 1);
    ASSERT_EQ(a.model.mDistances.size(), 1);
    EXPECT_EQ(a.model.mDistances(0, 0), 0.0);
    EXPECT_EQ(a.model.mOnsets.size(), 1);
    EXPECT_EQ(a.model.mOnsets(0), 0);
    EXPECT_EQ(a.model.mCandidates.size(), 0);
    EXPECT_EQ(a.model.mTree.size(), 0);
    EXPECT_EQ(a.info, (std::array<double, 4>{0, 1, 0, 0}));
  }
}

TEST(PellorinAnalysis, BelowSixFramesNoPeriodAndQuantizeStepsByOne)
{
  for (index frames = 1; frames <= 5; ++frames)
  {
    SCOPED_TRACE(frames);
    // Threshold 1 lies above every Jensen-Shannon distance: every pair is a candidate.
    const Analysis a = analyse(noise(samplesFor(frames), 3), 1.0, true);
    ASSERT_EQ(a.model.mNumFrames, frames);
    EXPECT_EQ(a.model.mQuantizeStep, 0);
    EXPECT_EQ(a.model.mNumCandidates, frames * (frames - 1) / 2);
    EXPECT_EQ(a.info, (std::array<double, 4>{0, double(frames), 0, double(frames * (frames - 1) / 2)}));
  }
}

TEST(PellorinAnalysis, ThresholdZeroWithoutQuantizeHasNoCandidates)
{
  const Analysis a = analyse(noise(samplesFor(40), 5), 0.0, false);
  ASSERT_EQ(a.model.mNumFrames, 40);
  EXPECT_EQ(a.model.mNumCandidates, 0);
  EXPECT_EQ(a.model.mCandidates.size(), 0);
  EXPECT_EQ(a.model.mLoopPoints(0), 0);
  EXPECT_EQ(a.model.mLoopPoints(1), 40);
  EXPECT_EQ(a.info[0], 0);
  EXPECT_EQ(a.info[1], 40);
  EXPECT_EQ(a.info[2], static_cast<double>(a.model.mQuantizeStep));
  EXPECT_EQ(a.info[3], 0);
}

TEST(PellorinAnalysis, DistancesAreJensenShannonOfMelFramesWithZeroDiagonal)
{
  const Analysis a = analyse(noise(samplesFor(12), 9), 0.3, false);
  const auto& d = a.model.mDistances;
  ASSERT_EQ(d.rows(), 12);
  ASSERT_EQ(d.cols(), 12);
  for (index i = 0; i < 12; ++i)
  {
    EXPECT_EQ(d(i, i), 0.0);
    for (index j = 0; j < 12; ++j)
    {
      EXPECT_EQ(d(i, j), d(j, i));
      EXPECT_GE(d(i, j), 0.0);
      EXPECT_LE(d(i, j), std::sqrt(std::log(2.0)));
    }
  }
  // White noise frames differ, but their mel spectra are alike.
  EXPECT_GT(d(2, 7), 0.0);
  EXPECT_LT(d(2, 7), 0.3);
}

TEST(PellorinAnalysis, PeriodicSoundGivesTheLagMinusOne)
{
  // A tone burst every 8 hops whose pitch glides a little from burst to
  // burst: the lag profile peaks at lags 8, 16, 24, ..., falling with the
  // lag, so the three highest are 8, 16 and 24.
  const index period = 8 * kHop;
  std::vector<double> sound(static_cast<std::size_t>(samplesFor(120)), 0.0);
  const double pi = std::acos(-1.0);
  double pitch = 1000;
  for (std::size_t start = 0; start + kWindow <= sound.size(); start += period, pitch += 20)
    for (index k = 0; k < kWindow; ++k)
      sound[start + static_cast<std::size_t>(k)] = (0.5 - 0.5 * std::cos(2 * pi * double(k) / kWindow))
                                                    * std::sin(2 * pi * pitch * double(k) / kRate);
  const Analysis a = analyse(sound, 0.3, true);
  EXPECT_EQ(a.model.mQuantizeStep, 7);
  EXPECT_EQ(a.info[2], 7);
  for (const auto& [i, j] : points(a.model)) EXPECT_EQ((j - i) % 7, 0) << i << " " << j;
}

TEST(PellorinAnalysis, QuantizeStepIsTheSmallestOfTheThreeHighestLagsMinusOne)
{
  // Distances that depend on the lag only, so that L[k] = 1 - f(k). The
  // three highest peaks lie at lags 12, 24 and 36; a lower one at lag 5 is
  // not among them and must not become the step.
  const index n = 80;
  auto f = [](index lag) {
    switch (lag)
    {
    case 0: return 0.0;
    case 5: return 0.45;
    case 12: return 0.1;
    case 24: return 0.15;
    case 36: return 0.2;
    default: return 0.5 + 0.001 * static_cast<double>(lag % 3);
    }
  };
  Eigen::MatrixXd d(n, n);
  for (index i = 0; i < n; ++i)
    for (index j = 0; j < n; ++j) d(i, j) = f(std::abs(i - j));
  Pellorin model = withDistances(d);
  model.findQuantizeStep();
  EXPECT_EQ(model.mQuantizeStep, 11);
}

TEST(PellorinAnalysis, FlatLagProfileHasNoPeriod)
{
  Pellorin model = withDistances(Eigen::MatrixXd::Constant(30, 30, 0.4));
  model.mQuantizeStep = 9;
  model.findQuantizeStep();
  EXPECT_EQ(model.mQuantizeStep, 0);
}

TEST(PellorinAnalysis, OnsetAtNoveltyPositionFlagsThatFrame)
{
  // The novelty of frames p and p + 1 is D(p, p + 1); a single jump there
  // stands out of its running median.
  for (index p : {1, 7, 17}) // novelty positions 1 .. N - 3 can peak
  {
    SCOPED_TRACE(p);
    Eigen::MatrixXd d = Eigen::MatrixXd::Constant(20, 20, 0.05);
    d.diagonal().setZero();
    d(p, p + 1) = d(p + 1, p) = 0.6;
    Pellorin model = withDistances(d);
    model.findOnsets();
    ASSERT_EQ(model.mOnsets.size(), 20);
    for (index f = 0; f < 20; ++f) EXPECT_EQ(model.mOnsets(f), f == p ? 1 : 0) << f;
  }
}

TEST(PellorinAnalysis, OnsetNeedsToRiseAboveTheMedianByMoreThanATenth)
{
  for (double rise : {0.09, 0.11})
  {
    Eigen::MatrixXd d = Eigen::MatrixXd::Constant(20, 20, 0.3);
    d.diagonal().setZero();
    d(9, 10) = d(10, 9) = 0.3 + rise;
    Pellorin model = withDistances(d);
    model.findOnsets();
    for (index f = 0; f < 20; ++f) EXPECT_EQ(model.mOnsets(f), f == 9 && rise > 0.1 ? 1 : 0) << f << " " << rise;
  }
}

TEST(PellorinFit, CandidatesInOrderOfStartThenEndWithDecimalIds)
{
  const index n = 9;
  Eigen::MatrixXd d = randomDistances(n, 2);
  d(1, 4) = std::numeric_limits<double>::quiet_NaN(); // never below a threshold
  Pellorin model = withDistances(d);
  model.fit(0.4, false);

  std::vector<std::pair<index, index>> expected;
  for (index i = 0; i < n; ++i)
    for (index j = i + 1; j < n; ++j)
      if (d(i, j) < 0.4) expected.emplace_back(i, j);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(points(model), expected);
  for (index r = 0; r < model.mCandidates.size(); ++r)
  {
    EXPECT_EQ(model.mCandidates.getIds()(r), std::to_string(r));
    EXPECT_EQ(model.mCandidates.getIndex(std::to_string(r)), r);
  }
  EXPECT_EQ(model.mNumCandidates, static_cast<index>(expected.size()));
  EXPECT_EQ(model.mTree.size(), model.mNumCandidates);
}

TEST(PellorinFit, ThresholdIsStrict)
{
  Eigen::MatrixXd d = Eigen::MatrixXd::Constant(4, 4, 0.25);
  d.diagonal().setZero();
  Pellorin model = withDistances(d);
  model.fit(0.25, false);
  EXPECT_EQ(model.mNumCandidates, 0);
  model.fit(std::nextafter(0.25, 1.0), false);
  EXPECT_EQ(model.mNumCandidates, 6);
}

TEST(PellorinFit, QuantizeStepsLengthsAndTakesOnsetPairsWhateverTheirDistance)
{
  const index n = 20;
  const Eigen::MatrixXd d = randomDistances(n, 4);
  Pellorin model = withDistances(d);
  model.mQuantizeStep = 3;
  model.mOnsets(1) = 1;
  model.mOnsets(11) = 1;
  model.fit(0.3, true);

  std::vector<std::pair<index, index>> expected;
  for (index i = 0; i < n; ++i)
    for (index j = i + 3; j < n; j += 3)
      if (d(i, j) < 0.3 || model.mOnsets(i) > 0) expected.emplace_back(i, j);
  EXPECT_EQ(points(model), expected);
  for (index j = 4; j < n; j += 3) EXPECT_NE(std::find(expected.begin(), expected.end(), std::make_pair(index{1}, j)), expected.end());

  // Quantize off: step 1, and onsets no longer count.
  model.fit(0.3, false);
  expected.clear();
  for (index i = 0; i < n; ++i)
    for (index j = i + 1; j < n; ++j)
      if (d(i, j) < 0.3) expected.emplace_back(i, j);
  EXPECT_EQ(points(model), expected);
}

TEST(PellorinFit, ThresholdAboveEveryDistanceTakesEveryPair)
{
  Pellorin model = withDistances(randomDistances(30, 6));
  model.fit(1.0, false);
  EXPECT_EQ(model.mNumCandidates, 30 * 29 / 2);
  model.mQuantizeStep = 4;
  model.fit(1.0, true);
  index expected = 0;
  for (index i = 0; i < 30; ++i) expected += (29 - i) / 4;
  EXPECT_EQ(model.mNumCandidates, expected);
}

TEST(PellorinAnalysis, BandCountBelowOneIsTakenAsOne)
{
  for (index bands : {0, -3})
  {
    const Analysis a = analyse(noise(samplesFor(6), 8), 0.3, false, bands);
    EXPECT_TRUE(a.model.mInitialised);
    EXPECT_EQ(a.model.mDistances.rows(), 6);
  }
}

TEST(PellorinAnalysis, UnknownMetricFindsNoDistanceCandidate)
{
  const Analysis a = analyse(noise(samplesFor(8), 8), 1.0, false, kBands, 99);
  EXPECT_TRUE(a.model.mInitialised);
  EXPECT_EQ(a.model.mNumCandidates, 0);
  EXPECT_EQ(a.model.mQuantizeStep, 0);
}

TEST(PellorinModel, CopiesShareTheTreeAndCopyTheRest)
{
  const Analysis a = analyse(noise(samplesFor(10), 12), 0.5, false);
  ASSERT_GT(a.model.mNumCandidates, 0);
  Pellorin copy = a.model;
  EXPECT_EQ(copy.mTree.root().get(), a.model.mTree.root().get());
  EXPECT_NE(copy.mCandidates.getData().data(), a.model.mCandidates.getData().data());
  EXPECT_NE(copy.mSpectrum.data(), a.model.mSpectrum.data());
  EXPECT_EQ(copy.mDistances, a.model.mDistances);
  EXPECT_EQ(points(copy), points(a.model));

  Pellorin moved = std::move(copy);
  EXPECT_EQ(moved.mTree.root().get(), a.model.mTree.root().get());
  EXPECT_EQ(moved.mNumCandidates, a.model.mNumCandidates);
}

TEST(PellorinMemoryGuard, RefusesASourceWhoseDistancesCannotFit)
{
  // Hop 1 over 2^22 samples: 4 million frames, 2^47 bytes of distances.
  const std::vector<double> sound(std::size_t{1} << 22, 0.0);
  Pellorin model;
  double info[4] = {};
  EXPECT_THROW(model.init(KesmoTensorView<const double, 1>(sound.data(), 0, index(sound.size())), kRate, 64, 64, 1,
                          8, kJensenShannon, 0.3, false, KesmoTensorView<double, 1>(info, 0, 4)),
               std::bad_alloc);
  EXPECT_FALSE(model.mInitialised);
  EXPECT_EQ(model.mSpectrum.size(), 0);
  EXPECT_EQ(model.mDistances.size(), 0);
}

TEST(PellorinMemoryGuard, RefusesMoreCandidatesThanMemoryHoldsAndKeepsTheModel)
{
  const double half = 0.5 * client::physicalMemoryBytes();
  if (half <= 0) GTEST_SKIP() << "physical memory unknown";
  // The smallest frame count for which every pair as a candidate would need
  // more than half the memory; its distances alone take about 2 % of it.
  const auto needed = [](index n) {
    return static_cast<double>(n) * static_cast<double>(n) * (sizeof(double) + 0.5 * Pellorin::candidateBytes(1));
  };
  index n = static_cast<index>(std::sqrt(half / (sizeof(double) + 0.5 * Pellorin::candidateBytes(1))));
  while (needed(n) - Pellorin::candidateBytes(n) / 2 <= half) n += 16;

  Pellorin model;
  model.mNumFrames = n;
  model.mDistances = Eigen::MatrixXd::Zero(n, n);
  model.mOnsets = KesmoTensor<std::int32_t, 1>(n);
  // Quantize with a step of n - 1 and an onset at frame 0: the one candidate [0, n - 1].
  model.mOnsets(0) = 1;
  model.mQuantizeStep = n - 1;
  model.fit(0.0, true);
  ASSERT_EQ(points(model), (std::vector<std::pair<index, index>>{{0, n - 1}}));

  // Threshold 1: n (n - 1) / 2 candidates, refused before any is made.
  EXPECT_THROW(model.fit(1.0, false), std::bad_alloc);
  EXPECT_EQ(points(model), (std::vector<std::pair<index, index>>{{0, n - 1}}));
  EXPECT_EQ(model.mNumCandidates, 1);
  EXPECT_EQ(model.mTree.size(), 1);
}

TEST(PellorinMemoryGuard, CandidateEstimateCoversWhatTheSetAndTreeHold)
{
  // Every candidate has a point, a string id, a hash entry and a tree node
  // with its own copy of the point; the estimate of the peak must cover what
  // they still hold once fit is done, without being far above it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own accounts";
#endif
  const index n = 448;
  Pellorin model = withDistances(Eigen::MatrixXd::Zero(n, n));
  const std::size_t before = mallinfo2().uordblks;
  model.fit(1.0, false);
  const double held = static_cast<double>(mallinfo2().uordblks - before);
  const index count = n * (n - 1) / 2;
  ASSERT_EQ(model.mNumCandidates, count);
  EXPECT_GT(held / static_cast<double>(count), 200.0);
  EXPECT_GE(Pellorin::candidateBytes(count), held);
  EXPECT_LE(Pellorin::candidateBytes(count), 2 * held);
}

} // namespace
} // namespace algorithm
} // namespace kesmo
