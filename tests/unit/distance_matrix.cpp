#include "algorithms/DistanceFuncs.hpp"
#include "algorithms/DistanceMatrix.hpp"
#include "algorithms/HelperThreads.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <random>
#include <vector>

using Index = kesmo::index;
using kesmo::algorithm::DistanceFuncs;
using kesmo::algorithm::DistanceMatrix;

namespace {

std::uint64_t bits(double x)
{
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

/// Mel-like rows: non-negative, with exact zeros, a repeated row and a row
/// holding a not-a-number, so every path of the distances is met.
Eigen::MatrixXd testRows(Index n, Index d, unsigned seed)
{
  std::mt19937                           rng(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  Eigen::MatrixXd                        x(n, d);
  for (Index i = 0; i < n; ++i)
    for (Index k = 0; k < d; ++k) x(i, k) = uniform(rng) < 0.1 ? 0.0 : uniform(rng);
  x.row(n / 2) = x.row(1);
  x(n - 2, d / 2) = std::numeric_limits<double>::quiet_NaN();
  x(n - 1, 0) = -std::numeric_limits<double>::quiet_NaN();
  return x;
}

/// The plain form: every ordered pair through the table on copies of the rows.
void expectEveryEntryIsTheTableValue(const Eigen::MatrixXd& d, const Eigen::MatrixXd& a, const Eigen::MatrixXd& b,
                                     Index metric)
{
  const auto f = DistanceFuncs::find(metric);
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(d.rows(), a.rows());
  ASSERT_EQ(d.cols(), b.rows());
  for (Index i = 0; i < a.rows(); ++i)
  {
    const Eigen::ArrayXd rowA = a.row(i).transpose().array();
    for (Index j = 0; j < b.rows(); ++j)
    {
      const Eigen::ArrayXd rowB = b.row(j).transpose().array();
      const double         expected = (*f)(rowA, rowB);
      ASSERT_EQ(bits(d(i, j)), bits(expected))
        << "metric " << metric << " at " << i << ", " << j << ": " << d(i, j) << " vs " << expected;
    }
  }
}

} // namespace

TEST(DistanceMatrix, JensenShannonOverManyRowsIsBitExactOnEveryThread)
{
  // Large enough to be spread over several threads.
  const Eigen::MatrixXd x = testRows(700, 24, 1);
  const auto            d = DistanceMatrix(x, 7);
  ASSERT_TRUE(d.has_value());
  expectEveryEntryIsTheTableValue(*d, x, x, 7);
  EXPECT_EQ((*d)(1, x.rows() / 2), 0.0);
  EXPECT_TRUE(std::isnan((*d)(0, x.rows() - 2)));
}

TEST(DistanceMatrix, EveryMetricInBothFormsMatchesTheTable)
{
  const Eigen::MatrixXd x = testRows(40, 7, 2);
  const Eigen::MatrixXd y = testRows(13, 7, 3);
  for (Index metric = 0; metric < 8; ++metric)
  {
    const auto one = DistanceMatrix(x, metric);
    ASSERT_TRUE(one.has_value());
    expectEveryEntryIsTheTableValue(*one, x, x, metric);
    const auto two = DistanceMatrix(x.array(), y.array(), metric);
    ASSERT_TRUE(two.has_value());
    expectEveryEntryIsTheTableValue(*two, x, y, metric);
  }
}

TEST(DistanceMatrix, SquaredEuclideanPointsAgainstMeans)
{
  Eigen::ArrayXXd points(3, 2), means(2, 2);
  points << 0, 0, 1, 1, 3, 4;
  means << 0, 0, 1, 2;
  const auto d = DistanceMatrix(points, means, 2);
  ASSERT_TRUE(d.has_value());
  Eigen::MatrixXd expected(3, 2);
  expected << 0, 5, 2, 1, 25, 8;
  EXPECT_EQ(*d, expected);
}

TEST(DistanceMatrix, SingleRowEmptyInputAndUnknownMetric)
{
  Eigen::MatrixXd one(1, 3);
  one << 0.2, 0.0, 0.8;
  const auto d = DistanceMatrix(one, 7);
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->rows(), 1);
  ASSERT_EQ(d->cols(), 1);
  EXPECT_EQ((*d)(0, 0), 0.0);

  const auto empty = DistanceMatrix(Eigen::MatrixXd(0, 3), 7);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 0);

  EXPECT_FALSE(DistanceMatrix(one, 8).has_value());
  EXPECT_FALSE(DistanceMatrix(one, -1).has_value());
  EXPECT_FALSE(DistanceMatrix(one.array(), one.array(), 9).has_value());
  EXPECT_EQ(DistanceFuncs::map().size(), 8u);
}

