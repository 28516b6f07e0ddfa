#include "algorithms/SuvastaUtils.hpp"

#include "algorithms/DistanceMatrix.hpp"
#include "algorithms/MelBands.hpp"
#include "algorithms/PeakDetection.hpp"
#include "algorithms/SpectralEmbedding.hpp"
#include "core/KesmoDataSet.hpp"
#include <Eigen/SparseCore>
#include <algorithm>
#include <chrono>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

namespace kesmo {
namespace algorithm {

namespace {

std::mt19937::result_type deviceSeed()
{
  try
  {
    std::random_device device("default");
    return device();
  }
  catch (const std::exception&)
  {
    // No usable random device: a model must still be buildable, and it is
    // only the seed of per-hop choices, so the clock will do.
    return static_cast<std::mt19937::result_type>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count());
  }
}

} // namespace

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

SuvastaUtils::SuvastaUtils() : mRandomEngine(deviceSeed())
{
  mMedianFilter.init(5);
}

void SuvastaUtils::onsetDetection(Eigen::Ref<Eigen::ArrayXd> novelty,
                                  Eigen::Ref<Eigen::ArrayXXd> adjacency, index radius)
{
  for (index i = 0; i < novelty.size(); ++i)
  {
    const double median = mMedianFilter.processSample(novelty(i));
    novelty(i) = novelty(i) - median;
  }

  const auto peaks = PeakDetection().process(novelty, 0, 0.1, false, false);
  if (radius < 0) return; // every cut zone would be empty

  const index rows = adjacency.rows();
  const index cols = adjacency.cols();
  const index reach = std::min(radius, rows); // keeps p + reach + 1 in range
  for (const auto& peak : peaks)
  {
    const auto  p = static_cast<index>(peak.first);
    const index start = std::max<index>(0, p - reach);
    const index end = std::min(rows, p + reach + 1);
    if (end <= start) continue;
    adjacency.middleRows(start, end - start).setZero();
    const index colEnd = std::min(end, cols);
    if (colEnd > start) adjacency.middleCols(start, colEnd - start).setZero();
  }
}

KesmoTensor<index, 1> SuvastaUtils::kmeans(KesmoTensorView<const double, 2> points, index k)
{
  const index  n = points.rows();
  KesmoDataSet set(points.cols());
  for (index i = 0; i < n; ++i) set.add(std::to_string(i), points.row(i));

  mKMeans.reset();
  mKMeans.train(set, k, 100);

  const auto&           assignments = mKMeans.getAssignments();
  KesmoTensor<index, 1> labels(n);
  for (index i = 0; i < n && i < assignments.size(); ++i) labels(i) = assignments(i);
  return labels;
}

ClusterLabels SuvastaUtils::spectralClustering(Eigen::Ref<const Eigen::ArrayXXd> distances,
                                               index nClusters)
{
  ClusterLabels out;
  const index   frames = distances.rows();
  if (distances.cols() != frames)
  {
    out.result = client::Error("distance matrix is not square");
    return out;
  }

  const index requested = nClusters >= 1 ? nClusters : std::min<index>(frames, 50);

  // Only pairs closer than 0.25 are joined; each frame has at least itself.
  std::vector<Eigen::Triplet<double, int>> entries;
  for (index j = 0; j < frames; ++j)
    for (index i = 0; i < frames; ++i)
    {
      const double d = distances(i, j);
      if (d < 0.25)
        entries.emplace_back(static_cast<int>(i), static_cast<int>(j), 1.0 - d);
    }
  SpectralEmbedding::SparseMatrix affinity(frames, frames);
  affinity.setFromTriplets(entries.begin(), entries.end());
  entries = {};

  SpectralEmbedding embedding;
  out.result = embedding.train(std::move(affinity), requested);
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
      out.result = client::Error(text.str());
      return out;
    }
  }
  if (embedding.mEmbedding.cols() < k)
  {
    std::ostringstream text;
    text << "spectral embedding converged on " << embedding.mEmbedding.cols() << " eigenvectors, "
         << k << " needed";
    out.result = client::Error(text.str());
    return out;
  }

  // Row-major so the rows can be handed over as a tensor view.
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> x =
      embedding.mEmbedding.leftCols(k);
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

std::optional<Eigen::MatrixXd> SuvastaUtils::computeDM(KesmoTensorView<const double, 2> magnitudes,
                                                       index numBands, double sampleRate, index windowSize,
                                                       index fftSize, index metric) const
{
  const index frames = magnitudes.rows();
  const index bins = magnitudes.cols();
  if (numBands < 1 || bins < 2) return std::nullopt;
  (void) fftSize; // the bank is laid out on the magnitudes' own bin count

  MelBands bands;
  bands.init(20.0, 5000.0, numBands, bins, sampleRate, windowSize);
  KesmoTensor<double, 2> mel(frames, numBands);
  for (index i = 0; i < frames; ++i) bands.processFrame(magnitudes.row(i), mel.row(i), true, false, false);

  using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  return DistanceMatrix(Eigen::Map<const RowMajor>(mel.data(), frames, numBands), metric);
}

} // namespace algorithm
} // namespace kesmo
