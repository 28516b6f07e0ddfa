// The looping player's per-hop step: snapping start and end to a candidate,
// the output frame, the advance rule and the info values.

#include "algorithms/KDTree.hpp"
#include "bench/BenchSupport.hpp"
#include "algorithms/DistanceFuncs.hpp"
#include "players/pellorin/Pellorin.hpp"
#include "support/AllocationCounter.hpp"
#include "support/PellorinFactory.hpp"

#include <array>
#include <cmath>
#include <complex>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kesmo {
namespace algorithm {
namespace {

using Pair = std::pair<index, index>;
using Playback = Pellorin::Playback;
constexpr index kBins = 4;
constexpr index kJensenShannon = static_cast<index>(Distance::kJensenShannon);

// Row r is the pair (start, end) with id "r". An id the reference tree returns can thus be turned
// back into its loop through getIndex, even when the same pair occurs twice.
KesmoDataSet candidateSet(const std::vector<Pair>& pairs)
{
  KesmoDataSet set(2);
  for (std::size_t r = 0; r < pairs.size(); ++r)
  {
    const double p[2] = {double(pairs[r].first), double(pairs[r].second)};
    set.add(std::to_string(r), KesmoTensorView<const double, 1>(p, 0, 2));
  }
  return set;
}

// An analysed model of `frames` frames whose frame f holds (f, k) in bin k,
// with the given candidates and quantize step 4, as init leaves it.
Pellorin handModel(index frames, const std::vector<Pair>& pairs)
{
  // The 4 is the quantize step, which the hops below read back as info[2].
  return test::PellorinFactory::handMade(frames, pairs, 4, kBins);
}

// The same with the playback state given.
Pellorin handModel(index frames, const std::vector<Pair>& pairs, const Playback& playback)
{
  // Playback lists loop start, loop end and current frame, so Playback{0, 6, 3} begins at frame 3
  // of a loop over frames 0 to 5.
  return test::PellorinFactory::handMade(frames, pairs, playback, 4, kBins);
}

// Keeps one output frame and one set of info values across hops, so that a test can look at what
// the last step wrote.
struct Player
{
  KesmoTensor<std::complex<double>, 1> frame{kBins};
  std::array<double, 4>                info{};

  // Bin 0 of frame f holds (f, 0), so its real part names the frame played. The frame is filled
  // with -1 first: a step that writes nothing then returns -1, which cannot be confused with frame
  // 0.
  int hop(Pellorin& m, double start, double end)
  {
    frame.fill({-1, -1});
    m.step(start, end, frame, info.data());
    return static_cast<int>(frame(0).real());
  }

