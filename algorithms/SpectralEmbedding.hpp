#pragma once

#include "core/KesmoIndex.hpp"
#include "algorithms/Outcome.hpp"
#include <Eigen/Core>
#include <Eigen/SparseCore>

namespace kesmo {
namespace algorithm {

class AffinityLaplacian;

/// Embeds the nodes of an affinity graph with the eigenvectors of its
/// symmetric normalised Laplacian L = I - D^-1/2 W D^-1/2 for the smallest
/// eigenvalues.
class SpectralEmbedding
{
public:
  using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

  /// Asks the eigen-solver for k + 1 eigenpairs of the Laplacian of the n x n
  /// affinity and keeps the converged ones, in ascending order of eigenvalue
  /// magnitude: mEmbedding is n x m (one eigenvector per column) and
  /// mEigenvalues has m entries, m <= k + 1. Whether every pair converged is
  /// not checked here; callers compare m with what they need.
  ///
  /// Sizes the solver rejects (k + 1 outside 1 ... n - 1, or its subspace
  /// size outside k + 2 ... n) fail with the solver's own text, and
  /// both members are left empty; so does any other failure of the solver
  /// (a Laplacian with NaN or infinite entries).
  Outcome train(SparseMatrix affinity, index k);

  /// The same for a Laplacian built straight from distances: the same
  /// embedding, bit for bit, as train() of the affinity of those distances.
  Outcome train(const AffinityLaplacian& laplacian, index k);

  Eigen::MatrixXd mEmbedding;
  Eigen::VectorXd mEigenvalues;
};

} // namespace algorithm
} // namespace kesmo
