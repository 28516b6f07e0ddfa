// Spectral clustering of frames: an affinity from the distances, the
// embedding of its Laplacian, and k-means on the normalised rows. Only the
// players that cluster link this.
#include "algorithms/SpectralClustering.hpp"

#include "algorithms/AffinityLaplacian.hpp"
#include "algorithms/HelperThreads.hpp"
#include "algorithms/SpectralEmbedding.hpp"
#include "algorithms/SuvastaUtils.hpp"
#include "core/KesmoDataSet.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>

namespace kesmo {
namespace algorithm {

namespace {

// Eigenpairs asked of the solver, and its Lanczos basis size, for R frames.
index eigenpairsFor(index frames, index nClusters)
{
  return (nClusters >= 1 ? nClusters : std::min<index>(frames, 50)) + 1;
}
index basisFor(index frames, index nev)
{
  return std::max<index>(2 * nev + 1, static_cast<index>(std::round(std::sqrt(static_cast<double>(frames)))));
}

} // namespace

double spectralClusteringBytes(index frames, index keptPairs, index nClusters)
{
  const double n = static_cast<double>(std::max<index>(frames, 0));
  const index  nev = eigenpairsFor(frames, nClusters);
  const index  ncv = basisFor(frames, nev);
  // The solver: its basis of ncv vectors, the compressed basis of a
  // restart (nev + 1 vectors, up to nev more as eigenpairs converge; taken
  // half-way) and a few vectors more.
  const index  restart = nev + std::min(nev, (ncv - nev) / 2) / 2 + 1;
  const double solver = 8.0 * n * static_cast<double>(ncv + restart + 6);
  // Afterwards, without the Laplacian and the embedding: the normalised
  // rows and the k-means' labelled copy of them (an id and an index entry
  // per point), less than the solver held.
  const double k = static_cast<double>(nev - 1);
  const double clusters = n * (16.0 * k + 160.0);
  return std::max(AffinityLaplacian::bytesFor(frames, keptPairs) + 24.0 * n + solver, clusters);
}

double spectralClusteringBytes(Eigen::Ref<const Eigen::ArrayXXd> distances, index nClusters, HelperThreads* helpers)
{
  return spectralClusteringBytes(distances.rows(), AffinityLaplacian::countPairs(distances, helpers).kept,
                                 nClusters);
}

index clusterCountFromGaps(const Eigen::VectorXd& eigenvalues, index maxClusters)
{
  const index count = eigenvalues.size();
  if (count < 3) return 0;
  // Gaps e[j+1] - e[j] for j = 0 ... count - 3 (not the last one); the
  // first of equal largest gaps wins.
  index  largest = 0;
  double widest = eigenvalues(1) - eigenvalues(0);
  for (index j = 1; j <= count - 3; ++j)
  {
    const double gap = eigenvalues(j + 1) - eigenvalues(j);
    if (gap > widest)
    {
      widest = gap;
      largest = j;
    }
  }
  return std::min(2 * largest + 2, maxClusters);
}

KesmoTensor<index, 1> SuvastaUtils::kmeans(KesmoTensorView<const double, 2> points, index k)
{
  const index  n = points.rows();
  KesmoDataSet set(points.cols());
  set.reserve(n); // no slack from growing it point by point
  for (index i = 0; i < n; ++i) set.add(std::to_string(i), points.row(i));

  mKMeans.reset();
  mKMeans.train(set, k, 100);

  const auto&           assignments = mKMeans.getAssignments();
  KesmoTensor<index, 1> labels(n);
  for (index i = 0; i < n && i < assignments.size(); ++i) labels(i) = assignments(i);
  return labels;
}

ClusterLabels SuvastaUtils::spectralClustering(Eigen::Ref<const Eigen::ArrayXXd> distances, index nClusters)
{
  // Frames from which the Laplacian's products are worth sharing out.
  constexpr index kFramesForHelpers = 1024;
  if (distances.rows() < kFramesForHelpers) return spectralClustering(distances, nClusters, nullptr);
  HelperThreads helpers;
  return spectralClustering(distances, nClusters, &helpers);
}

ClusterLabels SuvastaUtils::spectralClustering(Eigen::Ref<const Eigen::ArrayXXd> distances, index nClusters,
                                               HelperThreads* helpers)
{
  ClusterLabels out;
  const index   frames = distances.rows();
  if (distances.cols() != frames)
  {
    out.result = Outcome::failure("distance matrix is not square");
    return out;
  }

  const index requested = nClusters >= 1 ? nClusters : std::min<index>(frames, 50);

  // Only pairs closer than 0.25 are joined; each frame has at least itself.
  // The Laplacian of that affinity is read from the distances as it goes,
  // and goes before the k-means starts.
  SpectralEmbedding embedding;
  out.result = embedding.train(AffinityLaplacian(distances, helpers), requested);
  if (!out.ok()) return out;

  const index converged = embedding.mEigenvalues.size();
  index       k = requested;
  if (nClusters < 1)
  {
    k = clusterCountFromGaps(embedding.mEigenvalues, requested);
    if (k == 0)
    {
      std::ostringstream text;
      text << "spectral embedding converged on " << converged << " eigenvectors, at least 3 needed";
      out.result = Outcome::failure(text.str());
      return out;
    }
  }
  if (embedding.mEmbedding.cols() < k)
  {
    std::ostringstream text;
    text << "spectral embedding converged on " << embedding.mEmbedding.cols() << " eigenvectors, " << k
         << " needed";
    out.result = Outcome::failure(text.str());
    return out;
  }

  // Row-major so the rows can be handed over as a tensor view.
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> x = embedding.mEmbedding.leftCols(k);
  embedding.mEmbedding.resize(0, 0); // not needed by the k-means
  // A frame the returned eigenvectors do not reach (an isolated frame of a
  // graph that falls apart) has a zero row; dividing it by its zero norm
  // would give a NaN point, whose NaN mean then drags every point into one
  // cluster. Such a row stays at zero.
  for (index i = 0; i < frames; ++i)
  {
    const double norm = x.row(i).norm();
    if (norm > 0.0) x.row(i) /= norm;
  }

  out.labels = kmeans(KesmoTensorView<const double, 2>(x.data(), 0, frames, k), k);
  return out;
}

} // namespace algorithm
} // namespace kesmo
