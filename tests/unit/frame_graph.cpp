#include "algorithms/FrameGraph.hpp"
#include "algorithms/DistanceFuncs.hpp"
#include "algorithms/HelperThreads.hpp"
#include "support/TestSounds.hpp"
#include "support/ModelFactory.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <vector>

namespace kesmo {
namespace algorithm {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
using test::FrameMatrix;

TEST(StartTarget, RoundsHalfToEvenAndGuardsNonFiniteStarts)
{
  struct Case
  {
    double start;
    index  n;
    index  target;
  };
  const Case cases[] = {{0.5, 4, 2},  {0.5, 6, 2},   {0.0, 9, 0},  {1.0, 9, 8},   {0.505, 3, 1}, {0.5, 2, 0},
                        {0.5, 1, 0},  {kNaN, 5, 0},  {-0.3, 5, 0}, {1.7, 5, 4},   {kInf, 5, 4},  {-kInf, 5, 0},
                        {kInf, 1, 0}, {0.25, 11, 2}, {0.75, 3, 2}, {0.375, 5, 2}, {0.3, 0, 0}};
  for (const Case& c : cases) EXPECT_EQ(startTarget(c.start, c.n), c.target) << "start " << c.start << " N " << c.n;
}

// The O(1) column answers against the column sums of the dense 0/1 graph,
// with and without an adjacency, at thresholds that hit distances exactly,
// lie between them, or are 0, negative, infinite or NaN.
TEST(ThresholdGraph, ColumnAnswersMatchTheDenseGraph)
{
  std::mt19937 rng(77);
  for (int trial = 0; trial < 200; ++trial)
  {
    const index         n = 1 + static_cast<index>(rng() % 9);
    FrameMatrix         d(n, n);
    Eigen::MatrixXd     colMajor(n, n); // the same distances in the other storage order
    Eigen::MatrixXd     adjacency(n, n);
    std::vector<double> thresholds = {0.0, -1.0, kInf, -kInf, kNaN, 0.35, 1.0};
    for (index i = 0; i < n; ++i)
      for (index j = 0; j < n; ++j)
      {
        double v = static_cast<double>(rng() % 10) / 10.0;
        if (rng() % 7 == 0) v = kNaN;
        if (rng() % 17 == 0) v = kInf;
        d(i, j) = colMajor(i, j) = v;
        adjacency(i, j) = rng() % 3 == 0 ? 0.0 : 1.0;
        thresholds.push_back(v);
      }

    ThresholdGraph plain, cut, other;
    plain.init(d);
    cut.init(d, adjacency);
    other.init(colMajor);
    ASSERT_EQ(plain.size(), n);
    for (double t : thresholds)
    {
      for (index j = 0; j < n; ++j)
      {
        double plainSum = 0, cutSum = 0;
        for (index i = 0; i < n; ++i)
        {
          const double edge = t > d(i, j) ? 1.0 : 0.0;
          plainSum += edge;
          cutSum += adjacency(i, j) * edge;
          EXPECT_EQ(ThresholdGraph::joins(t, d(i, j), adjacency(i, j)), adjacency(i, j) * edge > 0);
        }
        EXPECT_EQ(plain.columnHasEdge(j, t), static_cast<index>(plainSum) != 0) << "t " << t << " col " << j;
        EXPECT_EQ(cut.columnHasEdge(j, t), static_cast<index>(cutSum) != 0) << "t " << t << " col " << j;
        EXPECT_EQ(other.columnHasEdge(j, t), plain.columnHasEdge(j, t));
      }
      for (index from = 0; from < n; ++from)
      {
        index expected = from;
        for (index k = 0; k < n; ++k)
          if (cut.columnHasEdge((from + k) % n, t))
          {
            expected = (from + k) % n;
            break;
          }
        EXPECT_EQ(cut.firstWithEdge(from, t), expected);
      }
    }
  }
}

TEST(ThresholdGraph, JoinsStrictlyAndNeverThroughNaN)
{
  EXPECT_TRUE(ThresholdGraph::joins(0.3, 0.2));
  EXPECT_FALSE(ThresholdGraph::joins(0.3, 0.3));
  EXPECT_FALSE(ThresholdGraph::joins(0.0, 0.0));
  EXPECT_FALSE(ThresholdGraph::joins(kNaN, 0.0));
  EXPECT_FALSE(ThresholdGraph::joins(1.0, kNaN));
}

// Forget counts in their plainest form: one per transition, every one
// decreased at every hop.
struct DenseCounts
{
  index               n;
  std::vector<double> counts;

