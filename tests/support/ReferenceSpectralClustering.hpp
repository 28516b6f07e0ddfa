#pragma once

// The straightforward spectral clustering that the optimised one must match
// bit for bit: every joined pair collected as a triplet, the sparse affinity
// W, the degrees W * ones, L = I - D (W D) as Eigen sparse products, and
// Spectra's selfadjoint sparse product over L's lower triangle. Kept for the
// tests and the benchmarks only.

#include "algorithms/SpectralClustering.hpp"
#include "algorithms/SpectralEmbedding.hpp"
#include "algorithms/SuvastaUtils.hpp"

#include <Eigen/SparseCore>
#include <Spectra/MatOp/SparseSymMatProd.h>
#include <Spectra/SymEigsSolver.h>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

namespace kesmo {
namespace test {

using ReferenceSparse = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

/// The eigen-solver's texts for sizes it rejects.
inline const std::string kNevError = "nev must satisfy 1 <= nev <= n - 1, n is the size of matrix";
inline const std::string kNcvError = "ncv must satisfy nev < ncv <= n, n is the size of matrix";

/// W(i, j) = 1 - d(i, j) where d(i, j) < 0.25.
inline ReferenceSparse referenceAffinity(Eigen::Ref<const Eigen::ArrayXXd> distances)
{
  const index                              frames = distances.rows();
  std::vector<Eigen::Triplet<double, int>> entries;
  for (index j = 0; j < frames; ++j)
    for (index i = 0; i < frames; ++i)
    {
      const double d = distances(i, j);
      if (d < 0.25) entries.emplace_back(static_cast<int>(i), static_cast<int>(j), 1.0 - d);
    }
  ReferenceSparse affinity(frames, frames);
  affinity.setFromTriplets(entries.begin(), entries.end());
  return affinity;
}

/// L = I - D (W D), D = diag(1 / sqrt(W * ones)).
inline ReferenceSparse referenceLaplacian(const ReferenceSparse& affinity)
{
  const index                              n = affinity.rows();
  const Eigen::VectorXd                    degrees = affinity * Eigen::VectorXd::Ones(n);
  std::vector<Eigen::Triplet<double, int>> diagonal;
  for (index i = 0; i < n; ++i)
    diagonal.emplace_back(static_cast<int>(i), static_cast<int>(i), 1.0 / std::sqrt(degrees(i)));
  ReferenceSparse scale(n, n);
  scale.setFromTriplets(diagonal.begin(), diagonal.end());
  ReferenceSparse identity(n, n);
  identity.setIdentity();
  const ReferenceSparse weighted = affinity * scale;
  return identity - scale * weighted;
}

/// Spectra's operator over the Laplacian, counting its products.
struct CountingSparseProduct : Spectra::SparseSymMatProd<double, Eigen::Lower, Eigen::ColMajor, int>
{
  using Base = Spectra::SparseSymMatProd<double, Eigen::Lower, Eigen::ColMajor, int>;
  explicit CountingSparseProduct(const ReferenceSparse& l, long* count) : Base(l), products(count) {}
  void perform_op(const double* x, double* y) const
  {
    if (products) ++*products;
    Base::perform_op(x, y);
  }
  long* products;
};

/// SpectralEmbedding::train as it was: the same solver set-up over the
/// materialised Laplacian.
inline algorithm::Outcome referenceEmbedding(const ReferenceSparse& affinity, index k,
                                             algorithm::SpectralEmbedding& out, long* products = nullptr)
{
  out.mEmbedding.resize(0, 0);
  out.mEigenvalues.resize(0);
  const index           n = affinity.rows();
  const ReferenceSparse laplacian = referenceLaplacian(affinity);
  const index           nev = std::clamp<index>(k, -1, n) + 1;
  const auto            rootN = static_cast<std::int32_t>(std::round(std::sqrt(static_cast<double>(n))));
  const index           ncv = std::max<index>(2 * nev + 1, rootN);
  try
  {
    CountingSparseProduct                         op(laplacian, products);
    Spectra::SymEigsSolver<CountingSparseProduct> solver(op, nev, ncv);
    const Eigen::VectorXd                         start = Eigen::VectorXd::Ones(n);
    solver.init(start.data());
    solver.compute(Spectra::SortRule::SmallestMagn, n, 1e-4, Spectra::SortRule::SmallestMagn);
    out.mEmbedding = solver.eigenvectors(nev);
    out.mEigenvalues = solver.eigenvalues();
  }
  catch (const std::exception& e)
  {
    out.mEmbedding.resize(0, 0);
    out.mEigenvalues.resize(0);
    return algorithm::Outcome::failure(e.what());
  }
  return algorithm::Outcome();
}

/// What the reference clustering gives: the labels (or the failure), the
/// embedding it clustered and the cluster count it used.
struct ReferenceClustering
{
  algorithm::ClusterLabels     labels;
  algorithm::SpectralEmbedding embedding;
  index                        clusters = 0;
};

/// SuvastaUtils::spectralClustering as it was, with the k-means of `utils`.
inline ReferenceClustering referenceSpectralClustering(Eigen::Ref<const Eigen::ArrayXXd> distances, index nClusters,
                                                       algorithm::SuvastaUtils& utils, long* products = nullptr)
{
  ReferenceClustering out;
  const index         frames = distances.rows();
  if (distances.cols() != frames)
  {
    out.labels.result = algorithm::Outcome::failure("distance matrix is not square");
    return out;
  }
  const index requested = nClusters >= 1 ? nClusters : std::min<index>(frames, 50);
  out.labels.result = referenceEmbedding(referenceAffinity(distances), requested, out.embedding, products);
  if (!out.labels.ok()) return out;

  const algorithm::SpectralEmbedding& embedding = out.embedding;
  const index                         converged = embedding.mEigenvalues.size();
  index                               k = requested;
  if (nClusters < 1)
  {
    k = algorithm::clusterCountFromGaps(embedding.mEigenvalues, requested);
    if (k == 0)
    {
      std::ostringstream text;
      text << "spectral embedding converged on " << converged << " eigenvectors, at least 3 needed";
      out.labels.result = algorithm::Outcome::failure(text.str());
      return out;
    }
  }
  out.clusters = k;
  if (embedding.mEmbedding.cols() < k)
  {
    std::ostringstream text;
    text << "spectral embedding converged on " << embedding.mEmbedding.cols() << " eigenvectors, " << k
         << " needed";
    out.labels.result = algorithm::Outcome::failure(text.str());
    return out;
  }
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> x = embedding.mEmbedding.leftCols(k);
  for (index i = 0; i < frames; ++i)
  {
    const double norm = x.row(i).norm();
    if (norm > 0.0) x.row(i) /= norm;
  }
  out.labels.labels = utils.kmeans(KesmoTensorView<const double, 2>(x.data(), 0, frames, k), k);
  return out;
}

} // namespace test
} // namespace kesmo
