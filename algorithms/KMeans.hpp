#pragma once

#include "core/KesmoDataSet.hpp"
#include "core/KesmoIndex.hpp"
#include "core/KesmoTensor.hpp"
#include "core/KesmoTensorView.hpp"
#include <cstdint>
#include <vector>

namespace kesmo {
namespace algorithm {

/// K-means over the rows of a point set, started from random labels drawn
/// from the C library's process-wide rand() and refined by alternating mean
/// update and nearest-mean assignment.
///
/// A cluster found without members is flagged: its mean is frozen (it still
/// takes part in the assignment) until training starts untrained again.
class KMeans
{
public:
  /// Trains on the rows of the set in row order (identifiers unused), at
  /// most maxIter passes (none for maxIter <= 0). Untrained, it starts from
  /// k zero means (k below 1 is taken as 1) and one random label per point;
  /// trained, it continues from the kept means and ignores k. A set whose
  /// dimension differs from the trained one starts untrained.
  void train(const KesmoDataSet& dataset, index k, index maxIter);

  /// Nearest mean (Euclidean) of each row of points, ties to the lower
  /// cluster; a row with no finite distance takes the previous row's label
  /// (0 for the first).
  KesmoTensor<std::int32_t, 1> assignClusters(KesmoTensorView<const double, 2> points) const;

  /// Mean of each cluster's members under the current assignments, clusters
  /// in order. The first not yet flagged cluster without members prints
  /// "Warning: empty cluster", is flagged, and ends the pass there.
  void computeMeans(KesmoTensorView<const double, 2> points);

  /// out(i, j) := squared Euclidean distance between row i of data and
  /// mean j, an N x k matrix written through the view assignment (row-major,
  /// up to the common extents).
  void getDistances(KesmoTensorView<const double, 2> data, KesmoTensorView<double, 2> out) const;

  /// Every mean and assignment to 0 and the trained flag cleared; sizes,
  /// k, the dimension and the empty flags stay.
  void reset();

  index size() const { return mK; }
  index dims() const { return mDims; }
  bool  trained() const { return mTrained; }

  /// k x dimension, row j the mean of cluster j.
  const KesmoTensor<double, 2>& getMeans() const { return mMeans; }
  /// One label per point of the last training.
  const KesmoTensor<std::int32_t, 1>& getAssignments() const { return mAssignments; }
  const std::vector<bool>&            getEmptyFlags() const { return mEmpty; }

private:
  index                        mK{0};
  index                        mDims{0};
  KesmoTensor<double, 2>       mMeans;
  std::vector<bool>            mEmpty;
  KesmoTensor<std::int32_t, 1> mAssignments;
  bool                         mTrained{false};
};

} // namespace algorithm
} // namespace kesmo
