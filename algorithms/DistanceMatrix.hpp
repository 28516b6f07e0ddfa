#pragma once

#include "core/KesmoIndex.hpp"

#include <Eigen/Core>
#include <optional>

namespace kesmo {
namespace algorithm {

class HelperThreads;

/// Rows of points, accepted without a copy from any dense block with any
/// strides (a block of a larger matrix included).
using DistanceRows = Eigen::Ref<const Eigen::MatrixXd, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;
using DistanceArrayRows = Eigen::Ref<const Eigen::ArrayXXd, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;

/// n x n matrix with D(i, j) = f(row i of x, row j of x), f the distance-table
/// entry of `metric`, bit for bit as a call of f on those rows gives it.
/// Empty (and nothing is computed) when the metric is not in the table.
/// Each unordered pair is computed once, since every entry is symmetric bit
/// for bit; a result that is not a number is computed in both orders. The
/// result is the same whichever threads compute it. Large inputs are spread
/// over `helpers` (over a set of helpers made for the call when none is
/// given, as many as the thread's CPUs); small ones run on the calling
/// thread when no helpers are given. Non-real-time use.
std::optional<Eigen::MatrixXd> DistanceMatrix(const DistanceRows& x, index metric,
                                              HelperThreads* helpers = nullptr);

/// nA x nB matrix with D(i, j) = f(row i of a, row j of b), bit for bit as f
/// gives it. Empty when the metric is not in the table. Threads as above.
std::optional<Eigen::MatrixXd> DistanceMatrix(const DistanceArrayRows& a, const DistanceArrayRows& b, index metric,
                                              HelperThreads* helpers = nullptr);

} // namespace algorithm
} // namespace kesmo
