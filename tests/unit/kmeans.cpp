/*
 * Trains KMeans on small sets and checks its labels, means, empty-cluster flags and printed
 * warnings. Starting labels are drawn from std::rand, so tests that depend on the start call
 * std::srand right before train. A run with zero iterations exposes the starting labels, and the
 * same seed then reproduces them for a longer run. Where a start may leave a cluster empty, tests
 * try several seeds and use the captured output to recognise a warning.
 */
#include "algorithms/KMeans.hpp"
#include "core/KesmoDataSet.hpp"
#include "support/CoutCapture.hpp"

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

using kesmo::KesmoDataSet;
using kesmo::KesmoTensor;
using kesmo::algorithm::KMeans;
using kesmo::test::CoutCapture;

namespace {

// Reads dims values from each row, so a row must have at least that many.
KesmoDataSet makeSet(const std::vector<std::vector<double>>& rows, kesmo::index dims)
{
  KesmoDataSet set(dims);
  for (std::size_t i = 0; i < rows.size(); ++i)
  {
    KesmoTensor<double, 1> point(dims);
    for (kesmo::index d = 0; d < dims; ++d) point(d) = rows[i][static_cast<std::size_t>(d)];
    set.add(std::to_string(i), point.view());
  }
  return set;
}

std::vector<int> labelsOf(const KesmoTensor<std::int32_t, 1>& t)
{
  return std::vector<int>(t.data(), t.data() + t.size());
}

// Counts matches that end in a newline and do not overlap: "ab\nab\n" holds "ab" twice. An
// unterminated last line is not counted.
int countLines(const std::string& text, const std::string& line)
{
  int         n = 0;
  std::size_t at = 0;
  while ((at = text.find(line + "\n", at)) != std::string::npos)
  {
    ++n;
    at += line.size() + 1;
  }
  return n;
}

const std::string kWarning = "Warning: empty cluster";

} // namespace

TEST(KMeans, InitialLabelsFollowTheSinglePrecisionRule)
{
  // label = round(k - 1) x r / 2^31 computed in float: for k = 3, 0 below
  // r = 2^29, 2 from 3 x 2^29, else 1; for k = 5 the ends are half as likely.
  const kesmo::index n = 4000;
  // All points are equal, so the starting labels can depend on the random draws alone.
  KesmoDataSet       set = makeSet(std::vector<std::vector<double>>(n, {0.0}), 1);
  KMeans             kmeans;
  std::srand(77);
  kmeans.train(set, 3, 0);
  // Restarts the sequence so that the loop sees the numbers train drew. This relies on train using
  // one draw per point, in row order.
  std::srand(77);
  int checked = 0;
  for (kesmo::index i = 0; i < n; ++i)
  {
    // Dividing by 2^31 puts x in [0, 1) where RAND_MAX is 2^31 - 1.
    const double x = std::rand() / 2147483648.0;
    // Next to a boundary, float rounding in train may choose the other label than this double
    // computation, so those draws are skipped.
    if (std::abs(x - 0.25) < 1e-6 || std::abs(x - 0.75) < 1e-6) continue;
    // The label is 2x rounded: x = 0.2 gives 0.4 and label 0, x = 0.5 gives label 1, and x = 0.8
    // gives 1.6 and label 2.
    EXPECT_EQ(kmeans.getAssignments()(i), x < 0.25 ? 0 : x < 0.75 ? 1 : 2) << i;
    ++checked;
  }
  EXPECT_GT(checked, 3990);
  for (kesmo::index j = 0; j < 3; ++j) EXPECT_EQ(kmeans.getMeans()(j, 0), 0.0); // maxIter 0: means untouched
  EXPECT_TRUE(kmeans.trained());

  KMeans five;
  five.train(set, 5, 0);
  std::vector<int> counts(5, 0);
  for (int label : labelsOf(five.getAssignments())) ++counts[static_cast<std::size_t>(label)];
  // Rounding 4x gives 0 below x = 0.125 and 4 from 0.875, an eighth each; the inner labels cover a
  // quarter each.
  for (int j : {0, 4}) EXPECT_NEAR(counts[j] / double(n), 0.125, 0.02) << j;
  for (int j : {1, 2, 3}) EXPECT_NEAR(counts[j] / double(n), 0.25, 0.025) << j;
}

TEST(KMeans, OneClusterIsTheCentroidAfterOnePass)
{
  KesmoDataSet set = makeSet({{0, 0}, {2, 0}, {4, 6}}, 2);
  KMeans       kmeans;
  // With k = 1 the one possible starting label is 0, so no seed is needed. The mean is (6 / 3, 6 /
  // 3) = (2, 2).
  kmeans.train(set, 1, 100);
  EXPECT_EQ(labelsOf(kmeans.getAssignments()), (std::vector<int>{0, 0, 0}));
  EXPECT_DOUBLE_EQ(kmeans.getMeans()(0, 0), 2.0);
  EXPECT_DOUBLE_EQ(kmeans.getMeans()(0, 1), 2.0);
}