  // Start and end stay the same for the whole run, so at most its first hop can query for a loop;
  // the others show the advance rule alone.
  std::vector<int> play(Pellorin& m, double start, double end, int hops)
  {
    std::vector<int> out;
    for (int h = 0; h < hops; ++h) out.push_back(hop(m, start, end));
    return out;
  }
};

// With 10 frames, 0.2 and 0.5 round to frames 2 and 5. Play runs 0, 1, 2, 3, 4; the next frame
// would be 5, the loop's end, which is exclusive, so it goes back to 2.
TEST(PellorinLoop, LoopPlaysFromItsStartUpToBeforeItsEnd)
{
  Pellorin m = handModel(10, {{2, 5}});
  Player   p;
  // A new model starts at frame 0 and runs forward into its loop.
  EXPECT_EQ(p.play(m, 0.2, 0.5, 11), (std::vector<int>{0, 1, 2, 3, 4, 2, 3, 4, 2, 3, 4}));
  // The info values are loop start, loop end, quantize step and number of candidates.
  EXPECT_EQ(p.info, (std::array<double, 4>{2, 5, 4, 1}));
}

TEST(PellorinLoop, OutputsTheWholeCurrentRow)
{
  Pellorin m = handModel(6, {}, Playback{0, 6, 3});
  Player   p;
  p.hop(m, 0, 1);
  for (index k = 0; k < kBins; ++k) EXPECT_EQ(p.frame(k), std::complex<double>(3, double(k)));

  // A frame with more bins than the spectrum keeps the ones beyond it.
  KesmoTensor<std::complex<double>, 1> wide(kBins + 2);
  wide.fill({-1, -1});
  // The first hop put out row 3 and advanced, so this one puts out row 4. A null info pointer is
  // allowed and leaves only the frame to be written.
  m.step(0, 1, wide, nullptr);
  EXPECT_EQ(wide(0), std::complex<double>(4, 0));
  EXPECT_EQ(wide(kBins - 1), std::complex<double>(4, double(kBins - 1)));
  EXPECT_EQ(wide(kBins), std::complex<double>(-1, -1));
  EXPECT_EQ(wide(kBins + 1), std::complex<double>(-1, -1));
}

// The hop that picks a new loop still puts out the frame it was at. From 7 the next frame would be
// 8, past the new end 5, so play jumps to 2. From 9 the old loop [0, 10) wraps to 0, which lies
// before the new end, so play runs forward into the loop. From 3 the next frame 4 is already
// inside and nothing jumps.
TEST(PellorinLoop, LoopChangeKeepsTheHopsFrameThenReturnsOrWraps)
{
  struct Case
  {
    int              current;
    std::vector<int> frames;
  };
  for (const Case& c : {Case{7, {7, 2, 3, 4, 2}}, Case{9, {9, 0, 1, 2, 3, 4, 2}}, Case{3, {3, 4, 2, 3}},
                        Case{0, {0, 1, 2, 3, 4, 2}}})
  {
    SCOPED_TRACE(c.current);
    Pellorin played = handModel(10, {{2, 5}});
    Player   p;
    EXPECT_EQ(p.play(played, 0, 1, 3).size(), 3u); // loop [2, 5] set by the first hop
    ASSERT_EQ(played.playback().loopStart, 2);
    // The loop as the whole sound again, at the current frame of the case.
    Playback state = played.playback();
    state.loopStart = 0;
    state.loopEnd = 10;
    state.currentFrame = c.current;
    Pellorin m = test::PellorinFactory::withPlayback(played, state);
    // A new start makes the hop query again and return to [2, 5].
    std::vector<int> out{p.hop(m, 0.3, 0.5)};
    for (std::size_t h = 1; h < c.frames.size(); ++h) out.push_back(p.hop(m, 0.3, 0.5));
    EXPECT_EQ(out, c.frames);
  }
}

TEST(PellorinLoop, StartAndEndRoundHalfToEven)
{
  // The four candidates around (2.5, 7.5): only rounding both halves to even
  // gives [2, 8]; away from zero gives [3, 8], truncation [2, 7].
  Pellorin m = handModel(10, {{2, 7}, {2, 8}, {3, 7}, {3, 8}});
  Player   p;
  // 10 x 0.25 = 2.5 goes to 2 and 10 x 0.75 = 7.5 goes to 8. The query (2, 8) is itself a
  // candidate, so the loop shows the rounding directly.
  p.hop(m, 0.25, 0.75);
  EXPECT_EQ(m.playback().lastStart, 2);
  EXPECT_EQ(m.playback().lastEnd, 8);
  EXPECT_EQ(m.playback().loopStart, 2);
  EXPECT_EQ(m.playback().loopEnd, 8);

  struct Case
  {
    index  frames;
    double fraction;
    index  frame;
  };
  // The halves are exact in binary: 4 x 0.375 = 1.5 and 4 x 0.625 = 2.5 both give 2, while 4 x
  // 0.875 = 3.5 gives 4. A fraction of 1 gives the number of frames itself, one past the last
  // frame, as suits an exclusive end.
  for (const Case& c : {Case{4, 0.375, 2}, Case{4, 0.625, 2}, Case{4, 0.875, 4}, Case{10, 0.0, 0},
                        Case{10, 1.0, 10}, Case{7, 0.5, 4}, Case{3, 0.5, 2}})
  {
    // There is no candidate to snap to, yet the rounded pair is still recorded, so lastStart and
    // lastEnd can be checked on their own.
    Pellorin n = handModel(c.frames, {});
    p.hop(n, c.fraction, c.fraction);
    EXPECT_EQ(n.playback().lastStart, c.frame) << c.frames << " x " << c.fraction;
    EXPECT_EQ(n.playback().lastEnd, c.frame) << c.frames << " x " << c.fraction;
  }
}

TEST(PellorinLoop, QueriesOnlyWhenARoundedFrameChanges)
{
  Pellorin first = handModel(10, {{5, 9}, {6, 9}});
  Player   p;
  p.hop(first, 0.5, 0.9);
  ASSERT_EQ(first.playback().loopStart, 5);
  // Loop points a query would replace: they stay while 10 x start rounds to 5.
  Playback state = first.playback();
  state.loopStart = 1;
  state.loopEnd = 3;
  Pellorin m = test::PellorinFactory::withPlayback(first, state);
  // 5.2 and 9 round to (5, 9), and 5.4 and 8.8 on the next hop do so too. That is the pair already
  // stored, so the planted loop [1, 3] survives both hops.
  p.hop(m, 0.52, 0.9);
  p.hop(m, 0.54, 0.88);
  EXPECT_EQ(m.playback().loopStart, 1);
  EXPECT_EQ(m.playback().loopEnd, 3);
  // Only the start moves, from 5 to 6; one changed frame is enough for a new query, which finds
  // {6, 9} at distance zero.
  p.hop(m, 0.6, 0.9);
  EXPECT_EQ(m.playback().loopStart, 6);
  EXPECT_EQ(m.playback().loopEnd, 9);
  EXPECT_EQ(m.playback().lastStart, 6);
}

TEST(PellorinLoop, FirstHopOfANewModelQueriesWhateverTheLastPair)
{
  Pellorin played = handModel(10, {{4, 8}});
  Player   p;
  p.play(played, 0.4, 0.8, 5);
  // A fresh analysis with the same start and end still queries at its first hop.
  Pellorin fresh = handModel(10, {{1, 3}});
  // kNoFrame differs from the rounded start 4, so the first comparison fails and the query runs.
  // Without it a new model given the old start and end would keep looping over the whole sound.
  EXPECT_EQ(fresh.playback().lastStart, Pellorin::kNoFrame);
  EXPECT_EQ(p.play(fresh, 0.4, 0.8, 5), (std::vector<int>{0, 1, 2, 1, 2}));
  EXPECT_EQ(fresh.playback().loopStart, 1);
  EXPECT_EQ(fresh.playback().loopEnd, 3);
}

TEST(PellorinLoop, WithoutCandidatesTheWholeSoundRepeats)
{
  Pellorin         m = handModel(5, {});
  Player           p;
  std::vector<int> out;
  const double     starts[] = {0, 0.3, 0.9, 0.5, 0.1, 0.7};
  // The rounded ends run 4, 3, 4, 5, 3, 5 and repeat, so the pair changes at every hop. With
  // nothing to find, the loop must stay [0, 5) and the playhead must not jump.
  for (int h = 0; h < 12; ++h) out.push_back(p.hop(m, starts[h % 6], 1 - starts[(h + 1) % 6] / 2));
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1}));
  EXPECT_EQ(p.info, (std::array<double, 4>{0, 5, 4, 0}));
}

