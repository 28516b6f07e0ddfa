#include "algorithms/KDTree.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <numeric>
#include <queue>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <sched.h>

namespace kesmo {
namespace algorithm {

namespace {

// Ascending with NaN after every number, so that std::nth_element always
// gets a strict weak ordering.
bool lessOnCoordinate(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); }

// Ranges smaller than this are laid out by one thread: a helper would cost
// about as much as it saves.
constexpr index kHelperRange = index{1} << 16;

// CPUs this thread may run on, at least 1.
index usableCores()
{
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// Runs task(i) for every i < count on helper threads while the calling
// thread waits, indices handed out one at a time so that uneven tasks
// balance. The caller may run at a real-time priority (the server's
// non-real-time thread does), and a thread inherits it: each helper first
// puts itself on the normal policy. Without a thread to be had the calling
// thread runs them all. The first exception is rethrown once every thread
// has stopped; no index is handed out after it.
template <typename Task>
void parallelFor(index count, index threads, const Task& task)
{
  std::atomic<index> next{0};
  std::exception_ptr failure;
  std::mutex         failureLock;
  auto               worker = [&] {
    for (index i = next.fetch_add(1); i < count; i = next.fetch_add(1))
    {
      try
      {
        task(i);
      }
      catch (...)
      {
        const std::lock_guard<std::mutex> hold(failureLock);
        if (!failure) failure = std::current_exception();
        next.store(count);
      }
    }
  };
  const auto helper = [&] {
    const sched_param normal{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    worker();
  };
  std::vector<std::thread> helpers;
  for (index t = 0; t < std::min(threads, count); ++t)
  {
    try
    {
      helpers.emplace_back(helper);
    }
    catch (const std::system_error&)
    {
      break;
    }
  }
  if (helpers.empty()) worker();
  for (std::thread& h : helpers) h.join();
  if (failure) std::rethrow_exception(failure);
}

} // namespace

namespace kdlayout {

void layOut(index count, const BuildSteps& steps)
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
  const index        threads = usableCores();
  const auto         large = [](const Range& r) { return r.last - r.first >= kHelperRange; };
  // Several ranges per helper, so that the last ones to finish are short;
  // splitting a level here is the work that laying its ranges out whole
  // would begin with.
  std::vector<Range> level{{0, count, 0}};
  while (static_cast<index>(level.size()) < 8 * threads && std::any_of(level.begin(), level.end(), large))
  {
    std::vector<Range> next;
    for (const Range& r : level)
      if (large(r)) next.push_back(r);
    parallelFor(static_cast<index>(next.size()), threads, [&](index t) {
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
  parallelFor(static_cast<index>(level.size()), threads, [&](index t) {
    const Range& r = level[static_cast<std::size_t>(t)];
    steps.whole(steps.context, r.first, r.last, r.depth);
  });
}

} // namespace kdlayout

KDTree::KDTree(const KesmoDataSet& points) : mDims(points.dims()), mNumPoints(points.size())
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
  kdlayout::build(rows.data(), mNumPoints, mDims,
                  [&](index a, index b, index d) { return lessOnCoordinate(data(a, d), data(b, d)); });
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
