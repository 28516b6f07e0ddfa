#pragma once

#include "core/KesmoIndex.hpp"

#include <Eigen/Core>
#include <optional>

namespace kesmo {
namespace algorithm {

/// Rows of points, accepted without a copy from any dense block with any
/// strides (a block of a larger matrix included).
using DistanceRows = Eigen::Ref<const Eigen::MatrixXd, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;
using DistanceArrayRows = Eigen::Ref<const Eigen::ArrayXXd, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;

/// n x n matrix with D(i, j) = f(row i of x, row j of x), f the distance-table
/// entry of `metric`, bit for bit as a call of f on those rows gives it.
/// Empty (and nothing is computed) when the metric is not in the table.
/// Each unordered pair is computed once, since every entry is symmetric bit
/// for bit; a result that is not a number is computed in both orders. Large
/// inputs are spread over the machine's cores; call it from the
/// non-real-time side only.
std::optional<Eigen::MatrixXd> DistanceMatrix(const DistanceRows& x, index metric);

/// nA x nB matrix with D(i, j) = f(row i of a, row j of b), bit for bit as f
/// gives it. Empty when the metric is not in the table.
std::optional<Eigen::MatrixXd> DistanceMatrix(const DistanceArrayRows& a, const DistanceArrayRows& b, index metric);

} // namespace algorithm
} // namespace kesmo