TEST(DistanceMatrix, TakesBlocksAndRowMajorStorage)
{
  const Eigen::MatrixXd x = testRows(30, 6, 4);
  const auto            whole = DistanceMatrix(x, 7);
  const auto            block = DistanceMatrix(x.block(5, 0, 10, 6), 7);
  ASSERT_TRUE(whole && block);
  EXPECT_EQ(*block, whole->block(5, 5, 10, 10));

  using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const RowMajor                   stored = x;
  const Eigen::Map<const RowMajor> map(stored.data(), stored.rows(), stored.cols());
  const auto                       fromMap = DistanceMatrix(map, 7);
  ASSERT_TRUE(fromMap.has_value());
  for (Index i = 0; i < x.rows(); ++i)
    for (Index j = 0; j < x.rows(); ++j) EXPECT_EQ(bits((*fromMap)(i, j)), bits((*whole)(i, j)));
}

TEST(DistanceMatrix, TiledSharingMatchesThePlainFormAcrossTileEdges)
{
  // Sizes on both sides of the tile edges (tiles of 64 rows): one tile, one
  // past it, an odd count over several tiles, and a count that is a whole
  // number of tiles; each on one helper, on three and on the caller alone.
  for (const Index n : {Index{63}, Index{65}, Index{129}, Index{200}, Index{256}})
  {
    const Eigen::MatrixXd x = testRows(n, 11, static_cast<unsigned>(n));
    for (const Index helpers : {Index{0}, Index{1}, Index{3}})
    {
      std::optional<kesmo::algorithm::HelperThreads> threads;
      if (helpers > 0) threads.emplace(helpers);
      const auto d = DistanceMatrix(x, 7, threads ? &*threads : nullptr);
      ASSERT_TRUE(d.has_value());
      SCOPED_TRACE(testing::Message() << n << " rows, " << helpers << " helpers");
      expectEveryEntryIsTheTableValue(*d, x, x, 7);
    }
  }
}

TEST(DistanceMatrix, JensenShannonKeepsTheBitsOfThePlainLoop)
{
  // The plain form of the distance: each row floored, normalised and its
  // logarithms taken, then one loop over the pair in index order. Lengths
  // below, at and above the blocks in which the logarithms are taken first.
  const auto plain = [](const Eigen::RowVectorXd& x, const Eigen::RowVectorXd& y) {
    const Index n = x.size();
    const auto  prepare = [n](const Eigen::RowVectorXd& v, std::vector<double>& p, std::vector<double>& logP) {
      p.assign(static_cast<std::size_t>(n), 0.0);
      logP.assign(static_cast<std::size_t>(n), 0.0);
      double sum = 0.0;
      for (Index i = 0; i < n; ++i)
      {
        p[i] = v(i) < kesmo::algorithm::kDistanceEpsilon ? kesmo::algorithm::kDistanceEpsilon : v(i);
        sum += p[i];
      }
      for (Index i = 0; i < n; ++i)
      {
        p[i] = p[i] / sum;
        logP[i] = std::log(p[i]);
      }
    };
    std::vector<double> pa, la, pb, lb;
    prepare(x, pa, la);
    prepare(y, pb, lb);
    double sumA = 0.0, sumB = 0.0;
    for (Index i = 0; i < n; ++i)
    {
      const double logM = std::log(0.5 * pb[i] + 0.5 * pa[i]);
      sumA += pa[i] * (la[i] - logM);
      sumB += pb[i] * (lb[i] - logM);
    }
    const double s = sumA + sumB;
    return std::sqrt(0.5 * (s < 0.0 ? 0.0 : s));
  };
  for (const Index length : {Index{1}, Index{40}, Index{64}, Index{127}, Index{128}, Index{129}, Index{300}})
  {
    const Eigen::MatrixXd x = testRows(90, length, static_cast<unsigned>(length) + 7);
    const auto            d = DistanceMatrix(x, 7);
    ASSERT_TRUE(d.has_value());
    // Which NaN comes out of an operation on two NaNs depends on the order
    // in which the compiler puts the operands of a commutative operation,
    // which may differ between this file and the library's: a NaN must meet
    // a NaN, every number its own bits.
    Index differing = 0;
    for (Index i = 0; i < x.rows(); ++i)
      for (Index j = 0; j < x.rows(); ++j)
      {
        const double got = (*d)(i, j);
        const double expected = plain(x.row(i), x.row(j));
        differing += std::isnan(expected) ? !std::isnan(got) : bits(got) != bits(expected);
      }
    EXPECT_EQ(differing, 0) << "rows of " << length;
  }
}
