#pragma once

#include "algorithms/Outcome.hpp"
#include "core/KesmoIndex.hpp"
#include "core/KesmoTensor.hpp"

#include <Eigen/Core>

namespace kesmo {
namespace algorithm {

class HelperThreads;

/// Cluster labels of a clustering, or the reason there are none.
struct ClusterLabels
{
  Outcome               result; // success, or why there are no labels
  KesmoTensor<index, 1> labels; // one label per frame on success, empty otherwise

  bool ok() const { return result.ok(); }
};

/// Automatic cluster count from eigenvalues in ascending order: twice the
/// 1-based position of the largest gap e[j+1] - e[j], j = 0 ... G - 3 (the
/// first on ties), at most maxClusters. So it is even whenever maxClusters
/// is. 0 when there are fewer than 3 eigenvalues.
index clusterCountFromGaps(const Eigen::VectorXd& eigenvalues, index maxClusters);

/// Peak bytes that SuvastaUtils::spectralClustering allocates for R frames
/// and nClusters (0: automatic count) when its Laplacian keeps `keptPairs`
/// joined pairs (AffinityLaplacian::countPairs counts them from the
/// distances). The distances themselves are the caller's.
double spectralClusteringBytes(index frames, index keptPairs, index nClusters);

/// The same for these R x R distances: counts the pairs the clustering
/// would keep (one pass over the distances, on `helpers` when given, else
/// on a set made for the call when they are many). Non-real-time use.
double spectralClusteringBytes(Eigen::Ref<const Eigen::ArrayXXd> distances, index nClusters,
                               HelperThreads* helpers = nullptr);

} // namespace algorithm
} // namespace kesmo
