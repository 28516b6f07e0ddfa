// Analysis of the looping player's model: spectrum, period, onsets, loop
// candidates and the memory guard.

#include "algorithms/FrameAnalysis.hpp"
#include "algorithms/HelperThreads.hpp"
#include "framework/MemoryBudget.hpp"
#include "algorithms/DistanceFuncs.hpp"
#include "players/pellorin/Pellorin.hpp"
#include "support/PellorinFactory.hpp"
#include "support/PellorinSettings.hpp"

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

using namespace test::pellorin;

// The same seed gives the same sound, which lets a test analyse it twice and compare the results.
std::vector<double> noise(index samples, unsigned seed = 1)
{
  std::mt19937                           engine(seed);
  std::uniform_real_distribution<double> value(-0.5, 0.5);
  std::vector<double>                    out(static_cast<std::size_t>(samples));
  for (double& x : out) x = value(engine);
  return out;
}

// A sound of exactly `frames` STFT frames with the default sizes.
index samplesFor(index frames) { return (frames - 1) * kHop; }

// The info values start at -1, which no analysis here reports, so a value that init leaves
// unwritten shows up in the comparison.
struct Analysis
{
  Pellorin              model;
  std::array<double, 4> info{-1, -1, -1, -1};
};

// The view only points into the vector, so the sound must outlive it.
KesmoTensorView<const double, 1> view(const std::vector<double>& sound)
{
  return KesmoTensorView<const double, 1>(sound.data(), 0, static_cast<index>(sound.size()));
}

// A failed init is reported with EXPECT because ASSERT needs a function returning void. The caller
// still gets the model and has to look at ready() or the frame count itself.
Analysis analyse(const std::vector<double>& sound, double threshold, bool quantize, index bands = kBands,
                 index metric = kJensenShannon)
{
  Analysis             a;
  const client::Result result = a.model.init(view(sound), kRate, kWindow, kFFT, kHop, bands, metric, threshold,
                                             quantize, KesmoTensorView<double, 1>(a.info.data(), 0, 4));
  EXPECT_TRUE(result.ok()) << result.message();
  return a;
}

// The distances the analysis of `sound` computes (and drops once its
// candidates are built).
Eigen::MatrixXd distancesOf(const std::vector<double>& sound, index bands = kBands)
{
  // The order here is window, hop, FFT, whereas init takes window, FFT, hop. Swapping two of them
  // compiles without complaint, as all are of type index.
  const AnalysisSizes sizes{kWindow, kHop, kFFT};
  return frameDistancesOfSpectrum(spectrumFrames(view(sound), sizes), bands, kRate, sizes, kJensenShannon);
}

// Lists a model's loops as (start, end) pairs in the order found, so they can be compared with a
// plain vector of expected pairs.
const auto points = test::PellorinFactory::loops;

// A symmetric matrix with a zero diagonal and values below 0.8. Threshold 1 therefore admits every
// pair, and 0.4 about half of them.
Eigen::MatrixXd randomDistances(index n, unsigned seed)
{
  std::mt19937                           engine(seed);
  std::uniform_real_distribution<double> value(0, 0.8);
  Eigen::MatrixXd                        d = Eigen::MatrixXd::Zero(n, n);
  for (index i = 0; i < n; ++i)
    for (index j = i + 1; j < n; ++j) d(i, j) = d(j, i) = value(engine);
  return d;
}

