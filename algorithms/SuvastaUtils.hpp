#pragma once

#include "algorithms/KMeans.hpp"
#include "algorithms/MedianFilter.hpp"
#include "algorithms/SpectralClustering.hpp"
#include "core/KesmoIndex.hpp"
#include "core/KesmoTensor.hpp"
#include "core/KesmoTensorView.hpp"
#include <Eigen/Core>
#include <optional>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace kesmo {
namespace algorithm {

class HelperThreads;

/// What the player models share: the random engine of their per-hop
/// decisions, a running median for onset cuts and k-means for clustering.
/// Copies carry the engine state, the median history and the k-means model.
class SuvastaUtils
{
public:
  /// Seeds the engine with one value of the system's random device and
  /// starts the median filter from 5 zeros.
  SuvastaUtils();

  /// The same with the engine seeded with `seed`, for reproducible choices.
  explicit SuvastaUtils(std::mt19937::result_type seed);

  /// Rewrites novelty[i] as novelty[i] minus the running median (continuing
  /// the filter's history), then, for each peak of the result above 0.1 at
  /// position p (ascending), zeroes adjacency rows and then columns
  /// max(0, p - radius) ... min(R, p + radius + 1) - 1, R the row count.
  void onsetDetection(Eigen::Ref<Eigen::ArrayXd> novelty, Eigen::Ref<Eigen::ArrayXXd> adjacency, index radius);

  /// The same analysis for a graph of `frames` frames without the graph:
  /// rewrites the novelty as onsetDetection does and returns one flag per
  /// frame, 1 for the frames whose rows and columns onsetDetection would
  /// clear in a frames x frames adjacency (the union of the cut zones), 0
  /// for the others.
  std::vector<std::uint8_t> onsetCutFrames(Eigen::Ref<Eigen::ArrayXd> novelty, index frames, index radius);

  /// K-means labels (0 ... k - 1) of the N rows of points, at most 100
  /// passes; resets the k-means model first. N = 0 gives an empty tensor.
  KesmoTensor<index, 1> kmeans(KesmoTensorView<const double, 2> points, index k);

  /// Labels of the R frames of an R x R distance matrix by spectral
  /// clustering: affinity 1 - d for d < 0.25, embedding by the Laplacian's
  /// eigenvectors, rows normalised, then k-means. nClusters >= 1 fixes the
  /// count; 0 (or less) picks twice the 1-based position of the largest
  /// eigenvalue gap, at most min(R, 50). Fails with the eigen-solver's text
  /// when R is too small for the count (R >= 2 k + 3 is needed, 103 frames
  /// for the automatic count), and when the solver converges on fewer
  /// eigenpairs than the count needs.
  ClusterLabels spectralClustering(Eigen::Ref<const Eigen::ArrayXXd> distances, index nClusters);

  /// The same labels, bit for bit, with the heavy stages (the Laplacian and
  /// its products) on `helpers`, which may be shared with other stages of
  /// an analysis. Without helpers, a clustering of many frames runs them
  /// on a set made for the call (the form above).
  ClusterLabels spectralClustering(Eigen::Ref<const Eigen::ArrayXXd> distances, index nClusters,
                                   HelperThreads* helpers);

  /// N x N distances between the mel spectra (20 Hz to 5000 Hz, numBands
  /// bands, magnitude normalisation on, power and log off) of the N rows of
  /// magnitudes, under the distance-table entry `metric`. Empty when there is
  /// nothing to compare: a band count below 1, fewer than 2 bins, or a metric
  /// outside the table.
  std::optional<Eigen::MatrixXd> computeDM(KesmoTensorView<const double, 2> magnitudes, index numBands,
                                           double sampleRate, index windowSize, index fftSize, index metric) const;

  MedianFilter                           mMedianFilter;
  KMeans                                 mKMeans;
  std::mt19937                           mRandomEngine;
  std::uniform_real_distribution<double> mUniform{0.0, 1.0}; // [0, 1), two engine outputs a draw
};

} // namespace algorithm
} // namespace kesmo
