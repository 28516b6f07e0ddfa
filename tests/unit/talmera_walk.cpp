#include "players/talmera/Talmera.hpp"
#include "support/AllocationCounter.hpp"
#include "support/DenseGraphWalk.hpp"
#include "support/ModelFactory.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace kesmo {
namespace algorithm {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
using Adjacency = Talmera::AdjacencyMatrix;
using test::FrameMatrix;

struct Params
{
  double threshold = 0.3;
  index  forget = 100;
  double randomness = 0.0;
  index  phase = 0;
  double start = 0.0;
};

// A model filled by hand: frame i's spectrum holds (i + 1, b) in bin b.
Talmera handMade(const FrameMatrix& distances, const Adjacency& adjacency, const std::vector<index>& labels,
                 double threshold, std::uint32_t seed = 1, index bins = 3,
                 index forgetCapacity = TransitionMemory::kDefaultCapacity)
{
  return test::TalmeraFactory::handMade(distances, adjacency, labels, threshold, seed, bins, forgetCapacity);
}

using test::ramp;

Adjacency ones(index n) { return Adjacency::Ones(n, n); }

Talmera rampModel(index n, double threshold = 0.3, std::vector<index> labels = {})
{
  return handMade(ramp(n), ones(n), labels, threshold);
}

index hop(Talmera& m, const Params& p, double* info = nullptr)
{
  std::vector<std::complex<double>> frame(static_cast<std::size_t>(m.numBins()));
  m.step(p.threshold, p.forget, p.randomness, p.phase, p.start,
         KesmoTensorView<std::complex<double>, 1>(frame.data(), 0, m.numBins()), info);
  return m.currentFrame();
}

std::vector<index> hops(Talmera& m, const Params& p, int count)
{
  std::vector<index> frames;
  for (int h = 0; h < count; ++h) frames.push_back(hop(m, p));
  return frames;
}

TEST(TalmeraWalk, FirstHopJumpsToTheStart)
{
  Talmera m = rampModel(10);
  EXPECT_EQ(hop(m, {0.3, 100, 0.0, 0, 1.0}), 9);
  EXPECT_EQ(m.lastStart(), 9);

  // Start 0 is also a jump on a fresh model (the last start is -1), even
  // though the current frame is already 0; the next hop moves.
  Talmera fresh = rampModel(10);
  EXPECT_EQ(hop(fresh, {}), 0);
  EXPECT_EQ(fresh.lastStart(), 0);
  EXPECT_EQ(fresh.forgetCounts().count(0, 0), 0); // the jump sets no count
  EXPECT_EQ(hop(fresh, {}), 1);
}

TEST(TalmeraWalk, StartTargetsRoundHalfToEven)
{
  struct Case
  {
    index  n;
    double start;
    index  frame;
  };
  const Case cases[] = {{3, 0.505, 1}, {4, 0.5, 2},  {6, 0.5, 2},   {101, 1.0, 100}, {11, 0.25, 2},
                        {3, 0.75, 2},  {11, 0.3, 3}, {101, 0.0, 0}, {5, kNaN, 0}};
  for (const Case& c : cases)
  {
    Talmera m = rampModel(c.n);
    EXPECT_EQ(hop(m, {0.3, 100, 0.0, 0, c.start}), c.frame) << "N " << c.n << " start " << c.start;
  }

  // From 0 to 1 with N = 101, after the walk has moved for a while.
  Talmera m = rampModel(101);
  hops(m, {}, 5);
  EXPECT_NE(m.currentFrame(), 100);
  EXPECT_EQ(hop(m, {0.3, 100, 0.0, 0, 1.0}), 100);
}

TEST(TalmeraWalk, StartChangeTooSmallToMoveTheTargetDoesNotJump)
{
  Talmera m = rampModel(101);
  EXPECT_EQ(hop(m, {0.3, 100, 0.0, 0, 0.5}), 50);
  // 100 x 0.504 = 50.4 -> 50: no jump, so the walk moves to the nearest
  // neighbour (49 and 51 are equally near; the lower frame comes first).
  EXPECT_EQ(hop(m, {0.3, 100, 0.0, 0, 0.504}), 49);
  EXPECT_EQ(m.lastStart(), 50);
  EXPECT_EQ(hop(m, {0.3, 100, 0.0, 0, 0.51}), 51);
}

TEST(TalmeraWalk, StartInsideAnOnsetZoneLandsOnTheFirstFrameAfterItWithAnEdge)
{
  const index n = 12;
  Adjacency   cut = ones(n);
  cut.middleRows(3, 5).setZero(); // zone 3 ... 7
  cut.middleCols(3, 5).setZero();
  Talmera m = handMade(ramp(n), cut, {}, 0.3);
  EXPECT_EQ(hop(m, {0.3, 100, 0.0, 0, 4.0 / 11.0}), 8);
  EXPECT_EQ(m.lastStart(), 4);

  // A zone at the end: the search wraps to frame 0.
  Adjacency tail = ones(n);
  tail.middleRows(9, 3).setZero();
  tail.middleCols(9, 3).setZero();
  Talmera w = handMade(ramp(n), tail, {}, 0.3);
  EXPECT_EQ(hop(w, {0.3, 100, 0.0, 0, 10.0 / 11.0}), 0);
}

TEST(TalmeraWalk, ThresholdZeroJumpsToTheTargetAndThenFallsBack)
{
  // All labels 0: the fallback plays the frames in order, wrapping round.
  Talmera      m = rampModel(8, 0.0);
  const Params p{0.0, 100, 0.0, 0, 3.0 / 7.0};
  EXPECT_EQ(hops(m, p, 7), (std::vector<index>{3, 4, 5, 6, 7, 0, 1}));

  // Alternating labels: the next frame of the same cluster.
  Talmera a = rampModel(8, 0.0, {0, 1, 0, 1, 0, 1, 0, 1});
  EXPECT_EQ(hops(a, p, 5), (std::vector<index>{3, 5, 7, 1, 3}));
}

// Whether the transition 0 -> 1, taken with forgetfulness F at some hop, is
// free again `later` hops after it: the walk moves the clock on with start
// jumps elsewhere (which touch no forget count), then the memory the walk
// keeps is asked what the hop `later` hops after the one that took it sees.
bool freeAfter(const Talmera& taken, index forget, index later)
{
  Talmera m = taken;
  double  start = 0.0;
  for (index h = 1; h < later; ++h)
  {
    start = (h % 2) ? 1.0 : 2.0 / 3.0; // targets 3 and 2
    hop(m, {1.0, forget, 0.0, 0, start});
  }
  // The next hop's forgetting takes one more off the count before it looks.
  return m.forgetCounts().count(0, 1) <= 1;
}

TEST(TalmeraWalk, ForgetfulnessBlocksATransitionForFMinusOneHops)
{
  for (index forget : {-3, 0, 1, 2, 3, 7})
  {
    Talmera m = rampModel(4, 1.0);
    ASSERT_EQ(hop(m, {1.0, forget, 0.0, 0, 0.0}), 0);
    ASSERT_EQ(hop(m, {1.0, forget, 0.0, 0, 0.0}), 1); // takes 0 -> 1
    for (index later = 1; later <= 9; ++later)
      EXPECT_EQ(freeAfter(m, forget, later), later >= forget) << "F " << forget << ", " << later << " hops later";
  }
}

// Frame 0's neighbours 1 ... 4 in the order of distance 2, 4, 3, 1.
Talmera candidatesOfFrameZero()
{
  FrameMatrix  d = ramp(5);
  const double row[] = {0.0, 0.4, 0.1, 0.3, 0.2};
  for (index k = 0; k < 5; ++k) d(0, k) = d(k, 0) = row[k];
  return handMade(d, ones(5), {}, 1.0); // a new model stands on frame 0
}

TEST(TalmeraWalk, RandomnessPicksAmongTheNearest)
{
  Talmera      m = candidatesOfFrameZero();
  std::mt19937 before = m.randomEngine();
  EXPECT_EQ(m.selectRand(0.0), 2);
  EXPECT_EQ(m.randomEngine(), before) << "randomness 0 draws nothing";

  // 4 candidates x 0.1 = 0.4 -> r = 0: the nearest, after one draw (two
  // engine outputs).
  for (int t = 0; t < 20; ++t) EXPECT_EQ(m.selectRand(0.1), 2);
  before.discard(40);
  EXPECT_EQ(m.randomEngine(), before);

  // r = 2 keeps the two nearest; randomness 1 reaches every candidate.
  std::vector<int> seenHalf(5), seenAll(5);
  for (int t = 0; t < 4000; ++t)
  {
    ++seenHalf[static_cast<std::size_t>(m.selectRand(0.5))];
    ++seenAll[static_cast<std::size_t>(m.selectRand(1.0))];
  }
  EXPECT_EQ(seenHalf[0] + seenHalf[1] + seenHalf[3], 0);
  EXPECT_GT(seenHalf[2], 1700);
  EXPECT_GT(seenHalf[4], 1700);
  EXPECT_EQ(seenAll[0], 0);
  for (int k = 1; k < 5; ++k) EXPECT_GT(seenAll[static_cast<std::size_t>(k)], 850) << k;
}

TEST(TalmeraWalk, EqualDistancesComeInFrameOrderAndOddRandomnessStaysInRange)
{
  FrameMatrix  d = ramp(4);
  const double row[] = {0.0, 0.2, 0.2, 0.1};
  for (index k = 0; k < 4; ++k) d(0, k) = d(k, 0) = row[k];
  Talmera m = handMade(d, ones(4), {}, 1.0); // a new model stands on frame 0
  // Sorted: 3, 1, 2. With randomness 1 and 3 candidates, u < 1/3 picks 3,
  // u in [1/3, 2/3) picks 1 and the rest picks 2.
  for (int t = 0; t < 200; ++t)
  {
    std::mt19937                           copy = m.randomEngine();
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const double                           u = uniform(copy);
    const index                            expected = u < 1.0 / 3.0 ? 3 : (u < 2.0 / 3.0 ? 1 : 2);
    EXPECT_EQ(m.selectRand(1.0), expected) << "u " << u;
  }

  // Values the parameter constraints keep out still give a candidate.
  std::mt19937 before = m.randomEngine();
  EXPECT_EQ(m.selectRand(kNaN), 3);
  EXPECT_EQ(m.randomEngine(), before) << "NaN randomness draws nothing";
  for (double r :
       {-0.5, -7.0, 3.0, 1e300, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
    for (int t = 0; t < 50; ++t)
    {
      const index k = m.selectRand(r);
      EXPECT_TRUE(k == 1 || k == 2 || k == 3) << "randomness " << r;
    }
}

TEST(TalmeraWalk, FallbackFreesEveryTransitionOutOfTheFrame)
{
  // Both neighbours of 0 blocked: the fallback takes the next frame of the
  // same cluster (1) and frees the row, then blocks 0 -> 1 again. The walk
  // itself blocks them: 0 -> 1, 1 -> 0, 0 -> 2, 2 -> 1, 1 -> 2, 2 -> 0
  // (nearest first, the lower frame on ties).
  Talmera m = rampModel(3, 1.0);
  ASSERT_EQ(hop(m, {1.0, 50, 0.0, 0, 0.0}), 0);
  ASSERT_EQ(hops(m, {1.0, 50, 0.0, 0, 0.0}, 6), (std::vector<index>{1, 0, 2, 1, 2, 0}));
  ASSERT_TRUE(m.forgetCounts().blocked(0, 1));
  ASSERT_TRUE(m.forgetCounts().blocked(0, 2));
  ASSERT_EQ(m.selectRand(0.0), Talmera::kNoFrame);
  EXPECT_EQ(hop(m, {1.0, 50, 0.0, 0, 0.0}), 1);
  EXPECT_FALSE(m.forgetCounts().blocked(0, 2));
  EXPECT_EQ(m.forgetCounts().count(0, 1), 50);
  // Back on frame 0 by two start jumps (which touch no count).
  ASSERT_EQ(hop(m, {1.0, 50, 0.0, 0, 1.0}), 2);
  ASSERT_EQ(hop(m, {1.0, 50, 0.0, 0, 0.0}), 0);
  EXPECT_EQ(hop(m, {1.0, 50, 0.0, 0, 0.0}), 2);

  // A frame whose only edge is to itself always falls back.
  Talmera self = handMade(ramp(4), Adjacency::Identity(4, 4), {0, 1, 0, 1}, 0.3);
  EXPECT_EQ(hops(self, {0.3, 50, 1.0, 0, 0.0}, 5), (std::vector<index>{0, 2, 0, 2, 0}));
}

TEST(TalmeraWalk, AFrameWithALabelOfItsOwnFallsBackToTheFrameBeforeIt)
{
  Talmera m = rampModel(5, 0.0, {0, 0, 1, 0, 0});
  EXPECT_EQ(hops(m, {0.0, 10, 0.0, 0, 0.5}, 3), (std::vector<index>{2, 1, 3}));
  Talmera first = rampModel(5, 0.0, {7, 0, 0, 0, 0});
  EXPECT_EQ(hops(first, {0.0, 10, 0.0, 0, 0.0}, 3), (std::vector<index>{0, 4, 1}));
}

TEST(TalmeraWalk, OneFramePlaysFrameZeroAtEveryHop)
{
  for (double threshold : {0.3, 0.0, kNaN})
  {
    Talmera m = handMade(FrameMatrix::Zero(1, 1), ones(1), {4}, threshold);
    for (int h = 0; h < 10; ++h)
    {
      double info[2] = {-1, -1};
      EXPECT_EQ(hop(m, {threshold, 5, (h % 3) / 2.0, h % 2, (h % 4) / 3.0}, info), 0);
      EXPECT_EQ(info[0], 0.0);
      EXPECT_EQ(info[1], 4.0);
    }
  }
}

TEST(TalmeraWalk, NaNThresholdJoinsNothingUntilANumberReturns)
{
  Talmera      m = rampModel(6, 0.3);
  const Params nan{kNaN, 100, 0.0, 0, 0.6};
  EXPECT_EQ(hops(m, nan, 4), (std::vector<index>{3, 4, 5, 0})); // target 3, then fallbacks
  EXPECT_TRUE(std::isnan(m.threshold()));
  EXPECT_EQ(hop(m, {0.3, 100, 0.0, 0, 0.6}), 1);
  EXPECT_EQ(m.threshold(), 0.3);
}

TEST(TalmeraWalk, OutputsTheStoredFrameOrItsMagnitudesOneHopLate)
{
  const index bins = 5;
  Talmera     m = handMade(ramp(6), ones(6), {0, 0, 1, 1, 2, 2}, 0.5, 3, bins);

  // Phase 0: the stored spectrum; a shorter frame gets its first bins.
  std::vector<std::complex<double>> frame(bins + 2, {-9.0, -9.0});
  double                            info[2] = {-1, -1};
  m.step(0.5, 100, 0.0, 0, 0.4, KesmoTensorView<std::complex<double>, 1>(frame.data(), 0, bins + 2), info);
  EXPECT_EQ(m.currentFrame(), 2);
  for (index b = 0; b < bins; ++b) EXPECT_EQ(frame[static_cast<std::size_t>(b)], m.spectrum()(2, b));
  EXPECT_EQ(frame[bins], std::complex<double>(-9.0, -9.0));
  EXPECT_EQ(info[0], 2.0);
  EXPECT_EQ(info[1], 1.0);
  std::vector<std::complex<double>> shortFrame(3, {-9.0, -9.0});
  m.step(0.5, 100, 0.0, 0, 0.4, KesmoTensorView<std::complex<double>, 1>(shortFrame.data(), 0, 2), info);
  EXPECT_EQ(shortFrame[0], m.spectrum()(m.currentFrame(), 0));
  EXPECT_EQ(shortFrame[1], m.spectrum()(m.currentFrame(), 1));
  EXPECT_EQ(shortFrame[2], std::complex<double>(-9.0, -9.0));

  // Phase 1: RTPGHI gives the magnitudes of the frame of the hop before,
  // starting with silence, while the info values follow the walk.
  Talmera r = handMade(ramp(6), ones(6), {0, 0, 1, 1, 2, 2}, 0.5, 3, bins);
  index   previous = -1;
  for (int h = 0; h < 12; ++h)
  {
    std::vector<std::complex<double>> out(bins);
    r.step(0.5, 3, 0.5, 1, 0.4, KesmoTensorView<std::complex<double>, 1>(out.data(), 0, bins), info);
    EXPECT_EQ(info[0], static_cast<double>(r.currentFrame()));
    EXPECT_EQ(info[1], static_cast<double>(r.labels()(r.currentFrame())));
    for (index b = 0; b < bins; ++b)
    {
      const double expected = previous < 0 ? 0.0 : r.magnitude(previous, b);
      EXPECT_NEAR(std::abs(out[static_cast<std::size_t>(b)]), expected, 1e-12) << "hop " << h << " bin " << b;
    }
    previous = r.currentFrame();
  }
}

TEST(TalmeraWalk, UninitialisedModelDoesNothing)
{
  Talmera                           m;
  std::vector<std::complex<double>> frame(3, {5.0, 5.0});
  double                            info[2] = {7, 7};
  m.step(0.3, 10, 0.1, 1, 0.0, KesmoTensorView<std::complex<double>, 1>(frame.data(), 0, 3), info);
  EXPECT_EQ(frame[0], std::complex<double>(5.0, 5.0));
  EXPECT_EQ(info[0], 7.0);
  EXPECT_EQ(m.lastStart(), -1);
}

// The walk in its plainest form, over dense matrices (see DenseGraphWalk),
// candidates collected and sorted per hop.
struct DenseTalmera : test::DenseGraphWalk
{
  index                                bins;
  std::vector<index>                   labels;
  KesmoTensor<std::complex<double>, 2> spectrum;
  KesmoTensor<double, 2>               magnitudes;
  index                                windowSize, fftSize, hopSize;
  index                                fallbacks = 0;
  RTPGHI                               rtpghi;

  DenseTalmera(const Talmera& m, std::uint32_t seed)
    : DenseGraphWalk(test::TalmeraFactory::distances(m), m.adjacency().cast<double>(), m.threshold(), seed),
      bins(m.numBins()), spectrum(m.spectrum()), magnitudes(test::TalmeraFactory::magnitudes(m)),
      windowSize(m.sizes().windowSize), fftSize(m.sizes().fftSize), hopSize(m.sizes().hopSize)
  {
    for (index i = 0; i < n; ++i) labels.push_back(m.labels()(i));
    rtpghi.init(bins);
  }

  bool hasEdge(index column) const { return edgeCount(column) != 0; }

  index selectRand(double randomness)
  {
    const index        c = currentFrame;
    std::vector<index> candidates;
    for (index k = 0; k < n; ++k)
      if (k != c && graph(c, k) > 0 && forgetCounts(c, k) <= 0) candidates.push_back(k);
    if (candidates.empty()) return -1;
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](index a, index b) { return distances(c, a) < distances(c, b); });
    if (randomness == 0.0 || std::isnan(randomness)) return candidates[0];
    const double r = std::nearbyint(static_cast<double>(candidates.size()) * randomness);
    const double u = uniform(engine);
    return candidates[static_cast<std::size_t>(u * r)];
  }

  void step(const Params& p, std::vector<std::complex<double>>& frame, double* info)
  {
    if (!startHop(p.threshold, p.start))
    {
      const index c = currentFrame;
      index       next = hasEdge(c) ? selectRand(p.randomness) : -1;
      if (next < 0)
      {
        ++fallbacks;
        forgetCounts.row(c).setZero();
        next = n == 1 ? 0 : (c + n - 1) % n;
        for (index k = 1; k < n; ++k)
          if (labels[static_cast<std::size_t>((c + k) % n)] == labels[static_cast<std::size_t>(c)])
          {
            next = (c + k) % n;
            break;
          }
      }
      forgetCounts(c, next) = static_cast<double>(p.forget);
      currentFrame = next;
    }
    const index f = currentFrame;
    if (p.phase > 0)
      rtpghi.processFrame(magnitudes.row(f), KesmoTensorView<std::complex<double>, 1>(frame.data(), 0, bins),
                          windowSize, fftSize, hopSize, 1e-5);
    else
      for (index b = 0; b < bins; ++b) frame[static_cast<std::size_t>(b)] = spectrum(f, b);
    info[0] = static_cast<double>(f);
    info[1] = static_cast<double>(labels[static_cast<std::size_t>(f)]);
  }
};

// Random small models with the structure an analysis gives (symmetric
// distances with ties, zero diagonal, onset zones and cluster cuts), and
// sometimes an arbitrary adjacency or distances that are not numbers.
Talmera randomModel(std::mt19937& rng, std::uint32_t seed,
                    index forgetCapacity = TransitionMemory::kDefaultCapacity)
{
  const index n = 1 + static_cast<index>(rng() % 12);
  const index bins = 2 + static_cast<index>(rng() % 4);
  FrameMatrix d(n, n);
  for (index i = 0; i < n; ++i)
    for (index j = i; j < n; ++j)
    {
      double v = i == j ? 0.0 : static_cast<double>(rng() % 10) / 10.0;
      if (i != j && rng() % 25 == 0) v = kNaN;
      d(i, j) = d(j, i) = v;
    }
  std::vector<index> labels(static_cast<std::size_t>(n));
  const index        clusters = 1 + static_cast<index>(rng() % 3);
  for (auto& l : labels) l = static_cast<index>(rng() % static_cast<std::uint32_t>(clusters));
  Adjacency adjacency(n, n);
  if (rng() % 4 == 0)
  {
    for (index i = 0; i < n; ++i)
      for (index j = 0; j < n; ++j) adjacency(i, j) = rng() % 3 == 0 ? 0 : 1;
  }
  else
  {
    std::vector<bool> zone(static_cast<std::size_t>(n));
    for (index i = 0; i < n; ++i) zone[static_cast<std::size_t>(i)] = rng() % 6 == 0;
    for (index i = 0; i < n; ++i)
      for (index j = 0; j < n; ++j)
        adjacency(i, j) = !zone[static_cast<std::size_t>(i)] && !zone[static_cast<std::size_t>(j)] &&
                          labels[static_cast<std::size_t>(i)] == labels[static_cast<std::size_t>(j)];
  }
  const double thresholds[] = {0.0, 0.25, 0.3, 0.5, 1.0};
  return handMade(d, adjacency, labels, thresholds[rng() % 5], seed, bins, forgetCapacity);
}

Params randomChange(std::mt19937& rng, Params p, index maxForget)
{
  const double thresholds[] = {0.0, 0.1, 0.2, 0.3, 0.35, 0.5, 0.7, 1.0, kNaN, -0.5};
  const double randomness[] = {0.0, 0.1, 0.25, 0.5, 0.75, 1.0, kNaN};
  const index  forgets[] = {-2, 0, 1, 2, 3, 5, 8, 100};
  switch (rng() % 8)
  {
  case 0:
    p.threshold = thresholds[rng() % 10];
    break;
  case 1:
    p.randomness = randomness[rng() % 7];
    break;
  case 2:
    p.forget = std::min(forgets[rng() % 8], maxForget);
    break;
  case 3:
    p.phase = static_cast<index>(rng() % 2);
    break;
  case 4:
    p.start = rng() % 9 == 0 ? kNaN : static_cast<double>(rng() % 1001) / 1000.0;
    break;
  case 5:
    p.randomness = static_cast<double>(rng() % 1000) / 999.0;
    break;
  default:
    break; // most hops change nothing
  }
  return p;
}

struct HopKinds
{
  index jumps = 0;
  index randomPicks = 0;
  index fallbacks = 0;
};

// Plays the model and its dense twin side by side with the same random
// seeds (the engine, and the C library's generator before each RTPGHI
// call), changing parameters at random, and compares every observable.
void runAgainstDense(Talmera& m, std::uint32_t seed, std::mt19937& rng, int count, HopKinds& kinds,
                     index maxForget = std::numeric_limits<index>::max())
{
  ASSERT_EQ(m.randomEngine(), std::mt19937(seed)); // the model was built with this seed
  DenseTalmera dense(m, seed);
  Params       p;
  p.threshold = m.threshold();
  p.forget = static_cast<index>(rng() % 6);
  p.randomness = (rng() % 2) ? 0.5 : 0.0;
  const index                       bins = m.numBins();
  std::vector<std::complex<double>> frame(static_cast<std::size_t>(bins)), expected(frame.size());
  for (int h = 0; h < count; ++h)
  {
    if (h > 0) p = randomChange(rng, p, maxForget);
    const index lastStart = m.lastStart();
    double      info[2] = {-1, -1}, expectedInfo[2] = {-2, -2};
    const auto  drawsBefore = m.randomEngine();
    const auto  phaseSeed = static_cast<unsigned>(rng());
    std::srand(phaseSeed);
    m.step(p.threshold, p.forget, p.randomness, p.phase, p.start,
           KesmoTensorView<std::complex<double>, 1>(frame.data(), 0, bins), info);
    std::srand(phaseSeed);
    dense.step(p, expected, expectedInfo);
    ASSERT_EQ(m.currentFrame(), dense.currentFrame) << "hop " << h;
    ASSERT_EQ(m.lastStart(), dense.lastStart) << "hop " << h;
    ASSERT_EQ(info[0], expectedInfo[0]);
    ASSERT_EQ(info[1], expectedInfo[1]);
    ASSERT_EQ(m.randomEngine(), dense.engine) << "hop " << h;
    for (std::size_t b = 0; b < frame.size(); ++b) ASSERT_EQ(frame[b], expected[b]) << "hop " << h << " bin " << b;
    // (A negative forgetfulness leaves a negative count until the next hop;
    // it blocks nothing either way.)
    for (index i = 0; i < m.numFrames(); ++i)
      for (index k = 0; k < m.numFrames(); ++k)
        ASSERT_EQ(static_cast<double>(m.forgetCounts().count(i, k)), std::max(dense.forgetCounts(i, k), 0.0))
          << "hop " << h << " count (" << i << ", " << k << ")";
    if (m.lastStart() != lastStart) ++kinds.jumps;
    if (!(m.randomEngine() == drawsBefore)) ++kinds.randomPicks;
  }
  kinds.fallbacks += dense.fallbacks;
}

TEST(TalmeraWalk, MatchesTheDenseWalkOnRandomModels)
{
  std::mt19937 rng(20240611);
  HopKinds     kinds;
  for (int trial = 0; trial < 300; ++trial)
  {
    const std::uint32_t seed = rng();
    Talmera             m = randomModel(rng, seed);
    runAgainstDense(m, seed, rng, 400, kinds);
    ASSERT_FALSE(HasFatalFailure()) << "trial " << trial;
  }
  // The runs went through every kind of hop.
  EXPECT_GT(kinds.jumps, 1000);
  EXPECT_GT(kinds.randomPicks, 1000);
  EXPECT_GT(kinds.fallbacks, 1000);
}

TEST(TalmeraWalk, MatchesTheDenseWalkWithAForgetTableOfSmallCapacity)
{
  // Four transitions kept in a table of 16 slots: models of 6 frames and
  // more are keyed into it, forgetfulness of at most 4 keeps no more than 4
  // blocked at once, so every answer must still be exact.
  std::mt19937 rng(20240612);
  HopKinds     kinds;
  index        tabled = 0;
  for (int trial = 0; trial < 300; ++trial)
  {
    const std::uint32_t seed = rng();
    Talmera             m = randomModel(rng, seed, 4);
    tabled += m.forgetCounts().capacity() == 4;
    runAgainstDense(m, seed, rng, 400, kinds, 4);
    ASSERT_FALSE(HasFatalFailure()) << "trial " << trial;
    EXPECT_EQ(m.forgetCounts().evictions(), 0);
  }
  EXPECT_GT(tabled, 100);
  EXPECT_GT(kinds.randomPicks, 1000);
  EXPECT_GT(kinds.fallbacks, 1000);
}

TEST(TalmeraWalk, MatchesTheDenseWalkOnAnAnalysedSound)
{
  // Tones and noise in turn: onset zones at the changes, several clusters.
  const double        pi = 3.141592653589793;
  std::vector<double> sound(40000);
  std::mt19937        noise(4);
  for (std::size_t i = 0; i < sound.size(); ++i)
    sound[i] = (i / 10000) % 2 ? static_cast<double>(noise() % 2001) / 2000.0 - 0.5
                               : 0.5 * std::sin(2 * pi * (250.0 + 300.0 * static_cast<double>(i / 20000)) *
                                                static_cast<double>(i) / 44100.0);
  Talmera m(77);
  std::srand(1);
  const auto result = m.init(KesmoTensorView<const double, 1>(sound.data(), 0, static_cast<index>(sound.size())),
                             44100, 1024, 1024, 512, 40, 7, 10);
  ASSERT_TRUE(result.ok()) << result.message();
  std::mt19937 rng(5);
  HopKinds     kinds;
  runAgainstDense(m, 77, rng, 3000, kinds);
  EXPECT_GT(kinds.jumps, 100);
  EXPECT_GT(kinds.randomPicks, 100);
  EXPECT_GT(kinds.fallbacks, 100);
}

TEST(TalmeraWalk, HopsAndHandOverAllocateNothing)
{
  const index n = 40, bins = 9;
  FrameMatrix d = ramp(n);
  Adjacency   adjacency = ones(n);
  adjacency.middleRows(10, 5).setZero();
  adjacency.middleCols(10, 5).setZero();
  std::vector<index> labels(static_cast<std::size_t>(n));
  for (index i = 0; i < n; ++i) labels[static_cast<std::size_t>(i)] = i / 13;
  Talmera                           a = handMade(d, adjacency, labels, 0.3, 5, bins);
  Talmera                           b = handMade(d, adjacency, labels, 0.3, 6, bins);
  std::vector<std::complex<double>> frame(bins);
  double                            info[2];
  std::mt19937                      rng(9);
  std::vector<double>               thresholds, starts;
  for (int h = 0; h < 3000; ++h)
  {
    thresholds.push_back(h % 97 == 0 ? kNaN : static_cast<double>(rng() % 100) / 200.0);
    starts.push_back(h % 64 == 0 ? static_cast<double>(rng() % 100) / 99.0 : -1.0);
  }

  test::AllocationCounter allocations;
  double                  start = 0.0;
  Talmera*                playing = &a; // the hand-over exchanges the models' pointers
  Talmera*                putAside = &b;
  for (int h = 0; h < 3000; ++h)
  {
    if (starts[static_cast<std::size_t>(h)] >= 0) start = starts[static_cast<std::size_t>(h)];
    playing->step(thresholds[static_cast<std::size_t>(h)], h % 7, (h % 5) / 4.0, h % 2, start,
                  KesmoTensorView<std::complex<double>, 1>(frame.data(), 0, bins), info);
    if (h % 500 == 0) std::swap(playing, putAside);
  }
  EXPECT_EQ(allocations.count(), 0);
}

TEST(TalmeraWalk, CopiesAreDeepAndCarryTheWalkState)
{
  Talmera a = rampModel(8, 0.5);
  hops(a, {0.5, 3, 1.0, 0, 0.0}, 6);
  Talmera b = a;
  EXPECT_EQ(hops(a, {0.5, 3, 1.0, 0, 0.0}, 20), hops(b, {0.5, 3, 1.0, 0, 0.0}, 20));
  EXPECT_NE(b.distances().data(), a.distances().data()); // its own storage
  EXPECT_EQ(b.distance(0, 1), 1.0 / 8.0);
}

} // namespace
} // namespace algorithm
} // namespace kesmo