// A single frame has no pair i < j, so even threshold 1 finds nothing. The loop is [0, 1), and the
// step and the number of candidates are 0.
TEST(PellorinAnalysis, OneFrameSourceHasNoPeriodOnsetOrCandidate)
{
  for (bool quantize : {false, true})
  {
    const Analysis a = analyse(noise(100), 1.0, quantize);
    EXPECT_TRUE(a.model.ready());
    ASSERT_EQ(a.model.numFrames(), 1);
    EXPECT_EQ(a.model.spectrum().rows(), 1);
    EXPECT_EQ(a.model.spectrum().cols(), kFFT / 2 + 1);
    const Eigen::MatrixXd distances = distancesOf(noise(100));
    ASSERT_EQ(distances.size(), 1);
    EXPECT_EQ(distances(0, 0), 0.0);
    EXPECT_EQ(a.model.onsets().size(), 1);
    EXPECT_EQ(a.model.onsets()(0), 0);
    EXPECT_EQ(a.model.candidates().size(), 0);
    EXPECT_EQ(a.model.numCandidates(), 0);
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
    ASSERT_EQ(a.model.numFrames(), frames);
    // A step of 0 stands for no period. Quantize is on here, yet the lengths then go up by 1: five
    // frames give all 5 x 4 / 2 = 10 pairs.
    EXPECT_EQ(a.model.quantizeStep(), 0);
    EXPECT_EQ(a.model.numCandidates(), frames * (frames - 1) / 2);
    EXPECT_EQ(a.info, (std::array<double, 4>{0, double(frames), 0, double(frames * (frames - 1) / 2)}));
  }
}

// A candidate must lie strictly below the threshold, and no distance is below 0. Quantize has to
// be off, since with it an onset frame would give candidates at any distance.
TEST(PellorinAnalysis, ThresholdZeroWithoutQuantizeHasNoCandidates)
{
  const Analysis a = analyse(noise(samplesFor(40), 5), 0.0, false);
  ASSERT_EQ(a.model.numFrames(), 40);
  EXPECT_EQ(a.model.numCandidates(), 0);
  EXPECT_EQ(a.model.candidates().size(), 0);
  EXPECT_EQ(a.model.playback().loopStart, 0);
  EXPECT_EQ(a.model.playback().loopEnd, 40);
  EXPECT_EQ(a.info[0], 0);
  EXPECT_EQ(a.info[1], 40);
  // The step is reported even though quantize is off and it plays no part in choosing candidates.
  EXPECT_EQ(a.info[2], static_cast<double>(a.model.quantizeStep()));
  EXPECT_EQ(a.info[3], 0);
}

