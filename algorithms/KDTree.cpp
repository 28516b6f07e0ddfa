#include "algorithms/KDTree.hpp"

#include "algorithms/HelperThreads.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <queue>

namespace kesmo {
namespace algorithm {

namespace {

// Ascending with NaN after every number, so that std::nth_element always
// gets a strict weak ordering.
bool lessOnCoordinate(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); }

// Ranges smaller than this are laid out by one thread: a helper would cost
// about as much as it saves.
constexpr index kHelperRange = index{1} << 16;

} // namespace

namespace kdlayout {

void layOut(index count, const BuildSteps& steps, HelperThreads* helpers)
{
  if (count <= 1) return;
  if (count < kHelperRange)
  {
    steps.whole(steps.context, 0, count, 0);
    return;
  }
  struct Range
  {
    index first, last, depth;
  };
  std::optional<HelperThreads> own;
  if (!helpers) helpers = &own.emplace();
  const index threads = std::max<index>(helpers->size(), 1);
  const auto  large = [](const Range& r) { return r.last - r.first >= kHelperRange; };
  // Several ranges per helper, so that the last ones to finish are short;
  // splitting a level here is the work that laying its ranges out whole
  // would begin with.
  std::vector<Range> level{{0, count, 0}};
  while (static_cast<index>(level.size()) < 8 * threads && std::any_of(level.begin(), level.end(), large))
  {
    std::vector<Range> next;
    for (const Range& r : level)
      if (large(r)) next.push_back(r);
    helpers->parallelFor(static_cast<index>(next.size()), [&](index t) {
      const Range& r = next[static_cast<std::size_t>(t)];
      steps.split(steps.context, r.first, r.last, r.depth);
    });
    std::vector<Range> below;
    for (const Range& r : level)
    {
      if (!large(r))
      {
        below.push_back(r);
        continue;
      }
      const index root = rootOf(r.first, r.last);
      below.push_back({r.first, root, r.depth + 1});
      below.push_back({root + 1, r.last, r.depth + 1});
    }
    level = std::move(below);
  }
  // The largest ranges first, so that a long one does not start last.
  std::stable_sort(level.begin(), level.end(),
                   [](const Range& a, const Range& b) { return a.last - a.first > b.last - b.first; });
  helpers->parallelFor(static_cast<index>(level.size()), [&](index t) {
    const Range& r = level[static_cast<std::size_t>(t)];
    steps.whole(steps.context, r.first, r.last, r.depth);
  });
}

} // namespace kdlayout

KDTree::KDTree(const KesmoDataSet& points, HelperThreads* helpers) : mDims(points.dims()), mNumPoints(points.size())
{
  if (mDims <= 0 || mNumPoints <= 0)
  {
    mNumPoints = std::max<index>(mNumPoints, 0);
    return;
  }
  auto               nodes = std::make_shared<Nodes>();
  const auto&        data = points.getData();
  std::vector<index> rows(static_cast<std::size_t>(mNumPoints));
  std::iota(rows.begin(), rows.end(), index{0});
  kdlayout::build(
    rows.data(), mNumPoints, mDims,
    [&](index a, index b, index d) { return lessOnCoordinate(data(a, d), data(b, d)); }, helpers);
  nodes->points.resize(static_cast<std::size_t>(mNumPoints * mDims));
  for (index p = 0; p < mNumPoints; ++p)
    for (index d = 0; d < mDims; ++d)
      nodes->points[static_cast<std::size_t>(p * mDims + d)] = data(rows[static_cast<std::size_t>(p)], d);
  nodes->rows = std::move(rows);
  const auto& ids = points.getIds();
  nodes->ids.assign(ids.data(), ids.data() + ids.size());
  mNodes = std::move(nodes);
}

KesmoDataSet KDTree::kNearest(KesmoTensorView<const double, 1> query, index k, double radius) const
{
  KesmoDataSet result(1);
  if (query.extent(0) != mDims || !mNodes) return result;

  // A max-heap of (distance, position) pairs. A point at the same distance
  // as the farthest one kept is not taken, so among equally distant points
  // the one visited first stays. The far side is skipped once a full heap's
  // farthest point is no farther than the splitting plane.
  using Found = std::pair<double, index>;
  const auto farther = [](const Found& a, const Found& b) { return a.first < b.first; };
  std::priority_queue<Found, std::vector<Found>, decltype(farther)> heap(farther);
  const auto search = [&](const auto& self, index first, index last, index depth) -> void {
    if (first >= last) return;
    const index root = kdlayout::rootOf(first, last);
    double      sum = 0;
    for (index i = 0; i < mDims; ++i)
    {
      const double d = coordinate(root, i) - query[i];
      sum += d * d;
    }
    const double dist = std::sqrt(sum);
    if (radius <= 0 || dist < radius)
    {
      // A negative k would have no limit to fill, like 0.
      if (k <= 0 || static_cast<index>(heap.size()) < k)
        heap.emplace(dist, root);
      else if (dist < heap.top().first)
      {
        heap.pop();
        heap.emplace(dist, root);
      }
    }
    const index  d = depth % mDims;
    const double diff = coordinate(root, d) - query[d];
    if (diff <= 0)
      self(self, root + 1, last, depth + 1);
    else
      self(self, first, root, depth + 1);
    if (k > 0 && static_cast<index>(heap.size()) >= k && heap.top().first <= std::abs(diff)) return;
    if (diff <= 0)
      self(self, first, root, depth + 1);
    else
      self(self, root + 1, last, depth + 1);
  };
  search(search, 0, mNumPoints, 0);

  std::vector<Found> sorted(heap.size());
  for (auto slot = sorted.rbegin(); slot != sorted.rend(); ++slot)
  {
    *slot = heap.top();
    heap.pop();
  }
  double value[1];
  for (const auto& [dist, position] : sorted)
  {
    value[0] = dist;
    result.add(id(position), KesmoTensorView<const double, 1>(value, 0, 1));
  }
  return result;
}

KDTree::Nearest KDTree::nearest(double x, double y) const
{
  if (mDims != 2 || !mNodes) return {};
  const double      query[2] = {x, y};
  kdlayout::Nearest best;
  kdlayout::nearest([this](index position, index d) { return coordinate(position, d); }, 2, query, 0, mNumPoints, 0,
                    best);
  if (best.position < 0) return {};
  return {row(best.position), best.distance};
}

} // namespace algorithm
} // namespace kesmo
