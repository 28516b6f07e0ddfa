#include "players/suvasta/Suvasta.hpp"
#include "support/AllocationCounter.hpp"
#include "support/DenseGraphWalk.hpp"
#include "support/ModelFactory.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace kesmo {
namespace algorithm {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
using test::FrameMatrix;

struct Params
{
  double threshold = 0.3;
  index  minDur = 10;
  index  minDist = 10;
  index  forget = 1;
  double start = 0.0;
};

// A model filled by hand: frame i's spectrum holds (i, b) in bin b.
Suvasta handMade(const FrameMatrix& distances, double threshold, std::uint32_t seed = 1, index bins = 3,
                 index forgetCapacity = TransitionMemory::kDefaultCapacity)
{
  return test::SuvastaFactory::handMade(distances, threshold, seed, bins, forgetCapacity);
}

using test::ramp;

index hop(Suvasta& m, const Params& p)
{
  std::vector<std::complex<double>> frame(static_cast<std::size_t>(m.numBins()));
  double                            info[2] = {0, 0};
  m.step(p.threshold, p.minDur, p.minDist, p.forget, p.start,
         KesmoTensorView<std::complex<double>, 1>(frame.data(), 0, m.numBins()), info);
  return m.currentFrame();
}

// The playback in its plainest form, over a dense graph and dense forget
// counts (see DenseGraphWalk), every frame pair adjacent.
struct DenseSuvasta : test::DenseGraphWalk
{
  index framesSinceJump = 0;

  DenseSuvasta(const FrameMatrix& d, double t, std::uint32_t seed)
    : DenseGraphWalk(withoutDiagonal(d), Eigen::MatrixXd::Ones(d.rows(), d.rows()), t, seed)
  {}

  static FrameMatrix withoutDiagonal(FrameMatrix d)
  {
    d.diagonal().setZero();
    return d;
  }

  void linear(index c, index forget, bool remember)
  {
    const index next = (c + 1) % n;
    if (remember) forgetCounts(c, next) = static_cast<double>(forget);
    currentFrame = next;
  }

