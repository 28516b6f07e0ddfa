#include "algorithms/SpectralEmbedding.hpp"

#include "algorithms/AffinityLaplacian.hpp"

#include <Spectra/MatOp/SparseSymMatProd.h>
#include <Spectra/SymEigsSolver.h>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <vector>

namespace kesmo {
namespace algorithm {

namespace {

// The solver keeps a reference to a non-const operator; this lends it a
// const one.
template <typename Operator>
struct ReadOnly
{
  using Scalar = double;
  const Operator& op;
  Eigen::Index    rows() const { return op.rows(); }
  Eigen::Index    cols() const { return op.cols(); }
  void            perform_op(const double* x, double* y) const { op.perform_op(x, y); }
};

// The eigen-solver over an operator for the n x n Laplacian: k + 1
// eigenpairs of smallest magnitude from a start vector of ones.
template <typename Operator>
Outcome smallestEigenpairs(const Operator& laplacian, index k, Eigen::MatrixXd& embedding,
                           Eigen::VectorXd& eigenvalues)
{
  const index n = laplacian.rows();
  // Any k outside -1 ... n gives the same rejection as its clamp, and the
  // clamp keeps k + 1 and 2 (k + 1) + 1 from overflowing.
  const index nev = std::clamp<index>(k, -1, n) + 1;
  const auto  rootN = static_cast<std::int32_t>(std::round(std::sqrt(static_cast<double>(n))));
  const index ncv = std::max<index>(2 * nev + 1, rootN);

  try
  {
    ReadOnly<Operator>                         op{laplacian};
    Spectra::SymEigsSolver<ReadOnly<Operator>> solver(op, nev, ncv);

    const Eigen::VectorXd start = Eigen::VectorXd::Ones(n);
    solver.init(start.data());
    solver.compute(Spectra::SortRule::SmallestMagn, n, 1e-4, Spectra::SortRule::SmallestMagn);

    embedding = solver.eigenvectors(nev);
    eigenvalues = solver.eigenvalues();
  }
  catch (const std::exception& e)
  {
    // The size checks throw invalid_argument; a Laplacian that is not a
    // number makes the tridiagonal decomposition throw logic_error. Either
    // way there is no embedding.
    embedding.resize(0, 0);
    eigenvalues.resize(0);
    return Outcome::failure(e.what());
  }
  return Outcome();
}

} // namespace

Outcome SpectralEmbedding::train(SparseMatrix affinity, index k)
{
  mEmbedding.resize(0, 0);
  mEigenvalues.resize(0);

  const index n = affinity.rows();

  // Degrees from the stored entries of each row, then D = diag(1 / sqrt(d)).
  const Eigen::VectorXd                    degrees = affinity * Eigen::VectorXd::Ones(n);
  std::vector<Eigen::Triplet<double, int>> diagonal;
  diagonal.reserve(static_cast<std::size_t>(n));
  for (index i = 0; i < n; ++i)
    diagonal.emplace_back(static_cast<int>(i), static_cast<int>(i), 1.0 / std::sqrt(degrees(i)));
  SparseMatrix scale(n, n);
  scale.setFromTriplets(diagonal.begin(), diagonal.end());

  SparseMatrix identity(n, n);
  identity.setIdentity();
  const SparseMatrix weighted = affinity * scale;
  const SparseMatrix laplacian = identity - scale * weighted;

  using Operator = Spectra::SparseSymMatProd<double, Eigen::Lower, Eigen::ColMajor, int>;
  const Operator op(laplacian);
  return smallestEigenpairs(op, k, mEmbedding, mEigenvalues);
}

Outcome SpectralEmbedding::train(const AffinityLaplacian& laplacian, index k)
{
  mEmbedding.resize(0, 0);
  mEigenvalues.resize(0);
  return smallestEigenpairs(laplacian, k, mEmbedding, mEigenvalues);
}

} // namespace algorithm
} // namespace kesmo