TEST(PellorinAnalysis, DistancesAreJensenShannonOfMelFramesWithZeroDiagonal)
{
  const Eigen::MatrixXd d = distancesOf(noise(samplesFor(12), 9));
  ASSERT_EQ(d.rows(), 12);
  ASSERT_EQ(d.cols(), 12);
  for (index i = 0; i < 12; ++i)
  {
    EXPECT_EQ(d(i, i), 0.0);
    for (index j = 0; j < 12; ++j)
    {
      EXPECT_EQ(d(i, j), d(j, i));
      EXPECT_GE(d(i, j), 0.0);
      // With natural logarithms the Jensen-Shannon distance is at most sqrt(ln 2), about 0.833,
      // which is why threshold 1 admits every pair in these tests.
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
  const index         period = 8 * kHop;
  std::vector<double> sound(static_cast<std::size_t>(samplesFor(120)), 0.0);
  const double        pi = std::acos(-1.0);
  double              pitch = 1000;
  // Each burst fills one window and is placed only if it fits whole; the rest stays silent. The
  // first is at 1000 Hz, the next, 8 hops later, at 1020 Hz. The glide makes distant bursts less
  // alike, and so the lag peaks fall.
  for (std::size_t start = 0; start + kWindow <= sound.size(); start += period, pitch += 20)
    for (index k = 0; k < kWindow; ++k)
      sound[start + static_cast<std::size_t>(k)] =
        (0.5 - 0.5 * std::cos(2 * pi * double(k) / kWindow)) * std::sin(2 * pi * pitch * double(k) / kRate);
  const Analysis a = analyse(sound, 0.3, true);
  // The smallest of the lags 8, 16 and 24 is 8, and one less is 7.
  EXPECT_EQ(a.model.quantizeStep(), 7);
  EXPECT_EQ(a.info[2], 7);
  // The step holds for onset pairs as well as for those below the threshold, so no length may
  // leave a remainder.
  for (const auto& [i, j] : points(a.model)) EXPECT_EQ((j - i) % 7, 0) << i << " " << j;
}

TEST(PellorinAnalysis, QuantizeStepIsTheSmallestOfTheThreeHighestLagsMinusOne)
{
  // Distances that depend on the lag only, so that L[k] = 1 - f(k). The
  // three highest peaks lie at lags 12, 24 and 36; a lower one at lag 5 is
  // not among them and must not become the step.
  const index n = 80;
  // In terms of L the peaks are 0.9 at lag 12, 0.85 at 24 and 0.8 at 36. Lag 5 reaches 0.55, above
  // the background of about 0.5 but only fourth. The small ripple of lag % 3 keeps the background
  // from being flat and adds many low peaks that must lose as well.
  auto        f = [](index lag) {
    switch (lag)
    {
    case 0:
      return 0.0;
    case 5:
      return 0.45;
    case 12:
      return 0.1;
    case 24:
      return 0.15;
    case 36:
      return 0.2;
    default:
      return 0.5 + 0.001 * static_cast<double>(lag % 3);
    }
  };
  Eigen::MatrixXd d(n, n);
  for (index i = 0; i < n; ++i)
    for (index j = 0; j < n; ++j) d(i, j) = f(std::abs(i - j));
  // min(12, 24, 36) - 1 = 11. Had lag 5 been counted, the result would be 4.
  EXPECT_EQ(Pellorin::findQuantizeStep(d), 11);
}

// In a constant profile no lag rises above its neighbours, so there is no peak to choose from and
// the result is 0.
TEST(PellorinAnalysis, FlatLagProfileHasNoPeriod)
{
  EXPECT_EQ(Pellorin::findQuantizeStep(Eigen::MatrixXd::Constant(30, 30, 0.4)), 0);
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
    const KesmoTensor<std::int32_t, 1> onsets = Pellorin::findOnsets(d);
    ASSERT_EQ(onsets.size(), 20);
    // The flag goes to the frame before the jump, p, and not to p + 1. There is one flag per frame
    // although there is one novelty value fewer.
    for (index f = 0; f < 20; ++f) EXPECT_EQ(onsets(f), f == p ? 1 : 0) << f;
  }
}

TEST(PellorinAnalysis, OnsetNeedsToRiseAboveTheMedianByMoreThanATenth)
{
  for (double rise : {0.09, 0.11})
  {
    Eigen::MatrixXd d = Eigen::MatrixXd::Constant(20, 20, 0.3);
    d.diagonal().setZero();
    // The running median stays at 0.3, since only one value differs. A novelty of 0.39 is too
    // little and 0.41 is enough.
    d(9, 10) = d(10, 9) = 0.3 + rise;
    const KesmoTensor<std::int32_t, 1> onsets = Pellorin::findOnsets(d);
    for (index f = 0; f < 20; ++f) EXPECT_EQ(onsets(f), f == 9 && rise > 0.1 ? 1 : 0) << f << " " << rise;
  }
}

TEST(PellorinFit, CandidatesInOrderOfStartThenEndEachFoundByTheTree)
{
  const index     n = 9;
  Eigen::MatrixXd d = randomDistances(n, 2);
  // Comparing with NaN gives false, so the pair (1, 4) drops out of both the fit and the expected
  // list.
  d(1, 4) = std::numeric_limits<double>::quiet_NaN(); // never below a threshold
  const Pellorin model = test::PellorinFactory::fitted(d, 0.4, false);

  std::vector<std::pair<index, index>> expected;
  for (index i = 0; i < n; ++i)
    for (index j = i + 1; j < n; ++j)
      if (d(i, j) < 0.4) expected.emplace_back(i, j);
  // With an empty list the comparisons below would hold without testing anything.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(points(model), expected);
  // The tree holds every candidate once: each is its own nearest.
  const LoopCandidates& candidates = model.candidates();
  for (const auto& [i, j] : expected)
  {
    // The query is the candidate's own point, at distance zero, and no two candidates are equal,
    // so the answer is unique. nearest returns a position in the tree's layout, not in the order
    // found.
    const index found = candidates.nearest(double(i), double(j));
    ASSERT_GE(found, 0);
    EXPECT_EQ(candidates[found], (LoopCandidates::Loop{i, j}));
  }
  EXPECT_EQ(model.numCandidates(), static_cast<index>(expected.size()));
  EXPECT_EQ(candidates.size(), model.numCandidates());
}

TEST(PellorinFit, ThresholdIsStrict)
{
  Eigen::MatrixXd d = Eigen::MatrixXd::Constant(4, 4, 0.25);
  d.diagonal().setZero();
  EXPECT_EQ(test::PellorinFactory::fitted(d, 0.25, false).numCandidates(), 0);
  // nextafter gives the very next double above 0.25, so the smallest possible rise takes the
  // result from none to all 4 x 3 / 2 = 6 pairs.
  EXPECT_EQ(test::PellorinFactory::fitted(d, std::nextafter(0.25, 1.0), false).numCandidates(), 6);
}

TEST(PellorinFit, QuantizeStepsLengthsAndTakesOnsetPairsWhateverTheirDistance)
{
  const index              n = 20;
  const Eigen::MatrixXd    d = randomDistances(n, 4);
  const std::vector<index> onsets = {1, 11};
  const auto     isOnset = [&](index i) { return std::find(onsets.begin(), onsets.end(), i) != onsets.end(); };
  const Pellorin model = test::PellorinFactory::fitted(d, 0.3, true, 3, onsets);

  std::vector<std::pair<index, index>> expected;
  // Lengths are 3, 6, 9 and so on. Only the start frame is asked for an onset: a pair that merely
  // ends at frame 11 still has to lie below the threshold.
  for (index i = 0; i < n; ++i)
    for (index j = i + 3; j < n; j += 3)
      if (d(i, j) < 0.3 || isOnset(i)) expected.emplace_back(i, j);
  EXPECT_EQ(points(model), expected);
  // Row 1 is an onset, so 4, 7, 10, 13, 16 and 19 must all be there. This is checked apart from
  // the comparison above, whose expected list is built by the same rule.
  for (index j = 4; j < n; j += 3)
    EXPECT_NE(std::find(expected.begin(), expected.end(), std::make_pair(index{1}, j)), expected.end());

  // Quantize off: step 1, and onsets no longer count.
  const Pellorin unquantized = test::PellorinFactory::fitted(d, 0.3, false, 3, onsets);
  expected.clear();
  for (index i = 0; i < n; ++i)
    for (index j = i + 1; j < n; ++j)
      if (d(i, j) < 0.3) expected.emplace_back(i, j);
  EXPECT_EQ(points(unquantized), expected);
}

TEST(PellorinFit, ThresholdAboveEveryDistanceTakesEveryPair)
{
  const Eigen::MatrixXd d = randomDistances(30, 6);
  EXPECT_EQ(test::PellorinFactory::fitted(d, 1.0, false).numCandidates(), 30 * 29 / 2);
  index expected = 0;
  // A start i has (29 - i) / 4 lengths that fit: 7 for i = 0, with ends 4 to 28, and none from i =
  // 26 on.
  for (index i = 0; i < 30; ++i) expected += (29 - i) / 4;
  EXPECT_EQ(test::PellorinFactory::fitted(d, 1.0, true, 4).numCandidates(), expected);
}

TEST(PellorinFit, ReadsOnlyTheUpperTriangle)
{
  // The analysis's distances are symmetric; the pairs i < j are read as
  // D(i, j), so what lies below the diagonal never counts.
  const index     n = 40;
  Eigen::MatrixXd d = randomDistances(n, 7);
  Eigen::MatrixXd lower = d;
  // A zero read from here would add a candidate at threshold 0.4, and a NaN would drop one or
  // spread through the sums of the lag profile. Either would show in the comparisons below.
  for (index i = 0; i < n; ++i)
    for (index j = 0; j < i; ++j) lower(i, j) = (i + j) % 2 ? 0.0 : std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(points(test::PellorinFactory::fitted(lower, 0.4, false)),
            points(test::PellorinFactory::fitted(d, 0.4, false)));
  EXPECT_EQ(Pellorin::findQuantizeStep(lower), Pellorin::findQuantizeStep(d));
}

TEST(PellorinFit, LargeFitsComeOutInTheOrderFound)
{
  // Enough frames for several tasks of rows and for the tree's helper
  // threads; a few onset rows, a step, NaN among the distances.
  const index     n = 1500;
  Eigen::MatrixXd d = randomDistances(n, 11);
  // For i = 97 the column is 679, above the diagonal, where the pair drops out unless its row is
  // an onset. For i = 485 it is 395, below the diagonal, where it is never read.
  for (index i = 0; i < n; i += 97) d(i, (i * 7) % n) = std::numeric_limits<double>::quiet_NaN();
  // Frame 1499 is the last one: as an onset it has no later frame to pair with and adds nothing.
  const std::vector<index> onsets = {3, 700, 1499};
  HelperThreads            helpers(4);
  for (const auto& [quantize, step] : {std::pair<bool, index>{false, 0}, {true, 5}})
  {
    // The rows are shared out among helper threads, but the list must come out as the plain double
    // loop below writes it, by start and then by end.
    const Pellorin model = test::PellorinFactory::fitted(d, 0.5, quantize, step, onsets, &helpers);
    std::vector<std::pair<index, index>> expected;
    const index                          by = quantize ? step : 1;
    for (index i = 0; i < n; ++i)
      for (index j = i + by; j < n; j += by)
        if (d(i, j) < 0.5 || (quantize && std::find(onsets.begin(), onsets.end(), i) != onsets.end()))
          expected.emplace_back(i, j);
    // Makes sure that both rounds are large: more than 65536 candidates each, also with step 5,
    // which leaves about a fifth of the pairs.
    ASSERT_GT(expected.size(), std::size_t{1} << 16);
    EXPECT_EQ(points(model), expected);
  }
}

TEST(PellorinFit, CountsFirstAndBuildsNothingThatIsRefused)
{
  const index           n = 50;
  const Eigen::MatrixXd d = randomDistances(n, 8);
  index                 asked = -1;
  // fit counts the candidates, hands the number to the callback and builds them only if it returns
  // true; on false there is no result. The -1 in asked would remain if the callback were never
  // called.
  const auto refused = Pellorin::fit(d, KesmoTensor<std::int32_t, 1>(n), 0, 1.0, false, [&](index count) {
    asked = count;
    return false;
  });
  EXPECT_FALSE(refused.has_value());
  // 50 x 49 / 2 = 1225, the full count, so it is known before anything is built.
  EXPECT_EQ(asked, n * (n - 1) / 2);
  const auto admitted =
    Pellorin::fit(d, KesmoTensor<std::int32_t, 1>(n), 0, 1.0, false, [](index) { return true; });
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(admitted->size(), n * (n - 1) / 2);
}

// 0 and -3 must give the same info values and the same number of candidates as one band on the
// same noise.
TEST(PellorinAnalysis, BandCountBelowOneIsTakenAsOne)
{
  for (index bands : {0, -3})
  {
    const Analysis a = analyse(noise(samplesFor(6), 8), 0.3, false, bands);
    EXPECT_TRUE(a.model.ready());
    EXPECT_EQ(a.model.numFrames(), 6);
    const Analysis one = analyse(noise(samplesFor(6), 8), 0.3, false, 1);
    EXPECT_EQ(a.info, one.info);
    EXPECT_EQ(a.model.numCandidates(), one.model.numCandidates());
  }
}

// An unknown metric is not an error: init still succeeds and the model can be played. At threshold
// 1 the known metric would admit all 28 pairs of the eight frames; here there are none, and no
// period either.
TEST(PellorinAnalysis, UnknownMetricFindsNoDistanceCandidate)
{
  const Analysis a = analyse(noise(samplesFor(8), 8), 1.0, false, kBands, 99);
  EXPECT_TRUE(a.model.ready());
  EXPECT_EQ(a.model.numCandidates(), 0);
  EXPECT_EQ(a.model.quantizeStep(), 0);
}

TEST(PellorinModel, CopiesShareTheTreeAndCopyTheRest)
{
  const Analysis a = analyse(noise(samplesFor(10), 12), 0.5, false);
  ASSERT_GT(a.model.numCandidates(), 0);
  Pellorin copy = a.model;
  // The records are shared and the spectrum is duplicated, so copying a model costs mainly its
  // spectrum. The check that the pointers differ comes with one that the values are equal.
  EXPECT_TRUE(copy.candidates().sharesRecordsWith(a.model.candidates()));
  EXPECT_NE(copy.spectrum().data(), a.model.spectrum().data());
  EXPECT_TRUE(
    std::equal(copy.spectrum().data(), copy.spectrum().data() + copy.spectrum().size(), a.model.spectrum().data()));
  EXPECT_EQ(points(copy), points(a.model));
  // Each copy holds a share of the budget of its own.
  EXPECT_GT(a.model.memoryBytes(), 0);
  EXPECT_EQ(copy.memoryBytes(), a.model.memoryBytes());

  // From here on only moved is looked at, since copy has given up its content.
  Pellorin moved = std::move(copy);
  EXPECT_TRUE(moved.candidates().sharesRecordsWith(a.model.candidates()));
  EXPECT_EQ(moved.numCandidates(), a.model.numCandidates());
  EXPECT_EQ(moved.memoryBytes(), a.model.memoryBytes());
}

TEST(PellorinMemoryGuard, RefusesASourceWhoseDistancesCannotFit)
{
  // Hop 1 over 2^22 samples: 4 million frames, 2^47 bytes of distances.
  const std::vector<double> sound(std::size_t{1} << 22, 0.0);
  Pellorin                  model;
  double                    info[4] = {};
  // The budget counts for the whole process, so the test compares with what was held before rather
  // than with zero.
  const double              held = client::MemoryBudget::heldBytes();
  const client::Result      result = model.init(view(sound), kRate, 64, 64, 1, 8, kJensenShannon, 0.3, false,
                                                KesmoTensorView<double, 1>(info, 0, 4));
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.message(), "Source too long to analyse");
  EXPECT_FALSE(model.ready());
  EXPECT_EQ(model.spectrum().size(), 0);
  // A refusal must leave no reservation behind, or later analyses would find less room than there
  // is.
  EXPECT_EQ(client::MemoryBudget::heldBytes(), held);
}