  explicit DenseCounts(index frames) : n(frames), counts(static_cast<std::size_t>(frames * frames), 0.0) {}

  double& operator()(index i, index j) { return counts[static_cast<std::size_t>(i * n + j)]; }
  void    advance()
  {
    for (double& x : counts) x = std::max(x - 1.0, 0.0);
  }
  void  clearRow(index i) { std::fill_n(counts.begin() + i * n, n, 0.0); }
  index live() const
  {
    return std::count_if(counts.begin(), counts.end(), [](double x) { return x > 0; });
  }

  /// Whether `memory` gives these counts for every transition.
  ::testing::AssertionResult sameAs(const TransitionMemory& memory) const
  {
    for (index a = 0; a < n; ++a)
      for (index b = 0; b < n; ++b)
      {
        const double x = counts[static_cast<std::size_t>(a * n + b)];
        if (memory.blocked(a, b) != (x > 0) || static_cast<double>(memory.count(a, b)) != std::max(x, 0.0))
          return ::testing::AssertionFailure() << "(" << a << ", " << b << "): count " << memory.count(a, b)
                                               << ", blocked " << memory.blocked(a, b) << ", dense count " << x;
      }
    return ::testing::AssertionSuccess();
  }
};

// Expiry hops against the literal per-hop decrement of dense counts, under
// random blocks (with counts of every size, 0 and negative included), row
// clears and hops.
TEST(TransitionMemory, MatchesDenseCountsDecreasedEveryHop)
{
  std::mt19937 rng(5);
  for (int trial = 0; trial < 50; ++trial)
  {
    const index      n = 1 + static_cast<index>(rng() % 6);
    TransitionMemory memory;
    DenseCounts      dense(n);
    memory.init(n);
    for (int op = 0; op < 2000; ++op)
    {
      const index i = static_cast<index>(rng() % n), j = static_cast<index>(rng() % n);
      switch (rng() % 5)
      {
      case 0:
      case 1:
        memory.advance();
        dense.advance();
        break;
      case 2:
      {
        const std::int64_t hops = static_cast<std::int64_t>(rng() % 12) - 2;
        memory.block(i, j, hops);
        dense(i, j) = static_cast<double>(hops);
        break;
      }
      case 3:
        if (rng() % 8 == 0)
        {
          memory.clearRow(i);
          dense.clearRow(i);
        }
        break;
      default:
        break;
      }
      ASSERT_TRUE(dense.sameAs(memory)) << "trial " << trial << " op " << op;
    }
  }
}

TEST(TransitionMemory, HugeCountsSaturateAndCopiesKeepTheirState)
{
  TransitionMemory memory;
  memory.init(2);
  memory.advance();
  memory.block(0, 1, std::numeric_limits<std::int64_t>::max());
  memory.block(1, 0, 3);
  for (int h = 0; h < 1000; ++h) memory.advance();
  EXPECT_TRUE(memory.blocked(0, 1));
  EXPECT_FALSE(memory.blocked(1, 0));

  TransitionMemory copy = memory;
  copy.block(1, 1, 2);
  EXPECT_TRUE(copy.blocked(1, 1));
  EXPECT_FALSE(memory.blocked(1, 1));
  EXPECT_EQ(copy.hop(), memory.hop());
}

// Beyond N x N = 8 x capacity the memory is a table of that capacity: the
// same answers as the dense decrement as long as no more than `capacity`
// transitions are blocked at once, under blocks of every size (several per
// hop), row clears and hops, on tables small enough to be crowded.
TEST(TransitionMemory, TableMatchesDenseCountsWhileWithinCapacity)
{
  std::mt19937 rng(6);
  for (int trial = 0; trial < 60; ++trial)
  {
    const index      n = 9 + static_cast<index>(rng() % 20);
    const index      capacity = index{1} << (rng() % 4); // 1 ... 8: 4 ... 32 slots
    TransitionMemory memory;
    DenseCounts      dense(n);
    memory.init(n, capacity);
    ASSERT_EQ(memory.capacity(), capacity);
    for (int op = 0; op < 3000; ++op)
    {
      const index i = static_cast<index>(rng() % n), j = static_cast<index>(rng() % n);
      switch (rng() % 6)
      {
      case 0:
      case 1:
        memory.advance();
        dense.advance();
        break;
      case 2:
      case 3:
      {
        const std::int64_t hops = static_cast<std::int64_t>(rng() % 40) - 3;
        if (hops > 0 && dense(i, j) <= 0 && dense.live() >= capacity) break; // would go beyond the capacity
        memory.block(i, j, hops);
        dense(i, j) = static_cast<double>(hops);
        break;
      }
      case 4:
        if (rng() % 4 == 0)
        {
          memory.clearRow(i);
          dense.clearRow(i);
        }
        break;
      default:
        break;
      }
      ASSERT_TRUE(dense.sameAs(memory)) << "trial " << trial << " op " << op;
    }
    EXPECT_EQ(memory.evictions(), 0);
  }
}

// More blocked at once than the capacity: every new block is kept, and as
// many older ones as the table holds; the rest are freed early and counted.
TEST(TransitionMemory, BeyondTheCapacityTheNewestBlocksStay)
{
  TransitionMemory memory;
  memory.init(50, 4); // a table of 16 slots, at most 12 of them used
  index blocks = 0;
  for (index from = 0; from < 10; ++from)
    for (index to = 0; to < 10; ++to)
    {
      memory.advance();
      memory.block(from, to, std::numeric_limits<std::int64_t>::max());
      ++blocks;
      ASSERT_TRUE(memory.blocked(from, to));
      index kept = 0;
      for (index a = 0; a < 50; ++a)
        for (index b = 0; b < 50; ++b)
        {
          kept += memory.blocked(a, b);
          if (a >= 10 || b >= 10)
          {
            ASSERT_FALSE(memory.blocked(a, b)); // never blocked
          }
        }
      ASSERT_EQ(kept + memory.evictions(), blocks);
      ASSERT_LE(kept, 12);
    }
  EXPECT_EQ(memory.evictions(), 100 - 12);
  memory.clearRow(9);
  for (index b = 0; b < 50; ++b) EXPECT_FALSE(memory.blocked(9, b));
}

// One expiry per transition while that takes no more than the table of
// four slots a transition of capacity, 16 bytes each.
TEST(TransitionMemory, KeepsEveryTransitionWhileThatTakesNoMoreThanTheTable)
{
  TransitionMemory memory;
  memory.init(2896); // 2896^2 <= 8 x 2^20
  EXPECT_EQ(memory.capacity(), 2896 * 2896);
  EXPECT_EQ(TransitionMemory::bytesFor(2896), 8.0 * 2896 * 2896);
  memory.init(2897);
  EXPECT_EQ(memory.capacity(), TransitionMemory::kDefaultCapacity);
  EXPECT_EQ(TransitionMemory::bytesFor(2897), 16.0 * 4 * TransitionMemory::kDefaultCapacity + 4.0 * 2897);
  EXPECT_EQ(TransitionMemory::bytesFor(25800), 16.0 * 4 * TransitionMemory::kDefaultCapacity + 4.0 * 25800);
}

} // namespace
} // namespace algorithm
} // namespace kesmo
