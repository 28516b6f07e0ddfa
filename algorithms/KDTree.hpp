#pragma once

#include "core/KesmoDataSet.hpp"
#include "core/KesmoIndex.hpp"
#include "core/KesmoTensorView.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kesmo {
namespace algorithm {

class HelperThreads;

/// A static k-d tree kept in one array, with no node storage: the subtree
/// over the positions [first, last) has its root at first + (last - first)
/// / 2 (the upper median of an even count), the positions before the root
/// form its left subtree and those after it its right subtree, and a root
/// at depth t splits on coordinate t mod dims. Building places the median
/// of every range at its root position, as a chain of median placements
/// from the whole array down; searching walks the ranges. Both work on any
/// array of records, through a coordinate accessor.
namespace kdlayout {

/// Position of the root of the subtree over [first, last).
constexpr index rootOf(index first, index last) { return first + (last - first) / 2; }

/// The nearest record found so far: its position (-1 for none) and distance.
struct Nearest
{
  index  position = -1;
  double distance = std::numeric_limits<double>::infinity();
};

/// Steps of a build, for the driver that shares the ranges out: split()
/// places one range's median at its root position, with the records before
/// it no greater and those after it no smaller on the range's coordinate;
/// whole() lays out a range and every range below it.
struct BuildSteps
{
  void* context;
  void (*split)(void* context, index first, index last, index depth);
  void (*whole)(void* context, index first, index last, index depth);
};

/// Lays out [0, count) with `steps`: the top ranges are split one level at
/// a time, the ranges of a level on the helpers, until there are several
/// ranges for every helper, and then each range below is laid out whole on
/// a helper (on a set of helpers made for the call when none is given;
/// small arrays on the calling thread). Every range is ordered exactly as
/// one thread laying out the whole array orders it, so the layout does not
/// depend on the threads. Rethrows the first exception of a step once
/// every helper has stopped.
void layOut(index count, const BuildSteps& steps, HelperThreads* helpers = nullptr);

/// Orders records[0, count) into the layout. less(a, b, d): whether record
/// a comes before record b on coordinate d (a strict weak ordering). The
/// median of each range is placed by std::nth_element, so records equal on
/// a range's coordinate end up in the order that it leaves them. Large
/// arrays are laid out on `helpers` (see layOut).
template <typename Record, typename Less>
void build(Record* records, index count, index dims, const Less& less, HelperThreads* helpers = nullptr)
{
  if (count <= 1 || dims <= 0) return;
  struct Context
  {
    Record*     records;
    index       dims;
    const Less& less;

    void split(index first, index last, index depth) const
    {
      const index d = depth % dims;
      std::nth_element(records + first, records + rootOf(first, last), records + last,
                       [this, d](const Record& a, const Record& b) { return less(a, b, d); });
    }

    void whole(index first, index last, index depth) const
    {
      while (last - first > 1)
      {
        split(first, last, depth);
        const index root = rootOf(first, last);
        whole(first, root, depth + 1);
        first = root + 1;
        ++depth;
      }
    }
  } context{records, dims, less};
  layOut(count,
         BuildSteps{&context,
                    [](void* c, index first, index last, index depth) {
                      static_cast<const Context*>(c)->split(first, last, depth);
                    },
                    [](void* c, index first, index last, index depth) {
                      static_cast<const Context*>(c)->whole(first, last, depth);
                    }},
         helpers);
}

/// The single nearest record to `query` in the subtree over [first, last)
/// at `depth`, as the k-d search step with k = 1 and no radius finds it:
/// a record replaces the best one only when strictly nearer, so among
/// equally near records the one met first stays (a root before its
/// subtrees, the near side, where the query lies at or above the splitting
/// value on the right, before the far side). The far side is skipped once
/// the best distance is no greater than the distance to the splitting
/// plane. coordinate(position, d) gives coordinate d of a record as a
/// double. Allocates nothing.
template <typename Coordinate>
void nearest(const Coordinate& coordinate, index dims, const double* query, index first, index last, index depth,
             Nearest& best)
{
  while (first < last)
  {
    const index root = rootOf(first, last);
    double      sum = 0;
    for (index i = 0; i < dims; ++i)
    {
      const double d = coordinate(root, i) - query[i];
      sum += d * d;
    }
    const double dist = std::sqrt(sum);
    if (best.position < 0 || dist < best.distance) best = {root, dist};
    const index  d = depth % dims;
    const double diff = coordinate(root, d) - query[d];
    const bool   nearIsRight = diff <= 0;
    if (nearIsRight)
      nearest(coordinate, dims, query, root + 1, last, depth + 1, best);
    else
      nearest(coordinate, dims, query, first, root, depth + 1, best);
    if (best.distance <= std::abs(diff)) return;
    // The far side, as the loop's next range.
    if (nearIsRight)
      last = root;
    else
      first = root + 1;
    ++depth;
  }
}

} // namespace kdlayout

/// Static k-d tree over the points of a KesmoDataSet, answering
/// nearest-neighbour queries in Euclidean distance. The nodes lie in one
/// array as kdlayout describes: each holds the row of its point in the set
/// and a copy of the point, and answers are node positions and rows until
/// the public query turns them into identifiers. A node at depth t splits
/// on coordinate t mod dims(). Copies share their nodes; a tree is never
/// changed after it is built.
class KDTree
{
public:
  /// A subtree, for walking the tree: the node positions [first, last) at
  /// `depth`. Its root is the node at position(); an empty subtree has none.
  struct Subtree
  {
    index first = 0;
    index last = 0;
    index depth = 0;