TEST(PellorinMemoryGuard, RefusesMoreCandidatesThanMemoryHoldsAndKeepsTheModel)
{
  // A steady tone: every pair of its frames is alike, so at threshold 1
  // every pair is a candidate. The budget is held down to what the
  // analysis needs with half of its candidates.
  const index         frames = 1200;
  std::vector<double> tone(static_cast<std::size_t>(samplesFor(frames)));
  for (std::size_t t = 0; t < tone.size(); ++t) tone[t] = 0.5 * std::sin(0.05 * double(t));
  const index  bins = kFFT / 2 + 1;
  const index  pairs = frames * (frames - 1) / 2;
  const double analysis = Pellorin::analysisBytes(index(tone.size()), kWindow, kHop, kFFT, kBands);
  // The analysis is checked against two estimates, one before the distances and one once the
  // candidates are counted. The larger of the two is the room that half of the 719400 pairs would
  // need.
  const double withHalf = std::max(analysis, Pellorin::fitBytes(frames, bins, pairs / 2));
  // Without this the full set might fit into the room left, and the refusal below would not be
  // tested.
  ASSERT_GT(Pellorin::fitBytes(frames, bins, pairs), withHalf);
  const Analysis before = analyse(noise(samplesFor(30), 3), 0.5, false);
  ASSERT_TRUE(before.model.ready());
  // Read after the earlier model was analysed, so its share is part of the figure.
  const double              held = client::MemoryBudget::heldBytes();
  client::MemoryReservation rest =
    client::MemoryReservation::take(client::MemoryBudget::availableBytes() - withHalf);
  ASSERT_TRUE(rest);

  Pellorin             model;
  double               info[4] = {};
  const client::Result refused = model.init(view(tone), kRate, kWindow, kFFT, kHop, kBands, kJensenShannon, 1.0,
                                            false, KesmoTensorView<double, 1>(info, 0, 4));
  EXPECT_EQ(refused.message(), "Source too long to analyse");
  EXPECT_FALSE(model.ready());
  EXPECT_EQ(model.numCandidates(), 0);
  // The refused analysis gave its share back; the model analysed before is
  // untouched.
  EXPECT_EQ(client::MemoryBudget::heldBytes(), held + rest.bytes());
  EXPECT_TRUE(before.model.ready());
  EXPECT_EQ(before.model.numFrames(), 30);

  // With the room given back, the same analysis takes every pair.
  rest.reset();
  // The same model object is used again, which shows that a refused init leaves it fit for
  // another.
  const client::Result done = model.init(view(tone), kRate, kWindow, kFFT, kHop, kBands, kJensenShannon, 1.0, false,
                                         KesmoTensorView<double, 1>(info, 0, 4));
  ASSERT_TRUE(done.ok()) << done.message();
  EXPECT_EQ(model.numCandidates(), pairs);
  // What the finished model holds in the budget is its own estimate, without the distances, which
  // are dropped once the candidates are built.
  EXPECT_EQ(model.memoryBytes(), Pellorin::modelBytes(frames, bins, pairs));
}

