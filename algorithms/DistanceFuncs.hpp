#pragma once

#include "core/KesmoIndex.hpp"

#include <Eigen/Core>
#include <cstdint>
#include <map>
#include <optional>

namespace kesmo {
namespace algorithm {

/// Distances between two vectors; the numeric values are the table's keys.
enum class Distance : std::int32_t
{
  kManhattan = 0,
  kEuclidean = 1,
  kSqEuclidean = 2,
  kMax = 3,
  kMin = 4,
  kSymmetricKL = 5,
  kCosine = 6,
  kJensenShannon = 7
};

/// The floor wherever a logarithm or a division could meet 0: 2^-52.
constexpr double kDistanceEpsilon = 2.220446049250313e-16;

/// Table of distance functions. A function reads its two vectors and never
/// changes them. Both vectors should have the same length; with different
/// lengths only the shorter length is read. Every entry is symmetric bit for
/// bit in its arguments (each sum runs in index order, and the roles of a and
/// b only swap terms of commutative operations). Entries 3 and 4 give 0 for
/// empty vectors; entry 6 gives not-a-number for a zero vector.
class DistanceFuncs
{
public:
  using Vector = Eigen::Ref<const Eigen::ArrayXd>;
  using DistanceFuncType = double (*)(const Vector& a, const Vector& b);
  using MapType = std::map<Distance, DistanceFuncType>;

  /// The table, built on the first call (also when two threads make it at
  /// once) and read-only afterwards.
  static const MapType& map();

  /// The function of a key; empty for a key outside the table, which is left
  /// unchanged.
  static std::optional<DistanceFuncType> find(Distance type);
  static std::optional<DistanceFuncType> find(index metric);
};

/// Pieces of the Jensen-Shannon distance (entry 7), shared by the table and
/// by DistanceMatrix so that both give the same bits.
namespace jensenshannon {

/// Per-vector part: floors x at kDistanceEpsilon, divides it by its sum and
/// writes the result to p and its natural logarithm to logP (n values each).
void prepare(const double* x, index n, double* p, double* logP);

/// Pair part over two prepared vectors: sqrt(0.5 S) with
/// S = sum pa (logPa - ln m) + sum pb (logPb - ln m), m = 0.5 pb + 0.5 pa.
/// Both sums run in index order; a total that rounding leaves below 0
/// counts as 0.
double distance(const double* pa, const double* logPa, const double* pb, const double* logPb, index n);

} // namespace jensenshannon

} // namespace algorithm
} // namespace kesmo