    bool    empty() const { return first >= last; }
    index   position() const { return kdlayout::rootOf(first, last); }
    Subtree left() const { return empty() ? *this : Subtree{first, position(), depth + 1}; }
    Subtree right() const { return empty() ? *this : Subtree{position() + 1, last, depth + 1}; }
  };

  /// Result of the single-nearest query: the row of the point in the set it
  /// was built from (-1 when nothing was found) and its distance.
  struct Nearest
  {
    index  row = -1;
    double distance = std::numeric_limits<double>::infinity();
  };

  KDTree() = default;
  /// Builds the tree of `points`, a large set on `helpers` (on a set made
  /// for the build when none is given), the same tree whichever threads
  /// build it. Throws std::bad_alloc when memory runs out.
  explicit KDTree(const KesmoDataSet& points, HelperThreads* helpers = nullptr);

  /// The k points nearest to the query (k <= 0: no limit), only those
  /// strictly within radius when it is above 0, as a set of dimension 1 of
  /// (id, [distance]) in increasing distance. A query of another length than
  /// dims() finds nothing. Allocates its heap and its result.
  KesmoDataSet kNearest(KesmoTensorView<const double, 1> query, index k = 1, double radius = 0) const;

  /// The same answer as kNearest({x, y}, 1, 0), ties included (the point the
  /// search meets first), for a tree of dimension 2; read in place and
  /// allocation-free, for the audio thread. Other trees find nothing.
  Nearest nearest(double x, double y) const;

  index size() const { return mNumPoints; }
  index dims() const { return mDims; }

  /// The whole tree; empty for a tree without points.
  Subtree root() const { return Subtree{0, mNodes ? mNumPoints : 0, 0}; }
  /// Row in the set, identifier and point of the node at `position`.
  index              row(index position) const { return mNodes->rows[static_cast<std::size_t>(position)]; }
  const std::string& id(index position) const { return mNodes->ids[static_cast<std::size_t>(row(position))]; }
  KesmoTensorView<const double, 1> point(index position) const
  {
    return KesmoTensorView<const double, 1>(mNodes->points.data() + position * mDims, 0, mDims);
  }

private:
  struct Nodes
  {
    std::vector<index>       rows;   // the set's row at each position
    std::vector<double>      points; // the point at each position, dims() values each
    std::vector<std::string> ids;    // the set's identifiers, by row
  };

  double coordinate(index position, index d) const
  {
    return mNodes->points[static_cast<std::size_t>(position * mDims + d)];
  }

  std::shared_ptr<const Nodes> mNodes;
  index                        mDims = 0;
  index                        mNumPoints = 0;
};

} // namespace algorithm
} // namespace kesmo
