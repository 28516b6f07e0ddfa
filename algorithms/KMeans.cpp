/*
 * Groups points around k means by alternating two steps: averaging the members of each cluster,
 * then relabelling every point with its nearest mean. Training starts from random labels or, once
 * trained on the same dimension, from the labels that the kept means give. The averaging reads the
 * labels left by the previous assignment, so the order of the two steps matters. Squared distances
 * to the means can be read out without changing this state.
 */
#include "algorithms/KMeans.hpp"

#include "algorithms/DistanceFuncs.hpp"
#include "algorithms/DistanceMatrix.hpp"
#include "core/AsKesmo.hpp"
#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>

namespace kesmo {
namespace algorithm {

namespace {

// The starting label of one point, computed in single precision exactly as
// written: labels 1 ... k - 2 come about twice as often as 0 and k - 1.
std::int32_t randomLabel(index k)
{
  float f = static_cast<float>(std::rand());
  f = (f + f) * 4.656612873077392578125e-10f - 1.0f; // 2^-31
  // For k = 3 the scaled value runs from 0 to 2: below 0.5 rounds to 0, from 0.5 to just under 1.5
  // to 1, and the rest to 2, so the end labels get intervals of half the width.
  f = (f * 0.5f + 0.5f) * static_cast<float>(k - 1);
  const float rounded = std::round(f); // halves away from zero
  // (float)(k - 1) may round up past the 32-bit range for huge k.
  if (!(rounded < 2147483648.0f)) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

} // namespace

void KMeans::train(const KesmoDataSet& dataset, index k, index maxIter)
{
  const KesmoTensorView<const double, 2> data = dataset.getData().view();
  const index                            n = data.rows();

  if (!mTrained || dataset.dims() != mDims)
  {
    // The upper bound keeps every cluster number within the 32-bit labels.
    mK = std::clamp<index>(k, 1, std::numeric_limits<std::int32_t>::max());
    mDims = dataset.dims();
    mMeans = KesmoTensor<double, 2>(mK, mDims);
    mEmpty.assign(static_cast<std::size_t>(mK), false);
    mAssignments = KesmoTensor<std::int32_t, 1>(n);
    for (index i = 0; i < n; ++i) mAssignments(i) = randomLabel(mK);
  }
  else
    mAssignments = assignClusters(data);

  for (index iter = 0; iter < maxIter; ++iter)
  {
    computeMeans(data);
    KesmoTensor<std::int32_t, 1> next = assignClusters(data);
    if (n == 0) break;
    std::int64_t changed = 0;
    // The sum is 0 only when no label moved, since absolute differences cannot cancel; widening to
    // 64 bits first keeps the subtraction from overflowing.
    for (index i = 0; i < n; ++i) changed += std::abs(std::int64_t{next(i)} - mAssignments(i));
    if (changed == 0) break;
    mAssignments = std::move(next);
  }
  mTrained = true;
}

KesmoTensor<std::int32_t, 1> KMeans::assignClusters(KesmoTensorView<const double, 2> points) const
{
  const index                  n = points.rows();
  const index                  dims = std::min(points.cols(), mDims);
  KesmoTensor<std::int32_t, 1> labels(n);
  // Declared outside the row loop so that a row where no distance passes the test below, NaN
  // included, still gets a valid label.
  std::int32_t                 label = 0;
  for (index i = 0; i < n; ++i)
  {
    double best = std::numeric_limits<double>::infinity();
    for (index j = 0; j < mK; ++j)
    {
      double sum = 0.0;
      for (index d = 0; d < dims; ++d)
      {
        const double diff = points(i, d) - mMeans(j, d);
        sum += diff * diff;
      }
      const double distance = std::sqrt(sum);
      if (distance < best)
      {
        best = distance;
        label = static_cast<std::int32_t>(j);
      }
    }
    labels(i) = label;
  }
  return labels;
}

void KMeans::computeMeans(KesmoTensorView<const double, 2> points)
{
  const index n = std::min(points.rows(), mAssignments.size());
  const index dims = std::min(points.cols(), mDims);

  // One pass collects every cluster's members in ascending point order.
  KesmoTensor<double, 2> sums(mK, dims);
  std::vector<index>     counts(static_cast<std::size_t>(mK), 0);
  for (index p = 0; p < n; ++p)
  {
    const index label = mAssignments(p);
    if (label < 0 || label >= mK) continue;
    ++counts[static_cast<std::size_t>(label)];
    for (index d = 0; d < dims; ++d) sums(label, d) += points(p, d);
  }

  for (index i = 0; i < mK; ++i)
  {
    const auto c = static_cast<std::size_t>(i);
    // A flagged cluster keeps its mean even if points have joined it since.
    if (mEmpty[c]) continue;
    if (counts[c] == 0)
    {
      // The clusters after this one keep their previous means in this pass.
      std::cout << "Warning: empty cluster" << std::endl;
      mEmpty[c] = true;
      return;
    }
    for (index d = 0; d < dims; ++d) mMeans(i, d) = sums(i, d) / static_cast<double>(counts[c]);
  }
}

void KMeans::getDistances(KesmoTensorView<const double, 2> data, KesmoTensorView<double, 2> out) const
{
  using Strided = Eigen::Map<const Eigen::ArrayXXd, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;
  using Step = Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>; // (column step, row step)
  const index   dims = std::min(data.cols(), mDims);
  const Strided points(data.data(), data.rows(), dims, Step(data.stride(1), data.stride(0)));
  // The means are stored row by row, so coordinates are 1 apart and clusters mDims apart: with
  // mDims = 3, coordinate 1 of mean 2 is at 2 * 3 + 1 = 7.
  const Strided means(mMeans.data(), mK, dims, Step(1, mDims));
  const auto    distances = DistanceMatrix(points, means, static_cast<index>(Distance::kSqEuclidean));
  if (!distances) return;
  const Eigen::MatrixXd& result = *distances;
  out = asKesmo(result);
}

void KMeans::reset()
{
  mMeans.fill(0.0);
  mAssignments.fill(0);
  // Makes the next training draw new labels and rebuild the means and empty flags with its own k.
  mTrained = false;
}

} // namespace algorithm
} // namespace kesmo
