#pragma once

#include "core/KesmoIndex.hpp"
#include "core/KesmoTensor.hpp"

#include <Eigen/Core>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

// Pieces of the per-hop walk over a graph of frames that the graph players
// share. The graph joins frame i to frame j when threshold > distance(i, j)
// (and, where a 0/1 adjacency applies, adjacency(i, j) != 0). It is never
// built as a matrix: an edge is evaluated where it is needed, and whether a
// column holds any edge comes in O(1) from its smallest joinable distance,
// so a threshold that changes at every hop costs nothing. Recently taken
// transitions are remembered by the hop at which they become free again, so
// forgetting costs nothing per hop either.

namespace kesmo {
namespace algorithm {

/// Dense N x N doubles stored row by row, so row i (the transitions out of
/// frame i) is one contiguous scan.
using FrameMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

/// Target frame of a start point in [0, 1]: (N - 1) x start rounded to the
/// nearest integer, halves to even (std::nearbyint in the default rounding
/// mode). A start that is not a number selects frame 0; values outside
/// [0, 1] are held to frames 0 and N - 1. 0 when there are no frames.
inline index startTarget(double start, index numFrames)
{
  if (numFrames < 1) return 0;
  const double last = static_cast<double>(numFrames - 1);
  const double x = last * start;
  if (!(x > 0.0)) return 0; // also NaN
  if (x >= last) return numFrames - 1;
  return static_cast<index>(std::nearbyint(x));
}

/// Edge queries of the threshold graph over a distance matrix. Holds only
/// the per-column minimum of the distances that can form an edge; the
/// distances (and adjacency) stay with their owner and are passed in.
class ThresholdGraph
{
public:
  /// Whether a pair at this distance is joined: a strict comparison, so a
  /// threshold or distance that is not a number never joins.
  static bool joins(double threshold, double distance) { return threshold > distance; }

  /// The same where a 0/1 adjacency also applies: the entry
  /// adjacency x joins(threshold, distance) of the graph is above 0.
  static bool joins(double threshold, double distance, double adjacency)
  {
    return adjacency > 0.0 && threshold > distance;
  }

  /// Column minima of every distance that is a number.
  template <typename Derived>
  void init(const Eigen::DenseBase<Derived>& distances)
  {
    initMinima(distances, [](index, index) { return true; });
  }

  /// Column minima of the distances that are numbers and whose adjacency
  /// entry is not 0. The adjacency holds 0 or 1, so an edge is
  /// adjacency(i, j) x joins(threshold, distance(i, j)).
  template <typename Derived, typename AdjacencyDerived>
  void init(const Eigen::DenseBase<Derived>& distances, const Eigen::DenseBase<AdjacencyDerived>& adjacency)
  {
    initMinima(distances, [&adjacency](index i, index j) { return adjacency(i, j) != 0.0; });
  }

  index size() const { return static_cast<index>(mColumnMinimum.size()); }

  /// Whether column j holds at least one edge at this threshold (its edge
  /// count, the column sum of the 0/1 graph, is not 0). O(1).
  bool columnHasEdge(index j, double threshold) const
  {
    return threshold > mColumnMinimum[static_cast<std::size_t>(j)];
  }

  /// The first of frames from, from + 1, ... (modulo N, at most N of them)
  /// whose column holds an edge; `from` itself when none does. from must lie
  /// in 0 ... N - 1.
  index firstWithEdge(index from, double threshold) const
  {
    const index n = size();
    for (index k = 0, f = from; k < n; ++k, f = (f + 1 == n) ? 0 : f + 1)
      if (columnHasEdge(f, threshold)) return f;
    return from;
  }

  /// Smallest joinable distance of column j; NaN when the column can never
  /// hold an edge.
  double columnMinimum(index j) const { return mColumnMinimum[static_cast<std::size_t>(j)]; }

private:
  template <typename Derived, typename Usable>
  void initMinima(const Eigen::DenseBase<Derived>& distances, Usable usable)
  {
    const index rows = distances.rows();
    const index cols = distances.cols();
    mColumnMinimum.assign(static_cast<std::size_t>(cols), std::numeric_limits<double>::quiet_NaN());
    const auto take = [&](index i, index j) {
      const double d = distances(i, j);
      double&      m = mColumnMinimum[static_cast<std::size_t>(j)];
      if (!std::isnan(d) && usable(i, j) && (std::isnan(m) || d < m)) m = d;
    };
    // Walk in storage order: this runs over all N x N entries at analysis.
    if (Derived::IsRowMajor)
    {
      for (index i = 0; i < rows; ++i)
        for (index j = 0; j < cols; ++j) take(i, j);
    }
    else
    {
      for (index j = 0; j < cols; ++j)
        for (index i = 0; i < rows; ++i) take(i, j);
    }
  }

  std::vector<double> mColumnMinimum; // NaN: no edge at any threshold
};

/// Per-transition forget counts kept as expiry hops. The owner calls
/// advance() once per hop, where the counts would all be decreased by one
/// (floored at 0); block(i, j, F) at hop h stands for count(i, j) = F, so at
/// a later hop h' the count is max(F - (h' - h), 0) and the transition is
/// blocked while h' < h + F. O(1) per hop and per query; clearing a row is
/// O(N). Allocates only in init().
class TransitionMemory
{
public:
  /// N x N transitions, all free; hop counter 0. Non-real-time.
  void init(index n)
  {
    mExpiry = KesmoTensor<std::int64_t, 2>(n, n);
    mHop = 0;
  }

  index size() const { return mExpiry.rows(); }
  std::int64_t hop() const { return mHop; }

  /// One hop passes: every count drops by one, none below 0.
  void advance() { ++mHop; }

  /// count(from, to) = hops from this hop on. A count of 0 or less leaves
  /// the transition free; a count too large to end saturates (never free).
  void block(index from, index to, std::int64_t hops)
  {
    std::int64_t expiry = mHop;
    if (hops > 0)
      expiry = hops > std::numeric_limits<std::int64_t>::max() - mHop ? std::numeric_limits<std::int64_t>::max()
                                                                      : mHop + hops;
    mExpiry(from, to) = expiry;
  }

  /// Whether count(from, to) > 0 at this hop.
  bool blocked(index from, index to) const { return mHop < mExpiry(from, to); }

  /// The count at this hop, never negative.
  std::int64_t count(index from, index to) const
  {
    const std::int64_t expiry = mExpiry(from, to);
    return expiry > mHop ? expiry - mHop : 0;
  }

  /// Every count of row `from` becomes 0.
  void clearRow(index from)
  {
    const index n = size();
    std::int64_t* row = mExpiry.data() + from * n;
    for (index j = 0; j < n; ++j) row[j] = 0;
  }

private:
  KesmoTensor<std::int64_t, 2> mExpiry; // hop from which each transition is free again
  std::int64_t                 mHop{0};  // hops advanced since init
};

} // namespace algorithm
} // namespace kesmo