TEST(KMeans, SeparatesWellSpacedGroupsAndAssignsToNearest)
{
  KesmoDataSet set = makeSet({{0, 0}, {0.1, 0}, {0, 0.1}, {10, 10}, {10.1, 10}, {10, 10.1}}, 2);
  // A start with one group only may lose a cluster (and warn); the clean
  // ones must split the groups.
  int    clean = 0;
  KMeans kmeans;
  for (unsigned seed = 1; seed <= 8; ++seed)
  {
    std::srand(seed);
    KMeans      attempt;
    CoutCapture out;
    attempt.train(set, 2, 100);
    // A warning means a cluster ran empty, so this start says nothing about how the groups are
    // split.
    if (!out.text().empty()) continue;
    const auto labels = labelsOf(attempt.getAssignments());
    EXPECT_EQ(labels[0], labels[1]);
    EXPECT_EQ(labels[0], labels[2]);
    EXPECT_EQ(labels[3], labels[4]);
    EXPECT_EQ(labels[3], labels[5]);
    EXPECT_NE(labels[0], labels[3]);
    // Keeps the first model trained without a warning for the assignment checks after the loop.
    if (clean++ == 0) kmeans = attempt;
  }
  ASSERT_GT(clean, 0);

  // Assignment is by the kept means; a row without a finite distance takes
  // the previous row's label, 0 for the first.
  const double           nan = std::numeric_limits<double>::quiet_NaN();
  const double           inf = std::numeric_limits<double>::infinity();
  KesmoTensor<double, 2> probe(4, 2);
  // Rows 0 and 2 have no finite distance. Row 0 has no predecessor and gets 0, while row 2 repeats
  // the label of row 1.
  const double           rows[4][2] = {{nan, 0}, {9, 9}, {inf, 0}, {1, 1}};
  for (kesmo::index i = 0; i < 4; ++i)
    for (kesmo::index d = 0; d < 2; ++d) probe(i, d) = rows[i][d];
  // Which group is cluster 0 depends on the seed, so the expected labels are read from training
  // points 3 and 0.
  const auto far = kmeans.getAssignments()(3);
  const auto near = kmeans.getAssignments()(0);
  EXPECT_EQ(labelsOf(kmeans.assignClusters(probe.view())), (std::vector<int>{0, far, far, near}));
}

TEST(KMeans, EmptySetPrintsOneWarning)
{
  KesmoDataSet set(3);
  KMeans       kmeans;
  CoutCapture  out;
  kmeans.train(set, 4, 100);
  EXPECT_EQ(out.text(), kWarning + "\n");
  EXPECT_EQ(kmeans.getAssignments().size(), 0);
  EXPECT_TRUE(kmeans.trained());
  // The pass stops at the first empty cluster, so just flag 0 is set although clusters 1 to 3 have
  // no points either.
  EXPECT_EQ(kmeans.getEmptyFlags(), (std::vector<bool>{true, false, false, false}));
}

