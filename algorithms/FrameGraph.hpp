#pragma once

#include "algorithms/FrameAnalysis.hpp"
#include "core/KesmoIndex.hpp"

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
// transitions are remembered only while they are blocked, by the hop at
// which they become free again, so forgetting costs nothing per hop either.

namespace kesmo {
namespace algorithm {

class HelperThreads;

/// The distances out of frame i: D(i, 0) ... D(i, N - 1), contiguous. The
/// graph players keep the distance stage's own matrix (FrameDistances):
/// column i of it is row i, so they read D(i, j) at data()[i * N + j] and
/// never need a row-major copy. A matrix that is not symmetric is read the
/// same way, as the transpose of its column-major layout.
inline const double* distancesFrom(const FrameDistances& distances, index i)
{
  return distances.data() + i * distances.rows();
}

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

  /// Column minima of every distance that is a number, D(i, j) at
  /// rows[i * n + j], on `helpers` when given. Non-real-time.
  void init(const double* rows, index n, HelperThreads* helpers = nullptr);

  /// The same over the pairs whose adjacency byte (row-major, like the
  /// distances) is not 0. Non-real-time.
  void init(const double* rows, const std::uint8_t* adjacency, index n, HelperThreads* helpers = nullptr);

  /// Column minima of every distance that is a number, from any dense
  /// matrix.
  template <typename Derived>
  void init(const Eigen::DenseBase<Derived>& distances)
  {
    initMinima(distances, [](index, index) { return true; });
  }

  /// Column minima of the distances that are numbers and whose adjacency
  /// entry is not 0, from any dense matrices. The adjacency holds 0 or 1, so
  /// an edge is adjacency(i, j) x joins(threshold, distance(i, j)).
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

  /// Smallest joinable distance of column j; +infinity when the column can
  /// never hold an edge (no threshold is above it).
  double columnMinimum(index j) const { return mColumnMinimum[static_cast<std::size_t>(j)]; }

  /// Bytes held for N frames.
  static double bytesFor(index frames) { return 8.0 * static_cast<double>(frames); }

private:
  template <typename Derived, typename Usable>
  void initMinima(const Eigen::DenseBase<Derived>& distances, Usable usable)
  {
    const index rows = distances.rows();
    const index cols = distances.cols();
    mColumnMinimum.assign(static_cast<std::size_t>(cols), std::numeric_limits<double>::infinity());
    for (index i = 0; i < rows; ++i)
      for (index j = 0; j < cols; ++j)
      {
        const double d = distances(i, j);
        double&      m = mColumnMinimum[static_cast<std::size_t>(j)];
        if (usable(i, j) && d < m) m = d; // a NaN distance compares false
      }
  }

  std::vector<double> mColumnMinimum; // +infinity: no edge at any threshold
};

/// Per-transition forget counts, kept only for the transitions that are
/// blocked. The owner calls advance() once per hop, where the counts would
/// all be decreased by one (floored at 0); block(i, j, F) at hop h stands for
/// count(i, j) = F, so at a later hop h' the count is max(F - (h' - h), 0)
/// and the transition is blocked while h' < h + F. Every answer (blocked,
/// count) is exactly what that per-hop decrement gives, as long as no more
/// transitions are blocked at once than the capacity.
///
/// Storage is reserved by init() and never grows: one expiry per transition
/// (8 N^2 bytes, exact in every case) while that is no larger than the
/// table; beyond that a table of 4 x capacity slots (16 bytes each, 64 MB
/// for the default capacity) keyed by transition, laid out so that the
/// transitions out of one frame sit in neighbouring slots (a row is one
/// forward scan). A transition whose
/// block has run out is reclaimed lazily: each new block first sweeps a few
/// slots and removes one such transition, which keeps the table at most
/// about half full while no more than `capacity` are blocked at once. Should
/// more be blocked than that (only with a forgetfulness of at least the
/// capacity, and only after that many hops), the table fills to three
/// quarters and each new block then frees the transition the sweep reaches
/// next, blocked or not: the newest transitions stay blocked, an older one
/// is freed early (evictions() counts them).
///
/// Per call: advance() O(1); block() O(1) on average; blocked() and count()
/// O(1) on average (no work at all for a frame with nothing blocked);
/// clearRow() O(N). Allocates only in init(). Copies are deep.
class TransitionMemory
{
public:
  /// Blocked transitions that are always remembered exactly: 2^20 (at 86
  /// hops a second, a forgetfulness of more than three hours).
  static constexpr index kDefaultCapacity = index{1} << 20;

