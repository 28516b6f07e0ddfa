/*
 * Pins down the observable behaviour of the clustering helpers: random draws, onset cuts in an
 * adjacency matrix, k-means labels, spectral clustering and the automatic choice of a cluster
 * count. Small builders make symmetric distance matrices with a zero diagonal, which go into
 * spectralClustering; the result carries either labels or an error. Two kinds of state matter
 * between calls: the median filter inside a SuvastaUtils object, and the C library generator that
 * std::srand resets. Tests therefore build a fresh object per case and reseed where the k-means
 * starts matter.
 */
#include "algorithms/SuvastaUtils.hpp"
#include "support/CoutCapture.hpp"

#include <Eigen/Dense>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

using kesmo::KesmoTensor;
using kesmo::KesmoTensorView;
using kesmo::algorithm::clusterCountFromGaps;
using kesmo::algorithm::SuvastaUtils;
using kesmo::test::CoutCapture;
using Index = kesmo::index;

namespace {

// Compared with the returned message character for character, so a change in the solver's wording
// fails the frame limit test.
const std::string kNevError = "nev must satisfy 1 <= nev <= n - 1, n is the size of matrix";
const std::string kNcvError = "ncv must satisfy nev < ncv <= n, n is the size of matrix";

// Frames in groups: 0.1 apart inside a group, 1.0 across, and one bridge of
// 0.2 between consecutive groups so the graph stays connected.
Eigen::ArrayXXd groupedDistances(const std::vector<int>& sizes)
{
  int n = 0;
  for (int s : sizes) n += s;
  Eigen::ArrayXXd d = Eigen::ArrayXXd::Constant(n, n, 1.0);
  int             at = 0;
  for (std::size_t g = 0; g < sizes.size(); ++g)
  {
    d.block(at, at, sizes[g], sizes[g]) = 0.1;
    // The bridge joins the last frame of one group to the first of the next: for sizes 10 and 12
    // it sets (9, 10) and (10, 9). Both cells lie outside the blocks, so no later block overwrites
    // them.
    if (g > 0) d(at - 1, at) = d(at, at - 1) = 0.2;
    at += sizes[g];
  }
  // Must follow the loop, because the block fills also write 0.1 on the diagonal.
  d.matrix().diagonal().setZero();
  return d;
}

// Draws the lower triangle and mirrors it, so the matrix is symmetric with values from 0 up to
// 0.5. The same seed gives the same matrix.
Eigen::ArrayXXd randomDistances(int n, unsigned seed)
{
  std::mt19937                           engine(seed);
  std::uniform_real_distribution<double> u(0.0, 0.5);
  Eigen::ArrayXXd                        d(n, n);
  for (int i = 0; i < n; ++i)
  {
    d(i, i) = 0.0;
    for (int j = 0; j < i; ++j) d(i, j) = d(j, i) = u(engine);
  }
  return d;
}

std::vector<Index> labelsOf(const KesmoTensor<Index, 1>& t) { return {t.data(), t.data() + t.size()}; }

} // namespace

TEST(SuvastaUtils, EnginesAreSeededIndependentlyAndDrawTwoOutputs)
{
  SuvastaUtils        a;
  SuvastaUtils        b;
  std::vector<double> fromA, fromB;
  for (int i = 0; i < 8; ++i)
  {
    fromA.push_back(a.mUniform(a.mRandomEngine));
    fromB.push_back(b.mUniform(b.mRandomEngine));
  }
  EXPECT_NE(fromA, fromB);

  // One draw is (first + second x 2^32) / 2^64 of two engine outputs.
  std::mt19937 twin = a.mRandomEngine;
  // The declarators are evaluated left to right, so first really is the earlier output. The
  // formula below depends on that order, since second carries the high 32 bits.
  const double first = twin(), second = twin();
  EXPECT_EQ(a.mUniform(a.mRandomEngine), (first + second * 4294967296.0) / 18446744073709551616.0);
  // Equal states show that the draw consumed exactly two outputs; one more or one fewer would
  // leave the engines apart.
  EXPECT_EQ(a.mRandomEngine, twin);

  // A copy carries the engine state.
  SuvastaUtils copy = a;
  EXPECT_EQ(copy.mUniform(copy.mRandomEngine), a.mUniform(a.mRandomEngine));
  EXPECT_EQ(a.mMedianFilter.windowSize(), 5);
}

