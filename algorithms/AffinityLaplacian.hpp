#pragma once

#include "core/KesmoIndex.hpp"

#include <Eigen/Core>
#include <cstdint>
#include <vector>

namespace kesmo {
namespace algorithm {

/// The symmetric normalised Laplacian L = I - D^-1/2 W D^-1/2 of the
/// affinity graph of a square distance matrix, W(i, j) = 1 - d(i, j) where
/// d(i, j) < kJoinBelow, as a matrix-vector product for the eigen-solver.
///
/// Nothing of size N x N is built but one bit per frame pair: the entries of
/// L are recomputed at every product from the caller's distances, the
/// degrees and whether the pair is joined. The product gives, bit for bit,
/// what the sparse selfadjoint product over the lower triangle of the
/// materialised L gives (the solver's sparse operator with L built by
/// sparse matrix products and degrees W * ones): each output element is
/// summed in that product's order, so the elements can be computed
/// independently and in any order.
///
/// The distance matrix is held by pointer and must outlive the Laplacian
/// unchanged. A symmetric matrix (as every distance matrix of the players
/// is) is read down its columns only; any other is read along its rows as
/// well, which gives the same result more slowly.
class AffinityLaplacian
{
public:
  using Scalar = double; // for the eigen-solver

  /// Pairs closer than this are joined.
  static constexpr double kJoinBelow = 0.25;

  /// Degrees, scaling and the joined-pair bits of `distances` (N x N,
  /// column-major with any column stride). Not square: an empty 0 x 0
  /// Laplacian.
  explicit AffinityLaplacian(Eigen::Ref<const Eigen::ArrayXXd> distances);

  Eigen::Index rows() const { return mSize; }
  Eigen::Index cols() const { return mSize; }

  /// y = L x for vectors of N doubles (the eigen-solver's operator).
  void perform_op(const double* x, double* y) const;

  /// y[r] = (L x)[r] for the outputs r in [first, last) only.
  void productRows(const double* x, double* y, index first, index last) const;

  /// Whether the distances were found symmetric in every joined pair.
  bool symmetric() const { return mSymmetric; }

  /// Joined ordered pairs (i, j), i != j, of the lower triangle read as
  /// symmetric: twice the joined pairs below the diagonal.
  index joinedPairs() const { return mJoinedPairs; }

  /// Bytes this object holds (the pair bits, the scaling and the
  /// diagonal), as bytesFor(N) gives them.
  static double bytesFor(index frames);

private:
  template <bool Symmetric>
  void productRowsOf(const double* x, double* y, index first, index last) const;

  bool joined(index i, index j) const { return mDistances[i + j * mStride] < kJoinBelow; }
  double distance(index i, index j) const { return mDistances[i + j * mStride]; }

  const double*              mDistances = nullptr;
  index                      mStride = 0;  // doubles from one column to the next
  index                      mSize = 0;    // N
  index                      mWords = 0;   // 64-bit words per column of bits
  bool                       mSymmetric = true;
  index                      mJoinedPairs = 0;
  std::vector<std::uint64_t> mJoined;   // column r, bit i: pair (i, r) of the symmetric lower triangle, i != r
  std::vector<double>        mScale;    // 1 / sqrt(degree)
  std::vector<double>        mDiagonal; // L(r, r)
};

} // namespace algorithm
} // namespace kesmo