// The loop is [0, 1): the frame after 0 is already the end, so each advance wraps back to 0.
TEST(PellorinLoop, OneFrameOutputsFrameZeroAtEveryHop)
{
  Pellorin m = handModel(1, {});
  Player   p;
  EXPECT_EQ(p.play(m, 0.3, 0.6, 4), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(p.info, (std::array<double, 4>{0, 1, 4, 0}));
}

TEST(PellorinLoop, SnapsToTheCandidateKNearestReturnsTiesIncluded)
{
  // Candidates on a small grid give many equally distant neighbours.
  std::mt19937                           engine(21);
  std::uniform_int_distribution<index>   frame(0, 11);
  std::uniform_real_distribution<double> fraction(0, 1);
  for (int trial = 0; trial < 20; ++trial)
  {
    std::vector<Pair> pairs;
    for (int c = 0; c < 30; ++c)
    {
      const index i = frame(engine) % 11;
      // The start lies in 0 to 10 and the remainder is below 11 - i, so the end is at least i + 1
      // and at most 11, the last of the 12 frames. For i = 10 the divisor is 1 and the end is 11.
      const index j = i + 1 + frame(engine) % (11 - i);
      pairs.emplace_back(i, j);
    }
    Pellorin m = handModel(12, pairs);
    // The k-d tree of the same candidates, added in the same order.
    const KesmoDataSet set = candidateSet(pairs);
    const KDTree       tree(set);
    Player             p;
    for (int h = 0; h < 40; ++h)
    {
      double start = fraction(engine), end = fraction(engine);
      // Keeps the query in the half of the plane where the candidates lie, with start not after
      // end.
      if (start > end) std::swap(start, end);
      p.hop(m, start, end);
      // lrint rounds halves to even in the default rounding mode, as the step does, so both
      // searches start from the same point.
      const double       q[2] = {double(std::lrint(12 * start)), double(std::lrint(12 * end))};
      const KesmoDataSet found = tree.kNearest(KesmoTensorView<const double, 1>(q, 0, 2), 1, 0);
      ASSERT_EQ(found.size(), 1);
      const index row = set.getIndex(found.getIds()(0));
      ASSERT_GE(row, 0);
      // Among equally near candidates only the one the tree picks will do; another at the same
      // distance fails here. Loops are compared by their frames, so a pair drawn twice counts as
      // the same answer.
      EXPECT_EQ(m.playback().loopStart, set.getData()(row, 0));
      EXPECT_EQ(m.playback().loopEnd, set.getData()(row, 1));
    }
  }
}

TEST(PellorinLoop, CandidatesLieAsTheKDTreeOfTheSamePointsInTheOrderFound)
{
  // Every pair of 760 frames (large enough for helper threads at several
  // levels, ties on both coordinates everywhere), and a sparse set among
  // more frames than 16 bits can number.
  std::vector<std::pair<index, std::vector<Pair>>> sets(2);
  // That makes 760 x 759 / 2 = 288420 pairs.
  sets[0].first = 760;
  for (index i = 0; i < 760; ++i)
    for (index j = i + 1; j < 760; ++j) sets[0].second.emplace_back(i, j);
  sets[1].first = 100000;
  std::mt19937                         engine(3);
  std::uniform_int_distribution<index> frame(0, 99998);
  for (int c = 0; c < 70000; ++c)
  {
    const index i = frame(engine);
    // The start is at most 99998, so the divisor is at least 1 and the end at most 99999, the last
    // frame.
    sets[1].second.emplace_back(i, i + 1 + frame(engine) % (99999 - i));
  }
  for (const auto& [frames, pairs] : sets)
  {
    SCOPED_TRACE(frames);
    const LoopCandidates candidates = test::PellorinFactory::candidates(pairs, frames);
    const KesmoDataSet   set = candidateSet(pairs);
    const KDTree         tree(set);
    ASSERT_EQ(candidates.size(), tree.size());
    // Counting the differences gives one result for the whole set instead of a message for each
    // position.
    index differing = 0;
    for (index p = 0; p < tree.size(); ++p)
    {
      const auto point = tree.point(p);
      // Compares position by position, so the same points in another layout would fail too. The
      // layout matters because it can decide which of several equally near points a search
      // returns.
      differing += candidates[p] != LoopCandidates::Loop{index(point(0)), index(point(1))};
    }
    EXPECT_EQ(differing, 0);
  }
}

TEST(PellorinLoop, ChosenLoopsOnTheRecordingAreTheKDTreesAnswers)
{
  const bench::WavChannel recording = bench::readWavChannel0(bench::kSpeech);
  ASSERT_FALSE(recording.samples.empty());
  for (const bool quantize : {false, true})
  {
    SCOPED_TRACE(quantize);
    Pellorin m;
    double   info[4];
    ASSERT_TRUE(
      m.init(KesmoTensorView<const double, 1>(recording.samples.data(), 0, index(recording.samples.size())), 44100,
             1024, 1024, 512, 64, kJensenShannon, 0.3, quantize, KesmoTensorView<double, 1>(info, 0, 4))
        .ok());
    ASSERT_GT(m.numCandidates(), 100);
    // The tree of the candidates as a point set, in the order found, with
    // the ids "0", "1", ... that the analysis once gave them.
    std::vector<Pair> found;
    // inOrder gives the loops as the analysis found them, not as the tree lays them out. The
    // reference tree has to be fed in that order to settle ties alike.
    for (const auto& loop : m.candidates().inOrder()) found.emplace_back(loop.start, loop.end);
    const KesmoDataSet                   set = candidateSet(found);
    const KDTree                         tree(set);
    // An FFT of 1024 has 1024 / 2 + 1 = 513 bins.
    KesmoTensor<std::complex<double>, 1> frame(513);
    const double                         frames = double(m.numFrames());
    // b starts at a, so the start never passes the end; the grid has 61 x 62 / 2 = 1891 points.
    for (int a = 0; a <= 60; ++a)
      for (int b = a; b <= 60; ++b)
      {
        m.step(a / 60.0, b / 60.0, frame, info);
        const double       q[2] = {double(std::lrint(frames * a / 60.0)), double(std::lrint(frames * b / 60.0))};
        const KesmoDataSet nearest = tree.kNearest(KesmoTensorView<const double, 1>(q, 0, 2), 1, 0);
        ASSERT_EQ(nearest.size(), 1);
        const index row = set.getIndex(nearest.getIds()(0));
        EXPECT_EQ(info[0], set.getData()(row, 0)) << a << " " << b;
        EXPECT_EQ(info[1], set.getData()(row, 1)) << a << " " << b;
      }
  }
}

// NaN becomes the outermost value of its side, 0 for the start and 10 for the end. Everything else
// is clamped to 0 to 10: a start of 2.0 would be frame 20 and becomes 10. The two are not swapped,
// so a start of 10 with an end of 0 is kept.
TEST(PellorinLoop, NonFiniteStartAndEndStayInRange)
{
  Pellorin     m = handModel(10, {{0, 9}, {3, 6}});
  Player       p;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  p.hop(m, nan, nan);
  EXPECT_EQ(m.playback().lastStart, 0);
  EXPECT_EQ(m.playback().lastEnd, 10);
  p.hop(m, -inf, inf);
  EXPECT_EQ(m.playback().lastStart, 0);
  EXPECT_EQ(m.playback().lastEnd, 10);
  p.hop(m, 2.0, -1.0);
  EXPECT_EQ(m.playback().lastStart, 10);
  EXPECT_EQ(m.playback().lastEnd, 0);
}

// Frame 40 of 6 is replaced by 0, and the hop then advances to 1. A NaN loop start counts as 0, so
// with end 2 play goes 1, 0, 1. There are no candidates, so no query replaces the stray loop
// first.
TEST(PellorinLoop, StrayPlaybackStateStaysInsideTheSound)
{
  Pellorin m = handModel(6, {}, Playback{0, 6, 40});
  Player   p;
  EXPECT_EQ(p.hop(m, 0, 1), 0);
  Playback stray = m.playback();
  stray.loopStart = std::numeric_limits<double>::quiet_NaN();
  stray.loopEnd = 2;
  Pellorin n = test::PellorinFactory::withPlayback(m, stray);
  EXPECT_EQ(p.play(n, 0, 1, 3), (std::vector<int>{1, 0, 1}));
}

TEST(PellorinLoop, NeverAnalysedModelWritesNothing)
{
  Pellorin m;
  Player   p;
  p.info = {7, 7, 7, 7};
  EXPECT_EQ(p.hop(m, 0.2, 0.4), -1);
  EXPECT_EQ(p.info, (std::array<double, 4>{7, 7, 7, 7}));
}

TEST(PellorinLoop, StepOfAnAnalysedModelAllocatesNothing)
{
  std::mt19937                           engine(5);
  std::uniform_real_distribution<double> sample(-0.5, 0.5);
  std::vector<double>                    sound(40 * 512);
  for (double& x : sound) x = sample(engine);
  Pellorin m;
  double   info[4];
  ASSERT_TRUE(m.init(KesmoTensorView<const double, 1>(sound.data(), 0, index(sound.size())), 44100, 1024, 1024, 512,
                     64, kJensenShannon, 0.3, false, KesmoTensorView<double, 1>(info, 0, 4))
                .ok());
  ASSERT_GT(m.numCandidates(), 10);
  KesmoTensor<std::complex<double>, 1>   frame(513);
  std::uniform_real_distribution<double> fraction(0, 1);
  // The points are drawn before the counter starts, so the measured loops do nothing but step.
  // Start and end are not sorted, so reversed pairs are covered as well.
  std::vector<std::pair<double, double>> points(2000);
  for (auto& [s, e] : points)
  {
    s = fraction(engine);
    e = fraction(engine);
  }
  const Playback before = m.playback();

  long allocations = 0;
  {
    test::AllocationCounter counter;
    for (const auto& [s, e] : points) m.step(s, e, frame, info);  // a query at nearly every hop
    for (int h = 0; h < 2000; ++h) m.step(0.5, 0.5, frame, info); // no query
    allocations = counter.count();
  }
  EXPECT_EQ(allocations, 0);
  // 40 x 512 samples at hop 512 make 41 frames, and init leaves the loop as the whole sound.
  EXPECT_EQ(before.loopEnd, 41);

  // A move assignment allocates nothing either and takes the storage.
  Pellorin             other = handModel(3, {{0, 2}});
  // The copy shares the records and so can recognise them after the move. It and the values below
  // must be taken before the move, since m is not to be relied on afterwards.
  const LoopCandidates tree = m.candidates();
  const auto*          spectrum = m.spectrum().data();
  const index          candidates = m.numCandidates();
  {
    test::AllocationCounter counter;
    other = std::move(m);
    allocations = counter.count();
  }
  EXPECT_EQ(allocations, 0);
  EXPECT_TRUE(other.candidates().sharesRecordsWith(tree));
  EXPECT_EQ(other.spectrum().data(), spectrum);
  EXPECT_EQ(other.numCandidates(), candidates);
  EXPECT_EQ(other.numFrames(), 41);
}

} // namespace
} // namespace algorithm
} // namespace kesmo
