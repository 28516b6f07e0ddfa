/*
 * Checks the window and distance lookup tables against hand-computed values, their exact key sets
 * and their edge cases. Tests of values go through two helpers that look a key up, expect a
 * function to be there and call it on vectors the helper owns. Window buffers are prefilled with a
 * sentinel, so a slot that was skipped can be told from one that was written. The random tests use
 * fixed seeds, and each test builds its own inputs.
 */
#include "algorithms/DistanceFuncs.hpp"
#include "algorithms/WindowFuncs.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

using Index = kesmo::index;
using kesmo::algorithm::Distance;
using kesmo::algorithm::DistanceFuncs;
using kesmo::algorithm::WindowFuncs;
using kesmo::algorithm::WindowTypes;

namespace {

constexpr double kPi = 3.14159265358979323846;
// The window values expected below are at most 1, so a slot still holding 7 was not written.
constexpr double kSentinel = 7.0;

std::vector<double> window(WindowTypes type, Index n)
{
  // One slot past the window shows that nothing is written beyond it.
  std::vector<double> out(static_cast<std::size_t>(n) + 1, kSentinel);
  const auto          f = WindowFuncs::find(type);
  EXPECT_TRUE(f.has_value());
  // EXPECT_TRUE does not stop the function, so a missing key must be guarded here; the caller then
  // gets a buffer full of sentinels.
  if (f) (*f)(n, out.data());
  return out;
}

double distance(Distance key, std::vector<double> a, std::vector<double> b)
{
  const auto f = DistanceFuncs::find(key);
  EXPECT_TRUE(f.has_value());
  using Map = Eigen::Map<const Eigen::ArrayXd>;
  // The maps only view a and b, which are by-value parameters and so outlive the call.
  return (*f)(Map(a.data(), static_cast<Index>(a.size())), Map(b.data(), static_cast<Index>(b.size())));
}

// Comparing bit patterns tells 0.0 from -0.0 and lets a NaN match an identical NaN, neither of
// which == on doubles does.
std::uint64_t bits(double x)
{
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

} // namespace

TEST(WindowFuncs, PeriodicWindowsOfFourSamples)
{
  struct Case
  {
    WindowTypes         type;
    std::vector<double> expected;
    double              tolerance;
  };
  // Periodic means the angle is 2 pi i / N, not 2 pi i / (N - 1). For N = 4, Hann gives 0.5 - 0.5
  // cos(pi / 2) = 0.5 at i = 1, and its derivative (pi / 4) sin(pi / 2) = pi / 4.
  const Case cases[] = {
    {WindowTypes::kHann, {0.0, 0.5, 1.0, 0.5}, 1e-15},
    {WindowTypes::kHamming, {0.08, 0.54, 1.0, 0.54}, 1e-15},
    {WindowTypes::kHannDerivative, {0.0, kPi / 4, 0.0, -kPi / 4}, 1e-15},
    {WindowTypes::kBlackmanHarris, {0.00006, 0.21747, 1.0, 0.21747}, 1e-15},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(static_cast<int>(c.type));
    const std::vector<double> w = window(c.type, 4);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(w[i], c.expected[i], c.tolerance) << i;
    EXPECT_EQ(w[4], kSentinel);
  }
}

TEST(WindowFuncs, GaussianCentresOnIntegerHalfWidthAndLeavesLastSampleOfEvenSizes)
{
  // N = 5: h = 2, t = 1.
  std::vector<double> w = window(WindowTypes::kGaussian, 5);
  // Each value is exp(-(i - h)^2 / (2 t^2)); at i = 0 that is exp(-4 / 2) = exp(-2).
  const double        odd[] = {std::exp(-2.0), std::exp(-0.5), 1.0, std::exp(-0.5), std::exp(-2.0)};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(w[i], odd[i]) << i;
  EXPECT_EQ(w[5], kSentinel);

  // N = 6: h = 2, t = 2; the sixth sample keeps what the caller put there.
  w = window(WindowTypes::kGaussian, 6);
  const double even[] = {std::exp(-0.5), std::exp(-0.125), 1.0, std::exp(-0.125), std::exp(-0.5)};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(w[i], even[i]) << i;
  EXPECT_EQ(w[5], kSentinel);

  // Below three samples t is 0: the centre is still 1, not exp(-0 / 0).
  w = window(WindowTypes::kGaussian, 1);
  EXPECT_EQ(w[0], 1.0);
  w = window(WindowTypes::kGaussian, 2);
  EXPECT_EQ(w[0], 1.0);
  // With N = 2, h is 0, so only 2h + 1 = 1 sample is written.
  EXPECT_EQ(w[1], kSentinel);
}

TEST(WindowFuncs, EmptyWindowWritesNothing)
{
  for (const auto& entry : WindowFuncs::map())
  {
    double out = kSentinel;
    entry.second(0, &out);
    EXPECT_EQ(out, kSentinel);
  }
}

TEST(Tables, HoldExactlyTheirKeysAndMissingLookupsAddNothing)
{
  ASSERT_EQ(WindowFuncs::map().size(), 5u);
  Index expectedKey = 0;
  // Besides the key set, this requires iteration in ascending key order, starting at 0 without
  // gaps.
  for (const auto& entry : WindowFuncs::map()) EXPECT_EQ(static_cast<Index>(entry.first), expectedKey++);
  ASSERT_EQ(DistanceFuncs::map().size(), 8u);
  expectedKey = 0;
  for (const auto& entry : DistanceFuncs::map()) EXPECT_EQ(static_cast<Index>(entry.first), expectedKey++);

  EXPECT_FALSE(WindowFuncs::find(static_cast<WindowTypes>(5)).has_value());
  EXPECT_FALSE(WindowFuncs::find(static_cast<WindowTypes>(-1)).has_value());
  EXPECT_FALSE(DistanceFuncs::find(Index(8)).has_value());
  EXPECT_FALSE(DistanceFuncs::find(Index(-1)).has_value());
  // Would wrap to key 7 if the metric were narrowed without a check.
  EXPECT_FALSE(DistanceFuncs::find((Index(1) << 32) + 7).has_value());
  // Counting again after the failed lookups catches a find that inserts a default entry, as
  // operator[] on a standard map would.
  EXPECT_EQ(WindowFuncs::map().size(), 5u);
  EXPECT_EQ(DistanceFuncs::map().size(), 8u);
  EXPECT_TRUE(DistanceFuncs::find(Index(7)).has_value());
}

TEST(DistanceFuncs, ValuesOfSmallVectors)
{
  struct Case
  {
    Distance            key;
    std::vector<double> a, b;
    double              expected;
    double              tolerance;
  };
  // A tolerance of 0.0 demands the exact result. kMax and kMin work on the absolute differences,
  // here 2, 4 and 0.5. The Jensen-Shannon value for disjoint inputs is sqrt(ln 2), and {2, 2}
  // against {1, 1} gives 0 because inputs are scaled to sum to 1.
  const Case cases[] = {
    {Distance::kManhattan, {1, 2, 3}, {4, 0, 3}, 5.0, 0.0},
    {Distance::kEuclidean, {0, 0}, {3, 4}, 5.0, 0.0},
    {Distance::kSqEuclidean, {0, 0}, {3, 4}, 25.0, 0.0},
    {Distance::kMax, {1, 5, 2}, {3, 1, 2.5}, 4.0, 0.0},
    {Distance::kMin, {1, 5, 2}, {3, 1, 2.5}, 0.5, 0.0},
    // Only the logarithms' arguments are floored: each term is 1 x (0 - ln eps).
    {Distance::kSymmetricKL, {1, 0}, {0, 1}, 104 * std::log(2.0), 1e-12},
    {Distance::kSymmetricKL, {0.5, 0.5}, {0.5, 0.5}, 0.0, 0.0},
    {Distance::kCosine, {1, 0}, {0, 1}, 1.0, 0.0},
    {Distance::kCosine, {1, 1}, {2, 2}, 0.0, 1e-15},
    {Distance::kJensenShannon, {1, 0}, {0, 1}, 0.83255461115769, 1e-14},
    {Distance::kJensenShannon, {2, 2}, {1, 1}, 0.0, 0.0},
    {Distance::kJensenShannon, {0.1, 3, 0, 7}, {0.1, 3, 0, 7}, 0.0, 0.0},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(static_cast<int>(c.key));
    EXPECT_NEAR(distance(c.key, c.a, c.b), c.expected, c.tolerance);
  }
  // Ties the symmetric KL expectation to a literal: two terms of -ln(2^-52) make 104 ln 2.
  EXPECT_NEAR(104 * std::log(2.0), 72.0873067782343, 1e-12);
}

TEST(DistanceFuncs, EmptyVectorsAndZeroVectorForCosine)
{
  // Cosine is not in this list: a zero vector has norm 0, so its quotient is 0 / 0 and the result
  // is NaN.
  for (Distance key : {Distance::kManhattan, Distance::kEuclidean, Distance::kSqEuclidean, Distance::kMax,
                       Distance::kMin, Distance::kSymmetricKL, Distance::kJensenShannon})
    EXPECT_EQ(distance(key, {}, {}), 0.0) << static_cast<int>(key);
  EXPECT_TRUE(std::isnan(distance(Distance::kCosine, {0, 0}, {1, 2})));
}

TEST(DistanceFuncs, JensenShannonOfNearlyEqualDistributionsIsZeroNotNaN)
{
  // Rounding leaves the sum of this pair at about -8.7e-18.
  const std::vector<double> a = {0x1.b55db80d8086ap-1, 0x1.70b7a99be5a57p-1, 0x1.1d08936eb9781p-3};
  const std::vector<double> b = {0x1.b55db80d8086dp-1, 0x1.70b7a99be5a56p-1, 0x1.1d08936eb977fp-3};
  // The square root of a negative sum would be NaN, so the sum has to be raised to 0 before the
  // root is taken.
  EXPECT_EQ(distance(Distance::kJensenShannon, a, b), 0.0);

  std::mt19937                           rng(11);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  for (int t = 0; t < 2000; ++t)
  {
    std::vector<double> p(1 + rng() % 40), q;
    for (double& x : p) x = uniform(rng);
    // The factor differs from 1 by at most about 5e-16, so q matches p to within a few last-place
    // units and rounding decides the sign of the sum.
    for (double x : p) q.push_back(x * (1 + (uniform(rng) - 0.5) * 1e-15));
    const double d = distance(Distance::kJensenShannon, p, q);
    // A NaN fails d >= 0.0 as well. The upper bound leaves room for the root, which turns a
    // residue of 1e-16 into 1e-8.
    ASSERT_TRUE(d >= 0.0 && d < 1e-6) << d;
  }
}

TEST(DistanceFuncs, EveryEntryIsSymmetricBitForBit)
{
  std::mt19937                           rng(5);
  std::uniform_real_distribution<double> uniform(-1.0, 2.0);
  for (const auto& entry : DistanceFuncs::map())
  {
    for (int t = 0; t < 200; ++t)
    {
      std::vector<double> a(1 + rng() % 33), b(a.size());
      for (double& x : a) x = uniform(rng);
      for (double& x : b) x = uniform(rng);
      // Plants an exact zero in every fourth trial, a value the uniform draws would hardly ever
      // produce.
      if (t % 4 == 0) b[rng() % b.size()] = 0.0;
      const double ab = distance(entry.first, a, b);
      const double ba = distance(entry.first, b, a);
      // Swapping the arguments may not change even the last bit, so each formula must round the
      // same way in both orders.
      ASSERT_EQ(bits(ab), bits(ba)) << static_cast<int>(entry.first) << " " << ab << " " << ba;
    }
  }
}

TEST(DistanceFuncs, DifferentLengthsReadOnlyTheCommonPart)
{
  // Reading past the shorter vector would show up here: the unmatched 3 and 4 must not count, and
  // a common length of 0 gives 0.
  EXPECT_EQ(distance(Distance::kManhattan, {1, 2, 3}, {1, 2}), 0.0);
  EXPECT_EQ(distance(Distance::kMax, {}, {4}), 0.0);
}
