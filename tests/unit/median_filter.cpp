/*
 * Checks a running median over a fixed window by feeding samples one at a time and comparing the
 * medians, and often the two queues behind them, with values worked out by hand. init() has to
 * come first: it fills the window with zeros, which count as samples until real ones replace them.
 * From then on processSample() drops the oldest value, sorts in the new one and returns the entry
 * at the middle index.
 */
#include "algorithms/MedianFilter.hpp"

#include <cmath>
#include <deque>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

using kesmo::algorithm::MedianFilter;

namespace {

// The filter keeps its window between calls, so a second run() goes on from where the first one
// stopped.
std::vector<double> run(MedianFilter& filter, const std::vector<double>& inputs)
{
  std::vector<double> medians;
  for (double x : inputs) medians.push_back(filter.processSample(x));
  return medians;
}

// Element-wise equality in which NaN equals NaN.
bool sameValues(const std::deque<double>& a, const std::vector<double>& b)
{
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
  return true;
}

} // namespace

TEST(MedianFilter, InitialZerosTakePartUntilPushedOut)
{
  MedianFilter filter;
  filter.init(5);
  EXPECT_EQ(filter.middle(), 2);
  EXPECT_EQ(run(filter, {1, 2, 3, 4, 5}), (std::vector<double>{0, 0, 1, 2, 3}));
  // The window was {1, 2, 3, 4, 5}. Pushing -10 drops 1 and leaves 3 in the middle, then 10 drops
  // 2 and leaves 4.
  EXPECT_EQ(run(filter, {-10, 10}), (std::vector<double>{3, 4}));
  EXPECT_TRUE(sameValues(filter.sorted(), {-10, 3, 4, 5, 10}));
  EXPECT_TRUE(sameValues(filter.history(), {3, 4, 5, -10, 10}));

  // A second init restarts from zeros.
  filter.init(5);
  EXPECT_EQ(run(filter, {7}), (std::vector<double>{0}));
}

TEST(MedianFilter, RepeatedValuesRemoveExactlyOneCopy)
{
  MedianFilter filter;
  filter.init(5);
  EXPECT_EQ(run(filter, {2, 2, 2, 2, 2}), (std::vector<double>{0, 0, 2, 2, 2}));
  EXPECT_EQ(run(filter, {3, 1}), (std::vector<double>{2, 2}));
  EXPECT_TRUE(sameValues(filter.sorted(), {1, 2, 2, 2, 3}));
}

TEST(MedianFilter, NaNStaysInTheSortedQueueForever)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  MedianFilter filter;
  filter.init(5);

  struct Step
  {
    double              input;
    double              median;
    std::vector<double> sorted;
  };
  const std::vector<Step> steps = {{nan, 0, {nan, 0, 0, 0, 0}},       // NaN goes to the front
                                   {1, 0, {nan, 0, 0, 0, 1}},         // at least the back: appended
                                   {-1, 0, {-1, nan, 0, 0, 1}},       // stops at the NaN
                                   {0.5, nan, {-1, 0.5, nan, 0, 1}},  // also stops at the NaN
                                   {2, nan, {-1, 0.5, nan, 1, 2}},    // the last initial zero leaves
                                   {3, nan, {-1, 0.5, nan, 1, 2, 3}}, // the NaN leaves history, not sorted
                                   {4, nan, {-1, 0.5, nan, 2, 3, 4}}, // one longer from now on
                                   {-2, nan, {-2, 0.5, nan, 2, 3, 4}}, {10, 2, {-2, nan, 2, 3, 4, 10}}};
  // One filter goes through the steps in order, so a step's values hold only after those before
  // it. From the sixth step the sorted queue has six entries, but the median is still index 2,
  // which is why {-2, NaN, 2, 3, 4, 10} gives 2.
  for (std::size_t i = 0; i < steps.size(); ++i)
  {
    const double median = filter.processSample(steps[i].input);
    EXPECT_TRUE(median == steps[i].median || (std::isnan(median) && std::isnan(steps[i].median)))
      << "step " << i << " median " << median;
    EXPECT_TRUE(sameValues(filter.sorted(), steps[i].sorted)) << "step " << i;
    EXPECT_EQ(filter.history().size(), 5u);
  }
}

TEST(MedianFilter, WindowOfOneIsTheInput)
{
  MedianFilter filter;
  filter.init(1);
  EXPECT_EQ(run(filter, {4, -3, 8}), (std::vector<double>{4, -3, 8}));
  // A window of 0 is raised to 1.
  filter.init(0);
  EXPECT_EQ(filter.windowSize(), 1);
  EXPECT_EQ(run(filter, {6, 5}), (std::vector<double>{6, 5}));
}