TEST(PellorinMemoryGuard, CandidateEstimateIsWhatTheRecordsHold)
{
  // The candidates are one block of records and nothing else: 4 bytes each
  // up to 65536 frames, 8 beyond.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own accounts";
#endif
  // glibc counts blocks taken from its arenas in uordblks and large ones mapped on their own in
  // hblkhd. The records may end up in either, so both are added.
  const auto heapBytes = [] {
    const auto info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
  };
  for (const index frames : {index{448}, index{70000}})
  {
    SCOPED_TRACE(frames);
    test::PellorinFactory::FramePairs pairs;
    // Both rounds have the same 448 x 447 / 2 = 100128 pairs, only spread wider in the second:
    // 70000 / 448 = 156, so the last frame used is 447 x 156 = 69732, which needs more than 16
    // bits.
    for (index i = 0; i < 448; ++i)
      for (index j = i + 1; j < 448; ++j) pairs.emplace_back(i * (frames / 448), j * (frames / 448));
    // Created before the first reading, so that what the helpers themselves hold does not count as
    // the records' memory.
    HelperThreads        helpers(1);
    const double         before = heapBytes();
    const LoopCandidates candidates = test::PellorinFactory::candidates(pairs, frames, &helpers);
    const double         held = heapBytes() - before;
    const index          count = candidates.size();
    ASSERT_EQ(count, index(pairs.size()));
    // Up to 65536 frames the numbers 0 to 65535 fit into 16 bits, and a start and an end take 4
    // bytes. Here that makes about 400 kB, and twice as much in the second round.
    EXPECT_EQ(LoopCandidates::recordBytes(frames), frames <= 65536 ? 4 : 8);
    EXPECT_NEAR(LoopCandidates::bytes(count, frames) / held, 1.0, 0.03);
  }
}

} // namespace
} // namespace algorithm
} // namespace kesmo