TEST(SuvastaUtils, OnsetDetectionCutsAroundPeaks)
{
  // There is one more frame than novelty values, since a value sits between two neighbouring
  // frames. A peak at p clears frames p - 2 to p + 2, clipped to the matrix: p = 1 gives 0 to 3, p
  // = 4 gives 2 to 6. In the last case 0.5 exceeds 0.1 but follows the larger 3, so it is no peak
  // and frame 6 stays uncut.
  struct Case
  {
    const char*         what;
    std::vector<double> novelty;
    std::vector<double> rewritten;
    int                 frames;
    int                 cutFrom, cutTo; // cleared rows and columns, inclusive; -1: none
  };
  const std::vector<Case> cases = {{"peak at 1, radius 2", {0, 1, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, 7, 0, 3},
                                   {"peak near the end", {0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 1, 0}, 7, 2, 6},
                                   {"equal to 0.1 is no onset", {0, 0.1, 0}, {0, 0.1, 0}, 4, -1, -1},
                                   {"fewer than three values", {5, 7}, {5, 7}, 3, -1, -1},
                                   // The running median starts from five zeros: medians 0, 0, 1, 1, 1.
                                   {"median subtracted", {1, 1, 1, 1, 1}, {1, 1, 0, 0, 0}, 6, -1, -1},
                                   {"peak after the median", {0, 0, 0, 3, 0.5, 0}, {0, 0, 0, 3, 0.5, 0}, 7, 1, 5}};
  for (const auto& c : cases)
  {
    // A fresh object per case, because the median history would otherwise run on from the previous
    // case.
    SuvastaUtils    utils;
    Eigen::ArrayXd  novelty = Eigen::Map<const Eigen::ArrayXd>(c.novelty.data(), Index(c.novelty.size()));
    Eigen::MatrixXd adjacency = Eigen::MatrixXd::Ones(c.frames, c.frames);
    utils.onsetDetection(novelty, adjacency.array(), 2);
    for (std::size_t i = 0; i < c.rewritten.size(); ++i)
      EXPECT_EQ(novelty(Index(i)), c.rewritten[i]) << c.what << " " << i;
    for (int i = 0; i < c.frames; ++i)
      for (int j = 0; j < c.frames; ++j)
      {
        // With both bounds at -1 neither range can hold an index, so the whole matrix is expected
        // to stay at one.
        const bool cut = (i >= c.cutFrom && i <= c.cutTo) || (j >= c.cutFrom && j <= c.cutTo);
        EXPECT_EQ(adjacency(i, j), cut ? 0.0 : 1.0) << c.what << " " << i << "," << j;
      }
  }
}

TEST(SuvastaUtils, OnsetMedianHistoryRunsOnAcrossCalls)
{
  SuvastaUtils    utils;
  Eigen::ArrayXd  first = Eigen::ArrayXd::Constant(3, 2.0);
  Eigen::ArrayXXd adjacency = Eigen::ArrayXXd::Ones(4, 4);
  utils.onsetDetection(first, adjacency, 2); // medians 0, 0, 2
  EXPECT_EQ(first(2), 0.0);
  // A filter that restarted here would see four zeros and a 2, take 0 as the median and leave 2.0
  // in place.
  Eigen::ArrayXd second = Eigen::ArrayXd::Constant(1, 2.0);
  utils.onsetDetection(second, adjacency, 2); // history 0, 2, 2, 2, 2
  EXPECT_EQ(second(0), 0.0);
}

TEST(SuvastaUtils, KMeansLabelsAndTheEmptySet)
{
  SuvastaUtils           utils;
  KesmoTensor<double, 2> points(4, 2);
  for (Index i = 0; i < 4; ++i) points(i, 0) = double(i);
  EXPECT_EQ(labelsOf(utils.kmeans(points.view(), 1)), std::vector<Index>(4, 0));

  CoutCapture            out;
  KesmoTensor<double, 2> none(0, 3);
  // Three clusters are requested from no points, yet the exact text comparison accepts just a
  // single warning.
  EXPECT_EQ(utils.kmeans(none.view(), 3).size(), 0);
  EXPECT_EQ(out.text(), "Warning: empty cluster\n");
}

TEST(SuvastaUtils, SpectralClusteringFrameLimits)
{
  struct Case
  {
    int         frames;
    Index       nClusters;
    std::string error;
  };
  // The limits agree with nev = clusters + 1 and ncv = 2 nev + 1. Ten clusters give 11 and 23, so
  // 22 frames fail and 23 pass. A count of 0 means automatic and behaves like 50 clusters: 51 and
  // 103. With 50 frames nev itself is already too large, hence the other message.
  const Case cases[] = {{22, 10, kNcvError}, {23, 10, ""},      {102, 0, kNcvError}, {103, 0, ""},
                        {50, 0, kNevError},  {4, 1, kNcvError}, {5, 1, ""},          {1, 1, kNevError}};
  for (const auto& c : cases)
  {
    SuvastaUtils utils;
    CoutCapture  quiet;
    const auto   result = utils.spectralClustering(randomDistances(c.frames, 7), c.nClusters);
    if (c.error.empty())
    {
      ASSERT_TRUE(result.ok()) << c.frames << "/" << c.nClusters << ": " << result.result.message();
      ASSERT_EQ(result.labels.size(), c.frames);
      const Index limit = c.nClusters >= 1 ? c.nClusters : 50;
      for (Index label : labelsOf(result.labels))
      {
        EXPECT_GE(label, 0);
        EXPECT_LT(label, limit);
      }
    }
    else
    {
      EXPECT_FALSE(result.result.ok()) << c.frames << "/" << c.nClusters;
      EXPECT_EQ(result.result.message(), c.error) << c.frames << "/" << c.nClusters;
      EXPECT_EQ(result.labels.size(), 0);
    }
  }
}

TEST(SuvastaUtils, OneClusterLabelsEveryFrameZero)
{
  SuvastaUtils utils;
  const auto   result = utils.spectralClustering(randomDistances(12, 3), 1);
  ASSERT_TRUE(result.ok()) << result.result.message();
  EXPECT_EQ(labelsOf(result.labels), std::vector<Index>(12, 0));
}

TEST(SuvastaUtils, SpectralClusteringRecoversGroups)
{
  const std::vector<int> sizes = {10, 12, 9};
  const Eigen::ArrayXXd  d = groupedDistances(sizes);
  int                    clean = 0;
  for (unsigned seed = 1; seed <= 6; ++seed)
  {
    // Fixes the k-means starts, so each pass tries a different but repeatable start.
    std::srand(seed);
    SuvastaUtils utils;
    CoutCapture  out;
    const auto   result = utils.spectralClustering(d, 3);
    ASSERT_TRUE(result.ok()) << result.result.message();
    if (!out.text().empty()) continue; // a k-means start that lost a cluster
    ++clean;
    const auto      labels = labelsOf(result.labels);
    // Cluster numbers may come out in any order, so the test asks for one label within a group and
    // three different ones across groups, not for particular values.
    std::set<Index> groupLabels;
    int             at = 0;
    for (int s : sizes)
    {
      for (int i = 1; i < s; ++i) EXPECT_EQ(labels[at + i], labels[at]) << seed << " frame " << at + i;
      groupLabels.insert(labels[at]);
      at += s;
    }
    EXPECT_EQ(groupLabels.size(), 3u) << seed;
  }
  // Without this the test would pass unchecked if all six seeds were skipped.
  EXPECT_GT(clean, 0);
}

TEST(SuvastaUtils, FramesOutsideTheEmbeddingDoNotCollapseTheClusters)
{
  // Three groups with no bridge and three frames alike to nothing: the graph
  // falls apart, and the isolated frames get zero rows in the embedding.
  Eigen::ArrayXXd d = Eigen::ArrayXXd::Constant(34, 34, 1.0);
  int             at = 0;
  for (int size : {10, 12, 9})
  {
    d.block(at, at, size, size) = 0.1;
    at += size;
  }
  d.matrix().diagonal().setZero();
  int separated = 0;
  for (unsigned seed = 1; seed <= 6; ++seed)
  {
    std::srand(seed);
    SuvastaUtils utils;
    CoutCapture  out;
    const auto   result = utils.spectralClustering(d, 3);
    ASSERT_TRUE(result.ok()) << result.result.message();
    const auto      labels = labelsOf(result.labels);
    std::set<Index> distinct(labels.begin(), labels.end());
    for (Index l : labels) EXPECT_TRUE(l >= 0 && l < 3);
    if (distinct.size() > 1) ++separated;
  }
  // At least four of the six starts must give more than one label; a single collapsed start is
  // tolerated.
  EXPECT_GT(separated, 3);
}

TEST(SuvastaUtils, AutomaticCountFromTheLargestGap)
{
  using V = Eigen::VectorXd;
  // Twice the 1-based position of the largest gap; the last gap is ignored.
  EXPECT_EQ(clusterCountFromGaps((V(4) << 0, 0.9, 0.95, 0.97).finished(), 50), 2);
  // The gaps are 0.01, 0.01, 0.78 and 0.01, so the largest is third and the count is 6.
  EXPECT_EQ(clusterCountFromGaps((V(5) << 0, 0.01, 0.02, 0.8, 0.81).finished(), 50), 6);
  EXPECT_EQ(clusterCountFromGaps((V(4) << 0, 0.01, 0.02, 0.9).finished(), 50), 2);      // not the last gap
  EXPECT_EQ(clusterCountFromGaps((V(5) << 0, 0.5, 0.75, 1.25, 1.5).finished(), 50), 2); // ties: the first
  EXPECT_EQ(clusterCountFromGaps((V(5) << 0, 0.25, 0.75, 1.25, 1.5).finished(), 50), 4);
  // The same gaps as for 6 above, cut down to the limit of 3; a capped count can thus be odd.
  EXPECT_EQ(clusterCountFromGaps((V(5) << 0, 0.01, 0.02, 0.8, 0.81).finished(), 3), 3);
  // The single gap is also the last one, so none is left to choose from and the count is 0.
  EXPECT_EQ(clusterCountFromGaps((V(2) << 0, 1).finished(), 50), 0);

  // With 103 frames and 51 eigenvalues the count is even, 2 ... 50.
  std::mt19937 engine(11);
  for (int trial = 0; trial < 200; ++trial)
  {
    V      e(51);
    double sum = 0;
    // The running sum keeps the values ascending, as sorted eigenvalues are. Of the 50 gaps 49
    // count, which could give up to 98, so the limit of 50 takes effect; being even, it keeps the
    // result even.
    for (Index i = 0; i < 51; ++i) e(i) = (sum += std::uniform_real_distribution<double>(0, 0.1)(engine));
    const Index k = clusterCountFromGaps(e, 50);
    EXPECT_EQ(k % 2, 0);
    EXPECT_GE(k, 2);
    EXPECT_LE(k, 50);
  }

  // Through the clustering: one tight group has its largest gap first, so two clusters.
  SuvastaUtils utils;
  CoutCapture  quiet;
  // 103 is the smallest frame count that the automatic mode accepts.
  const auto   result = utils.spectralClustering(groupedDistances({103}), 0);
  ASSERT_TRUE(result.ok()) << result.result.message();
  for (Index label : labelsOf(result.labels)) EXPECT_LT(label, 2);
}

TEST(SuvastaUtils, FailedEmbeddingGivesAnErrorWithoutLabels)
{
  // An infinite affinity (a distance of minus infinity) makes the Laplacian
  // not a number; the solver's failure must come back as an Error.
  for (Index n : {3, 0})
  {
    // 120 frames are enough for both counts, so the failure cannot come from the frame limits.
    Eigen::ArrayXXd d = groupedDistances({40, 40, 40});
    d(4, 5) = d(5, 4) = -std::numeric_limits<double>::infinity();
    SuvastaUtils utils;
    const auto   result = utils.spectralClustering(d, n);
    EXPECT_FALSE(result.result.ok()) << n;
    EXPECT_FALSE(result.result.message().empty());
    EXPECT_EQ(result.labels.size(), 0);
  }
}
