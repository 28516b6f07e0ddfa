/*
 * Builds KDTree objects over small and large point sets and compares them with independent
 * references: a single-threaded chain of median placements for the structure, and exhaustive
 * distance computation for the queries. Helpers turn plain coordinate vectors into a KesmoDataSet
 * whose ids are the input positions, so a query result can be traced from its id back to its
 * point. Structural tests walk down from the root through Subtree handles, while query tests call
 * kNearest and nearest. Distances are compared exactly, and random inputs use fixed seeds, so a
 * failure can be repeated.
 */
#include "algorithms/HelperThreads.hpp"
#include "algorithms/KDTree.hpp"
#include "support/AllocationCounter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kesmo {
namespace algorithm {
namespace {

using Point = std::vector<double>;

// The id of a point is its index written in decimal, which tests undo with std::stoul or compare
// with literals such as "2". The view reads the caller's vector in place.
KesmoDataSet pointSet(const std::vector<Point>& points, index dims = 2)
{
  KesmoDataSet set(dims);
  for (std::size_t i = 0; i < points.size(); ++i)
  {
    KesmoTensorView<const double, 1> p(points[i].data(), 0, static_cast<index>(points[i].size()));
    set.add(std::to_string(i), p);
  }
  return set;
}

// Taking q by value lets callers pass a braced list, and the view stays valid because q lives
// until the call returns. A k of 0 sets no limit on the count, and a radius of 0 no limit on the
// distance.
KesmoDataSet query(const KDTree& tree, Point q, index k, double radius = 0)
{
  return tree.kNearest(KesmoTensorView<const double, 1>(q.data(), 0, static_cast<index>(q.size())), k, radius);
}

std::vector<std::string> ids(const KesmoDataSet& result)
{
  const auto& t = result.getIds();
  return {t.data(), t.data() + t.size()};
}

// A result has one column, the distance, so the flat copy holds one value per point found, in
// result order.
std::vector<double> distances(const KesmoDataSet& result)
{
  const auto& t = result.getData();
  return {t.data(), t.data() + t.size()};
}

// Terms are added in coordinate order before a single square root. Callers compare the outcome
// with EXPECT_EQ, so a different order of operations here could change the last bit and fail them.
double euclidean(const Point& a, const Point& b)
{
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(sum);
}

// Sorted ascending, so the first k values are what a k-nearest query should report. The ids are
// dropped because tied points have no unique order.
std::vector<double> bruteDistances(const std::vector<Point>& points, const Point& q)
{
  std::vector<double> d;
  for (const auto& p : points) d.push_back(euclidean(p, q));
  std::sort(d.begin(), d.end());
  return d;
}

// The grid has 41 x 41 = 1681 places, so a set of 3000 grid points must contain duplicates, and
// smaller sets still share many single coordinates. Uniform points are there for the case where
// ties are rare.
std::vector<Point> randomPoints(std::size_t n, unsigned seed, bool onGrid)
{
  std::mt19937                           engine(seed);
  std::uniform_real_distribution<double> uniform(0.0, 100.0);
  std::uniform_int_distribution<int>     grid(0, 40);
  std::vector<Point>                     points(n);
  for (auto& p : points)
    p = onGrid ? Point{double(grid(engine)), double(grid(engine))} : Point{uniform(engine), uniform(engine)};
  return points;
}

// Checks the ordering invariant of every node and returns the subtree's points.
std::vector<Point> checkSubtree(const KDTree& tree, KDTree::Subtree node)
{
  if (node.empty()) return {};
  auto        left = checkSubtree(tree, node.left());
  auto        right = checkSubtree(tree, node.right());
  // The splitting coordinate cycles with depth: in two dimensions the root splits on x, its
  // children on y, and their children on x again.
  const index d = node.depth % tree.dims();
  const auto  point = tree.point(node.position());
  // The node is compared with its whole subtree, not just its direct children, so a point
  // misplaced several levels down is noticed. Equality is allowed on both sides because a median
  // placement may leave equal coordinates on either.
  for (const auto& p : left) EXPECT_LE(p[d], point(d));
  for (const auto& p : right) EXPECT_GE(p[d], point(d));
  left.insert(left.end(), right.begin(), right.end());
  left.push_back({point.begin(), point.end()});
  return left;
}

// Counts by walking the links instead of asking size(), so a point that cannot be reached from the
// root is missed in the total.
index countNodes(KDTree::Subtree node)
{
  return node.empty() ? 0 : 1 + countNodes(node.left()) + countNodes(node.right());
}

// The build on one thread as a chain of std::nth_element calls over row
// indices, each range ordered on its depth's coordinate with NaN last. The
// tree must come out exactly so, down to where nth_element leaves equal
// coordinates, whatever threads share the work.
struct ReferenceNode
{
  // Row number in the data set. A null child stands for an empty range.
  index                          row;
  std::unique_ptr<ReferenceNode> left, right;
};

// Works on the half-open range [first, last) and permutes the row indices inside it; the data set
// itself is not touched.
std::unique_ptr<ReferenceNode> referenceBuild(std::vector<index>::iterator first, std::vector<index>::iterator last,
                                              const KesmoDataSet& set, index depth)
{
  const index n = last - first;
  if (n <= 0) return nullptr;
  auto node = std::make_unique<ReferenceNode>();
  if (n == 1)
  {
    node->row = *first;
    return node;
  }
  const index d = depth % set.dims();
  // For an even count this is the upper of the two middle places: n = 2 gives offset 1, so one row
  // goes left and none right; n = 4 gives two left and one right.
  const auto  median = first + n / 2;
  const auto& data = set.getData();
  // A plain < would not be a strict weak ordering once NaN occurs, and std::nth_element requires
  // one. Here a number precedes NaN, NaN precedes nothing, and two NaNs count as equal.
  std::nth_element(first, median, last, [&](index a, index b) {
    return !std::isnan(data(a, d)) && (std::isnan(data(b, d)) || data(a, d) < data(b, d));
  });
  node->row = *median;
  // Both halves leave out the median, so each row lands in exactly one node. The recursion
  // reorders rows only within its own half.
  node->left = referenceBuild(first, median, set, depth + 1);
  node->right = referenceBuild(median + 1, last, set, depth + 1);
  return node;
}

// Compares two trees node by node: row, id, point, and where children are.
// Returns the number of nodes that differ.
index differingNodes(const KDTree& tree, KDTree::Subtree node, const ReferenceNode* expected,
                     const KesmoDataSet& set)
{
  // Two empty sides match. If just one side is empty, this counts as a single difference and the
  // walk stops there, however large the unmatched subtree is.
  if (node.empty() || !expected) return !node.empty() || expected ? 1 : 0;
  const index position = node.position();
  const auto  row = set.get(expected->row);
  const auto  point = tree.point(position);
  bool        same = tree.row(position) == expected->row && tree.id(position) == set.getIds()(expected->row) &&
              point.size() == row.size();
  // Comparing bytes makes a copied NaN equal to itself, which == would deny, and tells 0.0 from
  // -0.0.
  for (index i = 0; same && i < row.size(); ++i) same = std::memcmp(&point(i), &row(i), sizeof(double)) == 0;
  return (same ? 0 : 1) + differingNodes(tree, node.left(), expected->left.get(), set) +
         differingNodes(tree, node.right(), expected->right.get(), set);
}

} // namespace

TEST(KDTree, BuildIsTheSingleThreadedChainOfMedianPlacements)
{
  // Loop-candidate sets as the looping player makes them (every pair i < j
  // of 760 frames, some 290000 points, ties on both coordinates everywhere;
  // large enough for helper threads at several levels), points on a grid,
  // random points in three dimensions, and a few NaN coordinates.
  std::vector<std::pair<const char*, KesmoDataSet>> sets;
  {
    KesmoDataSet pairs(2);
    // 760 x 759 / 2 = 288420 pairs.
    for (index i = 0; i < 760; ++i)
      for (index j = i + 1; j < 760; ++j)
      {
        const double p[2] = {double(i), double(j)};
        // The size before the add is the new row's number, so ids equal rows here as they do in
        // pointSet.
        pairs.add(std::to_string(pairs.size()), KesmoTensorView<const double, 1>(p, 0, 2));
      }
    sets.emplace_back("frame pairs", std::move(pairs));
  }
  sets.emplace_back("grid", pointSet(randomPoints(100000, 9, true)));
  std::mt19937                           engine(4);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<Point>                     cube(70000);
  // The third coordinate is floored to whole numbers from -8 to 7, so the 70000 points share 16
  // values and tie heavily wherever the tree splits on it.
  for (auto& p : cube) p = {uniform(engine), uniform(engine), std::floor(8 * uniform(engine))};
  sets.emplace_back("three dimensions", pointSet(cube, 3));
  std::vector<Point> withNaN = randomPoints(5000, 2, true);
  // The NaN alternates between coordinates: row 0 gets it in x, row 7 in y, row 14 in x again.
  // Both splitting directions therefore meet NaN.
  for (std::size_t i = 0; i < withNaN.size(); i += 7) withNaN[i][i % 2] = std::numeric_limits<double>::quiet_NaN();
  sets.emplace_back("NaN", pointSet(withNaN));

  for (const auto& [name, set] : sets)
  {
    std::vector<index> rows(static_cast<std::size_t>(set.size()));
    std::iota(rows.begin(), rows.end(), index{0});
    // Reorders rows, not the set, so the trees below still start from the original row order.
    const auto   expected = referenceBuild(rows.begin(), rows.end(), set, 0);
    const KDTree tree(set);
    EXPECT_EQ(tree.size(), set.size()) << name;
    EXPECT_EQ(differingNodes(tree, tree.root(), expected.get(), set), 0) << name;
    // One helper, an odd count, and more helpers than ranges of the top levels.
    for (const index count : {1, 3, 16})
    {
      // Declared before the tree that receives its address, so it is destroyed after that tree.
      kesmo::algorithm::HelperThreads helpers(count);
      const KDTree                    shared(set, &helpers);
      EXPECT_EQ(differingNodes(shared, shared.root(), expected.get(), set), 0)
        << name << ", " << count << " helpers";
    }
  }
}

TEST(KDTree, EmptySetGivesAnEmptyTree)
{
  for (const KDTree& tree : {KDTree(), KDTree(KesmoDataSet(2))})
  {
    EXPECT_TRUE(tree.root().empty());
    EXPECT_EQ(tree.size(), 0);
    EXPECT_EQ(query(tree, {0, 0}, 1).size(), 0);
    EXPECT_EQ(query(tree, {0, 0}, 0).size(), 0);
    // Row -1 is the answer when there is no nearest point, so callers must test it before using it
    // as an index.
    EXPECT_EQ(tree.nearest(0, 0).row, -1);
  }
}

TEST(KDTree, SmallTreesTakeTheUpperMedian)
{
  const KDTree one(pointSet({{3, 4}}));
  ASSERT_FALSE(one.root().empty());
  EXPECT_EQ(one.size(), 1);
  EXPECT_TRUE(one.root().left().empty());
  EXPECT_TRUE(one.root().right().empty());
  const auto found = query(one, {0, 0}, 1);
  EXPECT_EQ(ids(found), std::vector<std::string>{"0"});
  // The point (3, 4) lies at sqrt(9 + 16) = 5 from the origin.
  EXPECT_EQ(distances(found), std::vector<double>{5});
  EXPECT_EQ(found.dims(), 1);

  // Ordered on x the points are 2, 7. Offset 2 / 2 = 1 picks 7, which is id "0", as the root, and
  // leaves id "1" on the left.
  const KDTree two(pointSet({{7, 0}, {2, 9}}));
  ASSERT_FALSE(two.root().empty());
  EXPECT_EQ(two.id(two.root().position()), "0");
  ASSERT_FALSE(two.root().left().empty());
  EXPECT_EQ(two.id(two.root().left().position()), "1");
  EXPECT_TRUE(two.root().right().empty());

  // Ordered on x the points are 1, 5, 9, so id "0" becomes the root with id "2" on the left and id
  // "1" on the right.
  const KDTree three(pointSet({{5, 0}, {9, 1}, {1, 2}}));
  ASSERT_FALSE(three.root().empty());
  EXPECT_EQ(three.id(three.root().position()), "0");
  ASSERT_FALSE(three.root().left().empty());
  ASSERT_FALSE(three.root().right().empty());
  EXPECT_EQ(three.id(three.root().left().position()), "2");
  EXPECT_EQ(three.id(three.root().right().position()), "1");
  EXPECT_TRUE(three.root().left().left().empty());
  EXPECT_TRUE(three.root().right().right().empty());
}

TEST(KDTree, BuildKeepsEveryPointAndTheOrderingInvariant)
{
  for (bool onGrid : {false, true})
  {
    const auto   points = randomPoints(500, 7, onGrid);
    const KDTree tree(pointSet(points));
    auto         stored = checkSubtree(tree, tree.root());
    auto         expected = points;
    // The walk returns points in tree order, so both lists are sorted before comparing. Duplicates
    // stay in, which means a lost or doubled grid point shows up.
    std::sort(stored.begin(), stored.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(stored, expected);
  }
  // Points with NaN coordinates still build a tree holding every point.
  const double       nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Point> withNaN = randomPoints(200, 3, true);
  for (std::size_t i = 0; i < withNaN.size(); i += 3) withNaN[i][i % 2] = nan;
  const KDTree tree(pointSet(withNaN));
  // checkSubtree cannot be used here, since EXPECT_LE and EXPECT_GE fail on NaN; the node count is
  // checked instead.
  EXPECT_EQ(countNodes(tree.root()), 200);
}

TEST(KDTree, KLimitsTheResultNearestFirst)
{
  const auto   points = randomPoints(9, 11, false);
  const KDTree tree(pointSet(points));
  const Point  q{50, 50};
  const auto   all = bruteDistances(points, q);
  // Covers no limit (0), fewer than the 9 points, exactly 9, and 12, which must give 9 results.
  for (index k : {0, 1, 2, 5, 9, 12})
  {
    SCOPED_TRACE(k);
    const auto        found = query(tree, q, k);
    const std::size_t n = k == 0 ? all.size() : std::min<std::size_t>(k, all.size());
    EXPECT_EQ(distances(found), std::vector<double>(all.begin(), all.begin() + n));
    // The sorted distances alone would not reveal a distance paired with the wrong id, so each one
    // is recomputed from the point its id names.
    for (const auto& id : ids(found))
      EXPECT_EQ(euclidean(points[std::stoul(id)], q), distances(found)[found.getIndex(id)]);
  }
}

TEST(KDTree, RadiusIsStrict)
{
  // From the origin these points lie at 0, 5, 10, 5 and 1, so two of them sit exactly on a radius
  // of 5.
  const KDTree tree(pointSet({{0, 0}, {3, 4}, {6, 8}, {-3, -4}, {1, 0}}));
  EXPECT_EQ(distances(query(tree, {0, 0}, 0, 5)), (std::vector<double>{0, 1}));
  // The next double above 5 is enough to let both boundary points in.
  EXPECT_EQ(distances(query(tree, {0, 0}, 0, std::nextafter(5.0, 6.0))), (std::vector<double>{0, 1, 5, 5}));
  // All five points are within 100, so k makes the cut and one of the two points at distance 5 is
  // left out.
  EXPECT_EQ(distances(query(tree, {0, 0}, 3, 100)), (std::vector<double>{0, 1, 5}));
  // The closest point, (6, 8), is about 131.5 away, so the radius empties the result although k
  // asks for one.
  EXPECT_EQ(query(tree, {100, 100}, 1, 10).size(), 0);
  // A query equal to a stored point finds it at distance 0.
  const auto same = query(tree, {6, 8}, 1);
  EXPECT_EQ(ids(same), std::vector<std::string>{"2"});
  EXPECT_EQ(distances(same), std::vector<double>{0});
}

TEST(KDTree, EqualDistancesKeepThePointVisitedFirst)
{
  struct Case
  {
    std::vector<Point> points;
    Point              q;
    std::string        expected;
  };
  const std::vector<Case> cases = {
    // The root "1" and its left child "0" lie 1 away: the node comes before its children.
    {{{0, 0}, {2, 0}}, {1, 0}, "1"},
    // Root "1" splits at x = 1; the query lies on the plane, so the right
    // child "2" is the near side and is met before the left child "0".
    {{{0, 0}, {1, 5}, {2, 0}}, {1, 0}, "2"},
    // Query left of the plane: the left child "0" is the near side, and
    // the right child "2", as far, does not displace it.
    {{{0.5, 1.5}, {1, 5}, {2, 0}}, {0.5, 0}, "0"},
  };
  for (const auto& c : cases)
  {
    const KesmoDataSet set = pointSet(c.points);
    const KDTree       tree(set);
    EXPECT_EQ(ids(query(tree, c.q, 1)), std::vector<std::string>{c.expected});
    // Both query routes must settle a tie the same way. This one returns a row, which is turned
    // into an id for the comparison.
    const auto best = tree.nearest(c.q[0], c.q[1]);
    ASSERT_GE(best.row, 0);
    EXPECT_EQ(set.getIds()(best.row), c.expected);
  }
}

TEST(KDTree, NearestMatchesBruteForceAndKNearest)
{
  for (bool onGrid : {false, true})
  {
    SCOPED_TRACE(onGrid ? "grid points, many ties" : "uniform points");
    const auto                             points = randomPoints(3000, 2024, onGrid);
    const KesmoDataSet                     set = pointSet(points);
    const KDTree                           tree(set);
    std::mt19937                           engine(99);
    // Queries reach 10 beyond the points' range on each side, so some lie outside the area the
    // points cover.
    std::uniform_real_distribution<double> uniform(-10.0, 110.0);
    std::uniform_int_distribution<int>     grid(-5, 45);
    for (int i = 0; i < 2000; ++i)
    {
      const Point q =
        onGrid ? Point{double(grid(engine)), double(grid(engine))} : Point{uniform(engine), uniform(engine)};
      double brute = std::numeric_limits<double>::infinity();
      for (const auto& p : points) brute = std::min(brute, euclidean(p, q));
      const auto found = query(tree, q, 1);
      ASSERT_EQ(found.size(), 1);
      EXPECT_EQ(distances(found)[0], brute);
      const auto best = tree.nearest(q[0], q[1]);
      ASSERT_GE(best.row, 0);
      // Equal distances would not be enough: with ties, both calls must pick the same point.
      EXPECT_EQ(set.getIds()(best.row), ids(found)[0]);
      EXPECT_EQ(best.distance, brute);
      // Sorting 3000 distances is costly, so the seven-neighbour check runs on 40 of the 2000
      // queries.
      if (i % 50 == 0)
      {
        auto seven = bruteDistances(points, q);
        seven.resize(7);
        EXPECT_EQ(distances(query(tree, q, 7)), seven);
      }
    }
  }
}

TEST(KDTree, NearestDoesNotAllocate)
{
  const KesmoDataSet      set = pointSet(randomPoints(1000, 5, true));
  const KDTree            tree(set);
  KDTree::Nearest         best;
  double                  sum = 0;
  // Created after the set and the tree, whose construction allocates, so that the count covers the
  // queries.
  test::AllocationCounter allocations;
  for (int i = 0; i < 100; ++i)
  {
    // The queries move along a diagonal from (0, 40) to (39.6, 0.4), across the area of the grid.
    best = tree.nearest(i * 0.4, 40 - i * 0.4);
    // Summing a coordinate of the found row gives the result a use, so the queries cannot be
    // dropped as dead code.
    sum += set.getData()(best.row, 0);
  }
  EXPECT_EQ(allocations.count(), 0);
  EXPECT_GT(sum, 0);
  // Only two-dimensional trees answer the two-value query.
  EXPECT_EQ(KDTree(pointSet({{1, 2, 3}}, 3)).nearest(1, 2).row, -1);
}

} // namespace algorithm
} // namespace kesmo
