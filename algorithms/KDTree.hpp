#pragma once

#include "core/KesmoDataSet.hpp"
#include "core/KesmoIndex.hpp"
#include "core/KesmoTensor.hpp"
#include "core/KesmoTensorView.hpp"

#include <limits>
#include <memory>
#include <queue>
#include <string>
#include <utility>
#include <vector>

namespace kesmo {
namespace algorithm {

class HelperThreads;

/// Static k-d tree over the points of a KesmoDataSet, answering
/// nearest-neighbour queries in Euclidean distance. A node at depth t splits
/// on coordinate t mod dims(). Copies share their nodes; a tree is never
/// changed after it is built.
class KDTree
{
public:
  struct Node
  {
    std::string id;
    KesmoTensor<double, 1> data;
    std::shared_ptr<Node> left;
    std::shared_ptr<Node> right;
  };
  using NodePtr = std::shared_ptr<Node>;

  /// Result of the single-nearest query: the node (null when nothing was
  /// found) and its distance from the query.
  struct Nearest
  {
    const Node* node = nullptr;
    double distance = std::numeric_limits<double>::infinity();
  };

  KDTree() = default;
  /// Builds the tree of `points`; a large set is built on `helpers` (on a
  /// set made for the build when none is given), the same tree whichever
  /// threads build it. Throws std::bad_alloc when memory runs out.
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
  const NodePtr& root() const { return mRoot; }

private:
  using Candidate = std::pair<double, const Node*>;
  struct FartherFirst
  {
    bool operator()(const Candidate& a, const Candidate& b) const { return a.first < b.first; }
  };
  using CandidateHeap = std::priority_queue<Candidate, std::vector<Candidate>, FartherFirst>;
  using IndexIterator = std::vector<index>::iterator;

  /// The node of the median of [first, last) on coordinate depth mod
  /// dims(), with the points before it no greater and those after it no
  /// smaller on that coordinate. The range holds at least one point.
  NodePtr splitRange(IndexIterator first, IndexIterator last, const KesmoDataSet& points, index depth) const;
  NodePtr buildTree(IndexIterator first, IndexIterator last, const KesmoDataSet& points, index depth) const;
  static NodePtr makeNode(const std::string& id, KesmoTensorView<const double, 1> point);

  void kNearest(const Node* node, KesmoTensorView<const double, 1> query, CandidateHeap& heap, index k,
                double radius, index depth) const;
  void nearest(const Node* node, const double* query, Nearest& best, index depth) const;

  NodePtr mRoot;
  index mDims = 0;
  index mNumPoints = 0;
};

} // namespace algorithm
} // namespace kesmo