  void step(const Params& p)
  {
    const index c = currentFrame;
    if (startHop(p.threshold, p.start))
    {
      framesSinceJump = 0;
      return;
    }
    if (framesSinceJump < p.minDur)
    {
      framesSinceJump += 1;
      linear(c, p.forget, false);
      return;
    }
    if (edgeCount(c) <= 0)
    {
      linear(c, p.forget, true);
      return;
    }
    std::vector<index> candidates;
    for (index j = 0; j < n; ++j)
      if (std::abs(j - c) > p.minDist && graph(c, j) > 0 && forgetCounts(c, j) <= 0) candidates.push_back(j);
    if (candidates.empty())
    {
      linear(c, p.forget, true);
      return;
    }
    const double u = uniform(engine);
    const index  j = candidates[static_cast<std::size_t>(u * static_cast<double>(candidates.size()))];
    forgetCounts(c, j) = static_cast<double>(p.forget);
    framesSinceJump = 0;
    currentFrame = j;
  }
};

TEST(SuvastaStep, OneFramePlaysFrameZeroAtEveryHop)
{
  for (double threshold : {0.3, 0.0, kNaN, 1.0})
  {
    Suvasta m = handMade(FrameMatrix::Zero(1, 1), threshold);
    Params  p{threshold, 1, 1, 3, 0.0};
    for (int h = 0; h < 20; ++h)
    {
      p.start = (h % 3) / 2.0; // moving the start point changes nothing with one frame
      EXPECT_EQ(hop(m, p), 0) << "threshold " << threshold << " hop " << h;
    }
  }
}

TEST(SuvastaStep, StartPointRoundsHalfToEven)
{
  struct Case
  {
    index  n;
    double start;
    index  frame;
  };
  const Case cases[] = {{4, 0.5, 2},   {6, 0.5, 2},   {4, 0.0, 0},   {4, 1.0, 3}, {6, 1.0, 5},
                        {3, 0.505, 1}, {5, 0.625, 2}, {5, 0.875, 4}, {7, kNaN, 0}};
  for (const Case& c : cases)
  {
    Suvasta m = handMade(ramp(c.n), 0.3);
    EXPECT_EQ(hop(m, {0.3, 10, 10, 1, c.start}), c.frame) << "N " << c.n << " start " << c.start;
    EXPECT_EQ(m.lastStart(), c.frame);
    EXPECT_EQ(m.framesSinceJump(), 0);
  }
}

TEST(SuvastaStep, StartJumpLandsOnTheTargetWhenNoFrameHasAnEdge)
{
  for (double threshold : {0.0, kNaN})
  {
    Suvasta m = handMade(ramp(6), 0.3);
    EXPECT_EQ(hop(m, {threshold, 1, 1, 1, 0.6}), 3); // round(3.0)
    EXPECT_EQ(hop(m, {threshold, 1, 1, 1, 0.1}), 0); // round(0.5) = 0
    EXPECT_EQ(m.lastStart(), 0);
  }
}

TEST(SuvastaStep, MinimumDurationStepsInOrderBeforeADecision)
{
  Suvasta      m = handMade(ramp(12), 1.0, 7);
  const Params p{1.0, 3, 2, 1, 0.0};
  EXPECT_EQ(hop(m, p), 0); // start jump
  const std::mt19937 before = m.randomEngine();
  for (index h = 1; h <= 3; ++h)
  {
    EXPECT_EQ(hop(m, p), h);
    EXPECT_EQ(m.framesSinceJump(), h);
  }
  EXPECT_EQ(m.randomEngine(), before); // no draw while the minimum duration runs

  const index j = hop(m, p); // decision from frame 3: everything is joined at threshold 1
  EXPECT_GT(std::abs(j - 3), 2);
  EXPECT_EQ(m.framesSinceJump(), 0);
  EXPECT_EQ(m.forgetCounts().count(3, j), 1);
  EXPECT_NE(m.randomEngine(), before);
  for (index h = 1; h <= 3; ++h) EXPECT_EQ(hop(m, p), (j + h) % 12);
}

TEST(SuvastaStep, DecisionWithoutCandidateStepsOnAndRemembersIt)
{
  // Each frame is close only to its immediate neighbours: with minDist 2
  // no joined frame is far enough.
  Suvasta      m = handMade(ramp(8), 0.2, 3); // joins |i - j| <= 1
  const Params p{0.2, 2, 2, 4, 0.0};
  EXPECT_EQ(hop(m, p), 0);
  EXPECT_EQ(hop(m, p), 1);
  EXPECT_EQ(hop(m, p), 2);
  const std::mt19937 before = m.randomEngine();
  EXPECT_EQ(hop(m, p), 3); // decision at frame 2 finds nothing
  EXPECT_EQ(m.forgetCounts().count(2, 3), 4);
  EXPECT_EQ(m.framesSinceJump(), 2); // unchanged: the next hop decides again
  EXPECT_EQ(hop(m, p), 4);
  EXPECT_EQ(m.forgetCounts().count(3, 4), 4);
  EXPECT_EQ(m.forgetCounts().count(2, 3), 3);
  EXPECT_EQ(m.randomEngine(), before); // no draw without a candidate

  // The same through the edge count: at threshold 0 no frame has an edge.
  const Params none{0.0, 2, 2, 5, 0.0};
  EXPECT_EQ(hop(m, none), 5);
  EXPECT_EQ(m.forgetCounts().count(4, 5), 5);
  EXPECT_EQ(m.framesSinceJump(), 2);
}

TEST(SuvastaStep, NoThresholdPlaysStraightThroughWithWrapAround)
{
  for (double threshold : {0.0, kNaN})
  {
    Suvasta m = handMade(ramp(5), 0.3);
    Params  p{threshold, 1, 1, 2, 0.6}; // s = round(2.4) = 2
    for (index h = 0; h < 23; ++h) EXPECT_EQ(hop(m, p), (2 + h) % 5) << "threshold " << threshold << " hop " << h;
    EXPECT_TRUE(std::isnan(threshold) ? std::isnan(m.threshold()) : m.threshold() == threshold);
  }
}

TEST(SuvastaStep, ThresholdChangeTakesEffectAtTheNextHop)
{
  Suvasta m = handMade(ramp(10), 1.0, 5);
  Params  p{1.0, 1, 1, 1, 0.0};
  hop(m, p);
  hop(m, p);          // frame 1, minimum duration served
  p.threshold = 0.05; // every frame is now joined only to itself
  for (index h = 2; h < 15; ++h) EXPECT_EQ(hop(m, p), h % 10);
  EXPECT_EQ(m.threshold(), 0.05);
}

TEST(SuvastaStep, ForgetKeepsATransitionOutOfDecisionsForItsHops)
{
  // Four frames, all joined, minDist 1, minimum duration 1: decisions come
  // every other hop, often from the same frame. forget 3 must keep a taken
  // transition out of the decisions of the next 2 hops; with forget 1 such
  // repeats must happen, or the check below could not fail.
  for (index forget : {3, 1})
  {
    Suvasta                              m = handMade(FrameMatrix::Zero(4, 4), 1.0, 11);
    const Params                         p{1.0, 1, 1, forget, 0.0};
    std::vector<std::pair<index, index>> lastTaken(16, {-1000, -1});
    index                                c = hop(m, p);
    int                                  repeatsWithinForget = 0;
    for (index h = 1; h < 4000; ++h)
    {
      const bool  decides = m.framesSinceJump() >= p.minDur;
      const index next = hop(m, p);
      if (decides && m.framesSinceJump() == 0)
      {
        auto& taken = lastTaken[static_cast<std::size_t>(c * 4 + next)];
        if (h - taken.first < 3) ++repeatsWithinForget;
        taken.first = h;
      }
      c = next;
    }
    if (forget == 3)
      EXPECT_EQ(repeatsWithinForget, 0);
    else
      EXPECT_GT(repeatsWithinForget, 0);
  }
}

// Random small models and parameter streams against the dense pass; with
// forgetCapacity and maxForget the forget memory is a table of that
// capacity and no more transitions than that are blocked at once.
void runAgainstDense(std::uint32_t streamSeed, index forgetCapacity, index maxForget, long& draws, index& tabled)
{
  std::mt19937                           rng(streamSeed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int model = 0; model < 300; ++model)
  {
    const index         n = 1 + static_cast<index>(rng() % 12);
    FrameMatrix         d(n, n);
    std::vector<double> levels;
    for (index i = 0; i < n; ++i)
      for (index j = i; j < n; ++j)
      {
        double v = std::round(unit(rng) * 8.0) / 10.0; // repeated values, so thresholds hit them
        if (rng() % 23 == 0) v = kNaN;
        d(i, j) = d(j, i) = v;
        levels.push_back(v);
      }
    if (rng() % 4 == 0) d.diagonal().setConstant(kNaN); // the analysis zeroes it whatever it held
    const double        threshold0 = unit(rng);
    const std::uint32_t seed = rng();
    Suvasta             fast = handMade(d, threshold0, seed, 3, forgetCapacity);
    DenseSuvasta        dense(d, threshold0, seed);
    tabled += fast.forgetCounts().capacity() == forgetCapacity;

    Params p{threshold0, 1 + static_cast<index>(rng() % 3), static_cast<index>(rng() % 4), 1, 0.0};
    for (int h = 0; h < 400; ++h)
    {
      switch (rng() % 6)
      {
      case 0:
        p.threshold = unit(rng);
        break;
      case 1:
        p.threshold = levels[rng() % levels.size()];
        break;
      case 2:
        p.threshold = (rng() % 2) ? kNaN : 0.0;
        break;
      default:
        break;
      }
      if (rng() % 25 == 0) p.start = unit(rng);
      if (rng() % 60 == 0) p.start = kNaN;
      if (rng() % 40 == 0) p.start = std::min(1.0, p.start + 0.01);
      if (rng() % 30 == 0) p.minDist = static_cast<index>(rng() % (n + 2)) - 1;
      if (rng() % 30 == 0) p.minDur = static_cast<index>(rng() % 4);
      if (rng() % 10 == 0) p.forget = std::min(static_cast<index>(rng() % 9) - 1, maxForget);
      if (rng() % 200 == 0) p.forget = maxForget;

      const std::mt19937 engine = dense.engine;
      dense.step(p);
      draws += engine != dense.engine;
      const index frame = hop(fast, p);
      ASSERT_EQ(frame, dense.currentFrame) << "model " << model << " hop " << h << " N " << n;
      ASSERT_EQ(fast.framesSinceJump(), dense.framesSinceJump);
      ASSERT_EQ(fast.lastStart(), dense.lastStart);
      for (index i = 0; i < n; ++i)
        for (index j = 0; j < n; ++j)
          ASSERT_EQ(static_cast<double>(fast.forgetCounts().count(i, j)), std::max(dense.forgetCounts(i, j), 0.0))
            << "model " << model << " hop " << h << " (" << i << ", " << j << ")";
    }
    EXPECT_EQ(fast.randomEngine(), dense.engine);
    EXPECT_EQ(fast.forgetCounts().evictions(), 0);
  }
}

// The strongest check: the expiry hops and on-demand edges against the
// literal dense pass, on random small models and random parameter streams
// (thresholds that change every hop, hit distances exactly or are NaN;
// start points that move, some by less than a frame; any minDist, forget
// counts of every size), with the same seed: the same frames, the same
// forget counts and the same engine state at every hop.
TEST(SuvastaStep, MatchesTheDensePassOnRandomModels)
{
  long  draws = 0;
  index tabled = 0;
  runAgainstDense(20240601, TransitionMemory::kDefaultCapacity, std::numeric_limits<index>::max(), draws, tabled);
  EXPECT_GT(draws, 10000); // random jumps were a large part of the comparison
}

// The same with four transitions kept in a table of 16 slots (models of 6
// frames and more are keyed into it) and a forget time of at most 4.
TEST(SuvastaStep, MatchesTheDensePassWithAForgetTableOfSmallCapacity)
{
  long  draws = 0;
  index tabled = 0;
  runAgainstDense(20240602, 4, 4, draws, tabled);
  EXPECT_GT(draws, 10000);
  EXPECT_GT(tabled, 100);
}

TEST(SuvastaStep, FillsTheFrameAndTheInfoValues)
{
  Suvasta m = handMade(ramp(6), 0.3, 1, 4);
  for (index length : {4, 2, 6})
  {
    std::vector<std::complex<double>> frame(static_cast<std::size_t>(length), {-9.0, -9.0});
    double                            info[2] = {-1.0, 7.0};
    m.step(0.3, 10, 10, 1, 0.4, KesmoTensorView<std::complex<double>, 1>(frame.data(), 0, length), info);
    const index f = m.currentFrame();
    EXPECT_EQ(info[0], static_cast<double>(f));
    EXPECT_EQ(info[1], 0.0);
    for (index b = 0; b < length; ++b)
    {
      const std::complex<double> expected =
        b < 4 ? std::complex<double>(static_cast<double>(f), static_cast<double>(b)) : std::complex<double>(-9, -9);
      EXPECT_EQ(frame[static_cast<std::size_t>(b)], expected) << "length " << length << " bin " << b;
    }
  }
  // No info pointer: the step still plays.
  std::vector<std::complex<double>> frame(4);
  const index                       before = m.currentFrame();
  m.step(0.3, 10, 10, 1, 0.4, KesmoTensorView<std::complex<double>, 1>(frame.data(), 0, 4), nullptr);
  EXPECT_EQ(m.currentFrame(), (before + 1) % 6);
}

TEST(SuvastaStep, UninitialisedModelIsLeftAlone)
{
  Suvasta                           m;
  std::vector<std::complex<double>> frame(3, {5.0, 5.0});
  double                            info[2] = {4.0, 4.0};
  m.step(0.3, 10, 10, 1, 0.0, KesmoTensorView<std::complex<double>, 1>(frame.data(), 0, 3), info);
  EXPECT_EQ(info[0], 4.0);
  EXPECT_EQ(frame[0], std::complex<double>(5.0, 5.0));
}

TEST(SuvastaStep, CopiesPlayOnFromTheSameState)
{
  Suvasta m = handMade(ramp(30), 0.9, 21);
  Params  p{0.9, 2, 3, 4, 0.0};
  for (int h = 0; h < 50; ++h) hop(m, p);
  Suvasta copy = m;
  Suvasta source = m;
  Suvasta moved = std::move(source);
  for (int h = 0; h < 200; ++h)
  {
    p.threshold = (h % 7) / 7.0 + 0.1;
    const index a = hop(m, p);
    EXPECT_EQ(hop(copy, p), a);
    EXPECT_EQ(hop(moved, p), a);
  }
}

TEST(SuvastaStep, AllocatesNothing)
{
  Suvasta                           m = handMade(ramp(64), 0.5, 9, 8);
  std::vector<std::complex<double>> frame(8);
  double                            info[2] = {0, 0};
  std::mt19937                      rng(4);
  test::AllocationCounter           allocations;
  index                             jumps = 0;
  for (int h = 0; h < 5000; ++h)
  {
    const double threshold = (rng() % 100) / 100.0;
    const double start = (h % 500 == 0) ? (rng() % 100) / 100.0 : m.lastStart() / 63.0;
    m.step(threshold, 2, 3, 5, start, KesmoTensorView<std::complex<double>, 1>(frame.data(), 0, 8), info);
    if (m.framesSinceJump() == 0) ++jumps;
  }
  EXPECT_EQ(allocations.count(), 0);
  EXPECT_GT(jumps, 100); // decisions did take place
}

} // namespace
} // namespace algorithm
} // namespace kesmo
