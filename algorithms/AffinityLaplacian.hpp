#pragma once

#include "core/KesmoIndex.hpp"

#include <Eigen/Core>
#include <cstdint>
#include <vector>

namespace kesmo {
namespace algorithm {

class HelperThreads;

/// The symmetric normalised Laplacian L = I - D^-1/2 W D^-1/2 of the
/// affinity graph of a square distance matrix, W(i, j) = 1 - d(i, j) where
/// d(i, j) < kJoinBelow, as a matrix-vector product for the eigen-solver.
///
/// The product gives, bit for bit, what the sparse selfadjoint product over
/// the lower triangle of the materialised L gives (the solver's sparse
/// operator, with L built by Eigen's sparse products from the degrees
/// W * ones): each output element is summed in that product's order, so the
/// elements can be computed independently and in any order.
///
/// Nothing of size N x N is built. The frames whose pairs are mostly apart
/// keep their column of L as joined rows and entries (12 bytes a joined
/// pair), the sparsest first and up to a cap of bytes per frame pair; the
/// other columns are recomputed at every product from the caller's
/// distances and the degrees. So the distances are held by pointer and must
/// outlive the Laplacian unchanged.
///
/// A symmetric matrix (as every distance matrix of the players is) is read
/// down its columns only; any other is read along its rows as well, which
/// gives the same result more slowly.
///
/// Building and products run on the helpers given, which must outlive the
/// Laplacian; without them, building a large one runs on a set made for
/// it and products run on the calling thread. The results never depend on
/// the threads. Non-real-time use.
class AffinityLaplacian
{
public:
  using Scalar = double; // for the eigen-solver

  /// Pairs closer than this are joined.
  static constexpr double kJoinBelow = 0.25;
  /// Bytes per joined pair of a kept column: its row and its entry.
  static constexpr double kBytesPerKeptPair = sizeof(std::int32_t) + sizeof(double);
  /// At most this many bytes per frame pair go to kept columns.
  static constexpr double kKeptBytesPerFramePair = 2.0;

  /// The Laplacian of `distances` (N x N, column-major with any column
  /// stride); keeps columns for at most keptBytesPerFramePair x N x N bytes.
  /// Not square: an empty 0 x 0 Laplacian.
  explicit AffinityLaplacian(Eigen::Ref<const Eigen::ArrayXXd> distances, HelperThreads* helpers = nullptr,
                             double keptBytesPerFramePair = kKeptBytesPerFramePair);

  Eigen::Index rows() const { return mSize; }
  Eigen::Index cols() const { return mSize; }

  /// y = L x for vectors of N doubles (the eigen-solver's operator).
  void perform_op(const double* x, double* y) const;

  /// y[r] = (L x)[r] for the outputs r in [first, last) only.
  void productRows(const double* x, double* y, index first, index last) const;

  /// Whether every joined pair has the same distance both ways.
  bool symmetric() const { return mSymmetric; }
  /// Joined pairs (i, j), i != j, counted both ways, of the lower triangle
  /// taken as symmetric (all of them in a symmetric matrix).
  index joinedPairs() const { return mJoinedPairs; }
  /// Those of them in kept columns.
  index keptPairs() const { return static_cast<index>(mRows.size()); }
  /// Bytes held: the kept columns and N-long tables.
  double bytes() const { return bytesFor(mSize, keptPairs()); }

  /// What a Laplacian of `distances` would count and keep, without
  /// building it: the two passes over the distances that building starts
  /// with (its symmetry, then the joined pairs of each column).
  struct PairCount
  {
    index joined = 0; // as joinedPairs()
    index kept = 0;   // as keptPairs()
  };
  static PairCount countPairs(Eigen::Ref<const Eigen::ArrayXXd> distances, HelperThreads* helpers = nullptr,
                              double keptBytesPerFramePair = kKeptBytesPerFramePair);

  /// The joined pairs kept, given the number of joined pairs of each column
  /// (i != j): the columns kept are those whose entries take fewer bytes
  /// than their distances, sparsest first (equal counts in column order),
  /// while the total stays within the cap.
  static index keptPairsFor(const std::vector<index>& columnPairs,
                            double                    keptBytesPerFramePair = kKeptBytesPerFramePair);
  /// Bytes held by a Laplacian of N frames that keeps `keptPairs`.
  static double bytesFor(index frames, index keptPairs);

private:
  struct Survey;
  static Survey                    survey(const double* distances, index stride, index n, HelperThreads* helpers);
  static std::vector<std::uint8_t> keptColumns(const std::vector<index>& columnPairs, double keptBytesPerFramePair);

  template <bool Symmetric>
  void productRowsOf(const double* x, double* y, index first, index last) const;

  double distance(index i, index j) const { return mDistances[i + j * mStride]; }
  // Distance of the pair (i, r) in the lower triangle taken as symmetric.
  double pairDistance(index i, index r) const { return i > r || mSymmetric ? distance(i, r) : distance(r, i); }

  HelperThreads* mHelpers = nullptr;
  const double*  mDistances = nullptr;
  index          mStride = 0; // doubles from one column to the next
  index          mSize = 0;   // N
  bool           mSymmetric = true;
  index          mJoinedPairs = 0;

  std::vector<double>       mScale;    // 1 / sqrt(degree)
  std::vector<double>       mDiagonal; // L(r, r)
  std::vector<std::uint8_t> mKept;     // whether column r is kept
  std::vector<std::int64_t> mFirst;    // N + 1 offsets into the kept entries (empty for a column not kept)
  std::vector<std::int32_t> mRows;     // kept entries' rows, ascending in each column
  std::vector<double>       mEntries;  // kept entries' values
  std::vector<index>        mChunks;   // outputs [mChunks[t], mChunks[t + 1]) make one task of a product
  double                    mProductWork = 0;
};

} // namespace algorithm
} // namespace kesmo