  /// N x N transitions, all free; hop counter 0. Non-real-time.
  void init(index n, index capacity = kDefaultCapacity);

  /// Bytes that init(n, capacity) reserves.
  static double bytesFor(index n, index capacity = kDefaultCapacity);

  index        size() const { return mFrames; }
  std::int64_t hop() const { return mHop; }

  /// Transitions that can be blocked at once with exact answers: N x N when
  /// one expiry is kept per transition, otherwise the capacity given to
  /// init().
  index capacity() const { return mDirect ? mFrames * mFrames : mCapacity; }

  /// Transitions freed early because more than capacity() were blocked.
  index evictions() const { return mEvictions; }

  /// One hop passes: every count drops by one, none below 0.
  void advance() { ++mHop; }

  /// count(from, to) = hops from this hop on. A count of 0 or less leaves
  /// the transition free; a count too large to end saturates (never free).
  void block(index from, index to, std::int64_t hops);

  /// Whether count(from, to) > 0 at this hop.
  bool blocked(index from, index to) const { return expiry(from, to) > mHop; }

  /// The count at this hop, never negative.
  std::int64_t count(index from, index to) const
  {
    const std::int64_t e = expiry(from, to);
    return e > mHop ? e - mHop : 0;
  }

  /// Every count of row `from` becomes 0.
  void clearRow(index from);

private:
  static constexpr std::int64_t kEmpty = -1; // key of a free slot
  static constexpr index        kSweep = 64; // slots a new block sweeps

  std::int64_t key(index from, index to) const { return from * mFrames + to; }
  std::size_t  home(std::int64_t k) const { return static_cast<std::size_t>(k) & mMask; }

  /// The slot holding key k, or the free slot where its probe ends (with
  /// found false).
  std::size_t probe(std::int64_t k, bool& found) const
  {
    std::size_t i = home(k);
    while (mKeys[i] != kEmpty)
    {
      if (mKeys[i] == k)
      {
        found = true;
        return i;
      }
      i = (i + 1) & mMask;
    }
    found = false;
    return i;
  }

  /// The hop from which (from, to) is free again; at most mHop when free.
  std::int64_t expiry(index from, index to) const
  {
    if (mDirect) return mExpiry[static_cast<std::size_t>(key(from, to))];
    if (mRowEntries[static_cast<std::size_t>(from)] == 0) return 0;
    bool              found = false;
    const std::size_t i = probe(key(from, to), found);
    return found ? mExpiry[i] : 0;
  }

  void erase(std::size_t i);
  void sweep();
  void makeRoom();

  index                     mFrames{0};
  index                     mCapacity{0};
  bool                      mDirect{true};
  std::int64_t              mHop{0};     // hops advanced since init
  std::vector<std::int64_t> mExpiry;     // per transition (direct) or per slot: free again from this hop
  std::vector<std::int64_t> mKeys;       // per slot: from x N + to, kEmpty when free (table only)
  std::vector<std::int32_t> mRowEntries; // per frame: its transitions in the table (table only)
  std::size_t               mMask{0};    // slots - 1 (a power of two)
  std::size_t               mCursor{0};  // next slot the sweep examines
  index                     mEntries{0}; // occupied slots
  index                     mLimit{0};   // occupied slots beyond which blocks evict
  index                     mEvictions{0};
};

} // namespace algorithm
} // namespace kesmo
