/*
 * Tests the search for local maxima in a signal: which samples qualify, how sorting and the count
 * limit combine, and how a peak is refined between samples. Each test goes through detect and
 * compares pairs of position and height.
 */
#include "algorithms/PeakDetection.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <vector>

using kesmo::algorithm::PeakDetection;
using Peaks = std::vector<PeakDetection::Peak>;

namespace {

// Takes the signal by value: the Eigen map only refers to the vector's memory, which therefore has
// to live until process returns.
Peaks detect(std::vector<double> signal, kesmo::index numPeaks, double minHeight, bool interpolate, bool sort)
{
  Eigen::Map<const Eigen::ArrayXd> input(signal.data(), static_cast<Eigen::Index>(signal.size()));
  return PeakDetection().process(input, numPeaks, minHeight, interpolate, sort);
}

} // namespace

TEST(PeakDetection, OnlyStrictMaximaStrictlyAboveTheHeight)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case
  {
    const char*         what;
    std::vector<double> signal;
    double              minHeight;
    Peaks               expected;
  };
  // Comparisons with NaN are false, so neither a NaN nor a neighbour of one can be a peak. A
  // plateau has no sample above both neighbours.
  const std::vector<Case> cases = {{"plateau", {0, 1, 1, 0}, 0.0, {}},
                                   {"equal to height", {0, 0.1, 0}, 0.1, {}},
                                   {"just above height", {0, 0.2, 0}, 0.1, {{1, 0.2}}},
                                   {"ends are never peaks", {5, 0, 5}, 0.0, {}},
                                   {"NaN neighbour", {nan, 1, 0, 2, nan}, -1.0, {}},
                                   {"NaN centre", {0, nan, 0}, -1.0, {}},
                                   {"two samples", {0, 1}, -1.0, {}},
                                   {"empty", {}, -1.0, {}},
                                   {"negative peak", {-3, -1, -2}, -1.5, {{1, -1}}},
                                   {"ascending order", {0, 3, 0, 1, 0, 2, 0}, 0.0, {{1, 3}, {3, 1}, {5, 2}}}};
  for (const auto& c : cases) EXPECT_EQ(detect(c.signal, 0, c.minHeight, false, false), c.expected) << c.what;
}

TEST(PeakDetection, SortAndCount)
{
  std::vector<double> signal(15, 0.0);
  signal[3] = 0.2;
  signal[7] = 0.9;
  signal[12] = 0.5;
  EXPECT_EQ(detect(signal, 0, 0.0, false, true), (Peaks{{7, 0.9}, {12, 0.5}, {3, 0.2}}));
  // When sorting, the limit keeps the highest peaks.
  EXPECT_EQ(detect(signal, 2, 0.0, false, true), (Peaks{{7, 0.9}, {12, 0.5}}));
  // Without sorting it keeps the first ones by position, so 0.2 stays and the higher 0.5 is
  // dropped. A limit of 0 or less returns all.
  EXPECT_EQ(detect(signal, 2, 0.0, false, false), (Peaks{{3, 0.2}, {7, 0.9}}));
  EXPECT_EQ(detect(signal, -1, 0.0, false, false), (Peaks{{3, 0.2}, {7, 0.9}, {12, 0.5}}));
  EXPECT_EQ(detect({0, 1, 0}, 3, 0.0, false, true), (Peaks{{1, 1}}));
}

TEST(PeakDetection, ParabolicInterpolation)
{
  // Equal neighbours keep position and value.
  const Peaks flat = detect({0, 1, 3, 1, 0}, 0, 0.0, true, false);
  ASSERT_EQ(flat.size(), 1u);
  EXPECT_EQ(flat[0].first, 2.0);
  EXPECT_EQ(flat[0].second, 3.0);
  // l = 1, c = 3, r = 2: p = 1/6, value 3 + 1/24.
  const Peaks shifted = detect({0, 1, 3, 2, 0}, 0, 0.0, true, false);
  ASSERT_EQ(shifted.size(), 1u);
  // The offset is 0.5 * (1 - 2) / (1 - 6 + 2) = 1/6, towards the higher neighbour.
  EXPECT_DOUBLE_EQ(shifted[0].first, 2.0 + 1.0 / 6.0);
  EXPECT_DOUBLE_EQ(shifted[0].second, 3.0 + 1.0 / 24.0);
}
