#include "algorithms/DistanceFuncs.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kesmo {
namespace algorithm {

namespace {

using Vector = DistanceFuncs::Vector;

index commonLength(const Vector& a, const Vector& b) { return std::min(a.size(), b.size()); }

double floored(double x) { return x < kDistanceEpsilon ? kDistanceEpsilon : x; }

double manhattan(const Vector& a, const Vector& b)
{
  double sum = 0.0;
  for (index i = 0, n = commonLength(a, b); i < n; ++i) sum += std::abs(a[i] - b[i]);
  return sum;
}

double squaredEuclidean(const Vector& a, const Vector& b)
{
  double sum = 0.0;
  for (index i = 0, n = commonLength(a, b); i < n; ++i)
  {
    const double d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

double euclidean(const Vector& a, const Vector& b) { return std::sqrt(squaredEuclidean(a, b)); }

double largestDifference(const Vector& a, const Vector& b)
{
  const index n = commonLength(a, b);
  if (n == 0) return 0.0;
  double best = std::abs(a[0] - b[0]);
  for (index i = 1; i < n; ++i) best = std::max(best, std::abs(a[i] - b[i]));
  return best;
}

double smallestDifference(const Vector& a, const Vector& b)
{
  const index n = commonLength(a, b);
  if (n == 0) return 0.0;
  double best = std::abs(a[0] - b[0]);
  for (index i = 1; i < n; ++i) best = std::min(best, std::abs(a[i] - b[i]));
  return best;
}

double symmetricKullbackLeibler(const Vector& a, const Vector& b)
{
  double sumA = 0.0;
  double sumB = 0.0;
  for (index i = 0, n = commonLength(a, b); i < n; ++i)
  {
    const double logA = std::log(floored(a[i]));
    const double logB = std::log(floored(b[i]));
    sumA += a[i] * (logA - logB);
    sumB += b[i] * (logB - logA);
  }
  return sumA + sumB;
}

double cosine(const Vector& a, const Vector& b)
{
  double dot = 0.0;
  double normA = 0.0;
  double normB = 0.0;
  for (index i = 0, n = commonLength(a, b); i < n; ++i)
  {
    dot += a[i] * b[i];
    normA += a[i] * a[i];
    normB += b[i] * b[i];
  }
  return 1.0 - dot / (std::sqrt(normA) * std::sqrt(normB));
}

double jensenShannonDistance(const Vector& a, const Vector& b)
{
  const index         n = commonLength(a, b);
  std::vector<double> work(4 * static_cast<std::size_t>(n));
  double*             pa = work.data();
  double*             la = pa + n;
  double*             pb = la + n;
  double*             lb = pb + n;
  jensenshannon::prepare(a.data(), n, pa, la);
  jensenshannon::prepare(b.data(), n, pb, lb);
  return jensenshannon::distance(pa, la, pb, lb, n);
}

} // namespace

namespace jensenshannon {

void prepare(const double* x, index n, double* p, double* logP)
{
  double sum = 0.0;
  for (index i = 0; i < n; ++i)
  {
    p[i] = floored(x[i]);
    sum += p[i];
  }
  for (index i = 0; i < n; ++i)
  {
    p[i] = p[i] / sum;
    logP[i] = std::log(p[i]);
  }
}

namespace {

// Elements whose logarithms are taken ahead of their sums.
constexpr index kLogBlock = 128;

/// The terms of the distance over elements [first, first + count), count at
/// most kLogBlock, added to sumA and sumB in index order. The logarithms are
/// taken first, in a loop of their own: they decide the time, and back to
/// back their calls overlap best. The values and the order of the additions
/// are those of one loop over both. Fixed > 0 is the count, known when
/// compiled (the usual band count gets a loop of its own); with Fixed 0,
/// givenCount is the count.
template <index Fixed>
void addBlock(const double* pa, const double* logPa, const double* pb, const double* logPb, index first,
              index givenCount, double& sumA, double& sumB)
{
  static_assert(Fixed >= 0 && Fixed <= kLogBlock, "a block holds at most kLogBlock elements");
  const index   count = Fixed > 0 ? Fixed : givenCount;
  double        logM[kLogBlock];
  const double* a = pa + first;
  const double* b = pb + first;
  for (index i = 0; i < count; ++i) logM[i] = std::log(0.5 * b[i] + 0.5 * a[i]);
  const double* logA = logPa + first;
  const double* logB = logPb + first;
  // Local copies, which no store through the arrays can alias, so that they
  // stay in registers; the additions are the same ones in the same order.
  double runningA = sumA;
  double runningB = sumB;
  for (index i = 0; i < count; ++i)
  {
    runningA += a[i] * (logA[i] - logM[i]);
    runningB += b[i] * (logB[i] - logM[i]);
  }
  sumA = runningA;
  sumB = runningB;
}

} // namespace

double distance(const double* pa, const double* logPa, const double* pb, const double* logPb, index n)
{
  double sumA = 0.0;
  double sumB = 0.0;
  if (n == 64)
    addBlock<64>(pa, logPa, pb, logPb, 0, n, sumA, sumB);
  else
    for (index first = 0; first < n; first += kLogBlock)
      addBlock<0>(pa, logPa, pb, logPb, first, std::min(kLogBlock, n - first), sumA, sumB);
  // Mathematically S >= 0, but for nearly equal distributions rounding can
  // leave it a little below 0, whose root would be not-a-number.
  const double s = sumA + sumB;
  return std::sqrt(0.5 * (s < 0.0 ? 0.0 : s));
}

} // namespace jensenshannon

const DistanceFuncs::MapType& DistanceFuncs::map()
{
  static const MapType table{{Distance::kManhattan, &manhattan},
                             {Distance::kEuclidean, &euclidean},
                             {Distance::kSqEuclidean, &squaredEuclidean},
                             {Distance::kMax, &largestDifference},
                             {Distance::kMin, &smallestDifference},
                             {Distance::kSymmetricKL, &symmetricKullbackLeibler},
                             {Distance::kCosine, &cosine},
                             {Distance::kJensenShannon, &jensenShannonDistance}};
  return table;
}

std::optional<DistanceFuncs::DistanceFuncType> DistanceFuncs::find(Distance type)
{
  const MapType& table = map();
  const auto     entry = table.find(type);
  if (entry == table.end()) return std::nullopt;
  return entry->second;
}

std::optional<DistanceFuncs::DistanceFuncType> DistanceFuncs::find(index metric)
{
  // A metric beyond the key type's range cannot name an entry; converting it
  // could otherwise alias a valid key.
  if (metric < INT32_MIN || metric > INT32_MAX) return std::nullopt;
  return find(static_cast<Distance>(static_cast<std::int32_t>(metric)));
}

} // namespace algorithm
} // namespace kesmo