TEST(KMeans, IdenticalMeansEmptyTheHigherCluster)
{
  // All points equal: pass 1 gives every non-empty cluster the same mean,
  // the assignment sends every point to cluster 0, and pass 2 finds cluster
  // 1 empty, warns once and stops the pass (cluster 2 is not looked at).
  KesmoDataSet set = makeSet(std::vector<std::vector<double>>(60, {1.0, -2.0}), 2);
  std::srand(5);
  KMeans probe;
  probe.train(set, 3, 0);
  std::vector<int> seen(3, 0);
  for (int label : labelsOf(probe.getAssignments())) seen[static_cast<std::size_t>(label)] = 1;
  // The scenario needs points in all three clusters at the start, so the seed is checked with a
  // zero-iteration run before the real one.
  ASSERT_EQ(seen, (std::vector<int>{1, 1, 1}));

  std::srand(5);
  KMeans      kmeans;
  CoutCapture out;
  kmeans.train(set, 3, 100);
  EXPECT_EQ(out.text(), kWarning + "\n");
  EXPECT_EQ(kmeans.getEmptyFlags(), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(labelsOf(kmeans.getAssignments()), std::vector<int>(60, 0));
  // Clusters 1 and 2 lose their points after pass 1 but keep the mean computed in it.
  for (kesmo::index j = 0; j < 3; ++j)
  {
    EXPECT_EQ(kmeans.getMeans()(j, 0), 1.0);
    EXPECT_EQ(kmeans.getMeans()(j, 1), -2.0);
  }
}

TEST(KMeans, EmptyClusterEndsThePassAndKeepsItsZeroMean)
{
  // Two points; find a start that labels them 0 and 2, leaving cluster 1
  // empty from the start.
  KesmoDataSet set = makeSet({{4.0}, {8.0}}, 1);
  unsigned     seed = 0;
  // A seed of 0 means none found yet, so the search starts at 1 and ends at the first match.
  for (unsigned s = 1; s < 2000 && seed == 0; ++s)
  {
    std::srand(s);
    KMeans probe;
    probe.train(set, 3, 0);
    const auto labels = labelsOf(probe.getAssignments());
    // Neither label is 1 and the two differ, which leaves 0 and 2 in either order.
    if (labels[0] != 1 && labels[1] != 1 && labels[0] != labels[1]) seed = s;
  }
  ASSERT_NE(seed, 0u);

  std::srand(seed);
  KMeans      kmeans;
  CoutCapture out;
  // In the single pass cluster 0 is updated, cluster 1 is found empty and the pass stops before
  // reaching cluster 2.
  kmeans.train(set, 3, 1);
  EXPECT_EQ(countLines(out.text(), kWarning), 1);
  EXPECT_EQ(kmeans.getEmptyFlags(), (std::vector<bool>{false, true, false}));
  // Cluster 0 got its member's value, cluster 2 still has its zero mean.
  std::srand(seed);
  // Replays the start to learn which of the two points, 4 or 8, belonged to cluster 0.
  KMeans start;
  start.train(set, 3, 0);
  const double first = start.getAssignments()(0) == 0 ? 4.0 : 8.0;
  EXPECT_EQ(kmeans.getMeans()(0, 0), first);
  EXPECT_EQ(kmeans.getMeans()(1, 0), 0.0);
  EXPECT_EQ(kmeans.getMeans()(2, 0), 0.0);

  // Training on: the flagged cluster is skipped for good.
  CoutCapture more;
  kmeans.train(set, 3, 100);
  EXPECT_EQ(kmeans.getMeans()(1, 0), 0.0);
}

TEST(KMeans, ResetKeepsSizesAndFlags)
{
  KesmoDataSet set = makeSet({{1.0}, {3.0}}, 1);
  KMeans       kmeans;
  kmeans.train(set, 1, 10);
  kmeans.reset();
  EXPECT_FALSE(kmeans.trained());
  EXPECT_EQ(kmeans.size(), 1);
  EXPECT_EQ(kmeans.getMeans().rows(), 1);
  // Training had put the mean at (1 + 3) / 2 = 2, so a zero shows that reset cleared it.
  EXPECT_EQ(kmeans.getMeans()(0, 0), 0.0);
  EXPECT_EQ(labelsOf(kmeans.getAssignments()), (std::vector<int>{0, 0}));
}

TEST(KMeans, DistancesAreSquaredToEveryMean)
{
  // k = 1 leaves the single mean at the centroid (1, 2).
  KesmoDataSet set = makeSet({{0, 0}, {2, 4}}, 2);
  KMeans       kmeans;
  kmeans.train(set, 1, 10);

  // Points as columns of a wider tensor: a strided, transposed view.
  KesmoTensor<double, 2> wide(2, 5);
  const double           pts[3][2] = {{1, 2}, {4, 6}, {-1, 2}};
  for (kesmo::index i = 0; i < 3; ++i)
    for (kesmo::index d = 0; d < 2; ++d) wide(d, i + 1) = pts[i][d];
  // Takes both rows and the three columns from column 1 on, then transposes to 3 points by 2
  // coordinates. Neighbouring coordinates are not adjacent in this view, so getDistances must
  // honour its strides.
  const auto points = wide.view()(kesmo::Slice(0, 2), kesmo::Slice(1, 3)).transpose();
  ASSERT_EQ(points.rows(), 3);

  KesmoTensor<double, 2> out(3, 1);
  kmeans.getDistances(points, out.view());
  EXPECT_EQ(out(0, 0), 0.0);
  // (4 - 1)^2 + (6 - 2)^2 = 25, with no square root taken.
  EXPECT_EQ(out(1, 0), 9.0 + 16.0);
  EXPECT_EQ(out(2, 0), 4.0);
}

TEST(KMeans, DistanceMatrixIsPointsByMeans)
{
  KesmoDataSet set = makeSet({{0.0}, {10.0}}, 1);
  KMeans       kmeans;
  // Tries seeds until a training run prints no warning, which needs a start with one point in each
  // cluster.
  for (unsigned seed = 1; seed < 100; ++seed)
  {
    std::srand(seed);
    CoutCapture quiet;
    kmeans.reset();
    kmeans.train(set, 2, 10);
    if (quiet.text().empty()) break;
  }
  const double m0 = kmeans.getMeans()(0, 0), m1 = kmeans.getMeans()(1, 0);
  // The means must be 0 and 10, in an order that depends on the seed; a difference of 10 accepts
  // both.
  ASSERT_EQ(std::abs(m0 - m1), 10.0);

  KesmoTensor<double, 2> points(3, 1);
  points(0, 0) = 0;
  points(1, 0) = 10;
  points(2, 0) = 4;
  KesmoTensor<double, 2> out(3, 2);
  kmeans.getDistances(points.view(), out.view());
  for (kesmo::index i = 0; i < 3; ++i)
  {
    // Expected values use the trained means, so either cluster order works. The point at 4 gives
    // 16 to the mean at 0 and 36 to the one at 10.
    EXPECT_EQ(out(i, 0), (points(i, 0) - m0) * (points(i, 0) - m0)) << i;
    EXPECT_EQ(out(i, 1), (points(i, 0) - m1) * (points(i, 0) - m1)) << i;
  }
}
