#include "algorithms/SpectralEmbedding.hpp"

#include <Spectra/MatOp/SparseSymMatProd.h>
#include <Spectra/SymEigsSolver.h>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <vector>

namespace kesmo {
namespace algorithm {

Outcome SpectralEmbedding::train(SparseMatrix affinity, index k)
{
  mEmbedding.resize(0, 0);
  mEigenvalues.resize(0);

  const index n = affinity.rows();

  // Degrees from the stored entries of each row, then D = diag(1 / sqrt(d)).
  const Eigen::VectorXd degrees = affinity * Eigen::VectorXd::Ones(n);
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

  // Any k outside -1 ... n gives the same rejection as its clamp, and the
  // clamp keeps k + 1 and 2 (k + 1) + 1 from overflowing.
  const index nev = std::clamp<index>(k, -1, n) + 1;
  const auto  rootN = static_cast<std::int32_t>(std::round(std::sqrt(static_cast<double>(n))));
  const index ncv = std::max<index>(2 * nev + 1, rootN);

  try
  {
    using Operator = Spectra::SparseSymMatProd<double, Eigen::Lower, Eigen::ColMajor, int>;
    Operator                         op(laplacian);
    Spectra::SymEigsSolver<Operator> solver(op, nev, ncv);

    const Eigen::VectorXd start = Eigen::VectorXd::Ones(n);
    solver.init(start.data());
    solver.compute(Spectra::SortRule::SmallestMagn, n, 1e-4, Spectra::SortRule::SmallestMagn);

    mEmbedding = solver.eigenvectors(nev);
    mEigenvalues = solver.eigenvalues();
  }
  catch (const std::exception& e)
  {
    // The size checks throw invalid_argument; a Laplacian that is not a
    // number makes the tridiagonal decomposition throw logic_error. Either
    // way there is no embedding.
    mEmbedding.resize(0, 0);
    mEigenvalues.resize(0);
    return Outcome::failure(e.what());
  }
  return Outcome();
}

} // namespace algorithm
} // namespace kesmo
