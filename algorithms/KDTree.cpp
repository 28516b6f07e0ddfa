#include "algorithms/KDTree.hpp"

#include "algorithms/HelperThreads.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <optional>

namespace kesmo {
namespace algorithm {

namespace {

template <typename Query>
double distance(const KDTree::Node& node, const Query& query, index dims)
{
  double sum = 0;
  for (index i = 0; i < dims; ++i)
  {
    const double d = node.data(i) - query[i];
    sum += d * d;
  }
  return std::sqrt(sum);
}

// Ascending with NaN after every number, so that std::sort always gets a
// strict weak ordering.
bool lessOnCoordinate(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); }

// Ranges smaller than this are built by one thread: a helper would cost
// about as much as it saves.
constexpr index kHelperRange = index{1} << 16;

} // namespace

KDTree::KDTree(const KesmoDataSet& points, HelperThreads* helpers) : mDims(points.dims()), mNumPoints(points.size())
{
  if (mDims <= 0 || mNumPoints <= 0) return;
  std::vector<index> indices(static_cast<std::size_t>(mNumPoints));
  std::iota(indices.begin(), indices.end(), index{0});
  if (mNumPoints < kHelperRange)
  {
    mRoot = buildTree(indices.begin(), indices.end(), points, 0);
    return;
  }

  std::optional<HelperThreads> own;
  if (!helpers) helpers = &own.emplace();
  // The two sides of a node are independent subtrees over disjoint ranges:
  // the top levels are split one level at a time, each range of a level on
  // its own helper, until there is a range for every helper (or none is
  // large enough to be worth sharing); then each range is built whole. Every
  // range is ordered exactly as one thread building the tree orders it, so
  // the tree is the same whichever threads build it.
  struct Range
  {
    IndexIterator first;
    IndexIterator last;
    index         depth;
    NodePtr*      slot;
  };
  std::vector<Range> level{{indices.begin(), indices.end(), 0, &mRoot}};
  const std::size_t  wanted = static_cast<std::size_t>(std::max<index>(helpers->size(), 1));
  const auto         large = [](const Range& r) { return r.last - r.first >= kHelperRange; };
  while (level.size() < wanted && std::any_of(level.begin(), level.end(), large))
  {
    std::vector<Range> next(2 * level.size(), Range{indices.end(), indices.end(), 0, nullptr});
    helpers->parallelFor(static_cast<index>(level.size()), [&](index t) {
      const Range& r = level[static_cast<std::size_t>(t)];
      if (!large(r))
      {
        *r.slot = buildTree(r.first, r.last, points, r.depth);
        return;
      }
      NodePtr     node = splitRange(r.first, r.last, points, r.depth);
      const auto  median = r.first + (r.last - r.first) / 2;
      next[static_cast<std::size_t>(2 * t)] = {r.first, median, r.depth + 1, &node->left};
      next[static_cast<std::size_t>(2 * t + 1)] = {median + 1, r.last, r.depth + 1, &node->right};
      *r.slot = std::move(node);
    });
    level.clear();
    for (const Range& r : next)
      if (r.slot) level.push_back(r);
  }
  helpers->parallelFor(static_cast<index>(level.size()), [&](index t) {
    const Range& r = level[static_cast<std::size_t>(t)];
    *r.slot = buildTree(r.first, r.last, points, r.depth);
  });
}

KDTree::NodePtr KDTree::splitRange(IndexIterator first, IndexIterator last, const KesmoDataSet& points,
                                   index depth) const
{
  const auto& data = points.getData();
  const index d = depth % mDims;
  const auto  median = first + (last - first) / 2; // the upper median for an even count
  // Only the median's place matters: the points before it are no greater on
  // coordinate d and those after it no smaller, exactly as after a full sort
  // (whose order of equal coordinates is unspecified as well), and each side
  // is ordered again on the next coordinate. Linear instead of n log n per
  // level, which decides the build time of large candidate sets.
  std::nth_element(first, median, last, [&](index a, index b) { return lessOnCoordinate(data(a, d), data(b, d)); });
  return makeNode(points.getIds()(*median), data.row(*median));
}

KDTree::NodePtr KDTree::buildTree(IndexIterator first, IndexIterator last, const KesmoDataSet& points,
                                  index depth) const
{
  const index n = last - first;
  if (n <= 0) return nullptr;
  if (n == 1) return makeNode(points.getIds()(*first), points.getData().row(*first));
  const index m = n / 2;
  NodePtr     node = splitRange(first, last, points, depth);
  const auto  median = first + m;
  if (m > 0) node->left = buildTree(first, median, points, depth + 1);
  if (n - m > 1) node->right = buildTree(median + 1, last, points, depth + 1);
  return node;
}

KDTree::NodePtr KDTree::makeNode(const std::string& id, KesmoTensorView<const double, 1> point)
{
  return std::make_shared<Node>(Node{id, KesmoTensor<double, 1>(point), nullptr, nullptr});
}

KesmoDataSet KDTree::kNearest(KesmoTensorView<const double, 1> query, index k, double radius) const
{
  KesmoDataSet result(1);
  if (query.extent(0) != mDims) return result;
  CandidateHeap heap;
  kNearest(mRoot.get(), query, heap, k, radius, 0);
  std::vector<Candidate> sorted(heap.size());
  for (auto slot = sorted.rbegin(); slot != sorted.rend(); ++slot)
  {
    *slot = heap.top();
    heap.pop();
  }
  KesmoTensor<double, 1> value(1);
  for (const auto& [dist, node] : sorted)
  {
    value(0) = dist;
    result.add(node->id, value);
  }
  return result;
}

// A point at the same distance as the farthest one kept is not taken, so
// among equally distant points the one visited first stays. The far side is
// skipped once a full heap's farthest point is no farther than the
// splitting plane.
void KDTree::kNearest(const Node* node, KesmoTensorView<const double, 1> query, CandidateHeap& heap, index k,
                      double radius, index depth) const
{
  if (!node) return;
  const double dist = distance(*node, query, query.extent(0));
  if (radius <= 0 || dist < radius)
  {
    // A negative k would have no limit to fill, like 0.
    if (k <= 0 || static_cast<index>(heap.size()) < k)
      heap.emplace(dist, node);
    else if (dist < heap.top().first)
    {
      heap.pop();
      heap.emplace(dist, node);
    }
  }
  const index d = depth % mDims;
  const double diff = node->data(d) - query[d];
  const Node* nearSide = diff <= 0 ? node->right.get() : node->left.get();
  const Node* farSide = diff <= 0 ? node->left.get() : node->right.get();
  kNearest(nearSide, query, heap, k, radius, depth + 1);
  if (k > 0 && static_cast<index>(heap.size()) >= k && heap.top().first <= std::abs(diff)) return;
  kNearest(farSide, query, heap, k, radius, depth + 1);
}

KDTree::Nearest KDTree::nearest(double x, double y) const
{
  Nearest best;
  if (mDims != 2) return best;
  const double query[2] = {x, y};
  nearest(mRoot.get(), query, best, 0);
  return best;
}

// kNearest with k = 1 and radius 0, with the heap reduced to one best pair.
void KDTree::nearest(const Node* node, const double* query, Nearest& best, index depth) const
{
  if (!node) return;
  const double dist = distance(*node, query, 2);
  if (!best.node || dist < best.distance) best = {node, dist};
  const index d = depth % 2;
  const double diff = node->data(d) - query[d];
  const Node* nearSide = diff <= 0 ? node->right.get() : node->left.get();
  const Node* farSide = diff <= 0 ? node->left.get() : node->right.get();
  nearest(nearSide, query, best, depth + 1);
  if (best.distance <= std::abs(diff)) return;
  nearest(farSide, query, best, depth + 1);
}

} // namespace algorithm
} // namespace kesmo
