// The looping player's threaded analysis stages under the thread
// sanitizer: the lag profile, the two candidate passes and the layout of
// the candidate tree share their work among helper threads.

#include "algorithms/HelperThreads.hpp"
#include "algorithms/PeakDetection.hpp"
#include "players/pellorin/Pellorin.hpp"
#include "support/PellorinFactory.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>

namespace kesmo {
namespace algorithm {
namespace {

TEST(PellorinRace, ThreadedStagesGiveTheSerialResult)
{
  // Enough frames for many tasks of rows and lags, and enough candidates
  // for the tree's top levels to be laid out on helpers.
  const index                            n = 1200;
  std::mt19937                           engine(5);
  std::uniform_real_distribution<double> value(0, 0.8);
  Eigen::MatrixXd                        d = Eigen::MatrixXd::Zero(n, n);
  for (index i = 0; i < n; ++i)
    for (index j = i + 1; j < n; ++j) d(i, j) = d(j, i) = value(engine);

  test::PellorinFactory::FramePairs expected;
  for (index i = 0; i < n; ++i)
    for (index j = i + 1; j < n; ++j)
      if (d(i, j) < 0.5) expected.emplace_back(i, j);
  HelperThreads  helpers(4);
  const Pellorin model = test::PellorinFactory::fitted(d, 0.5, false, 0, {}, &helpers);
  EXPECT_EQ(test::PellorinFactory::loops(model), expected);

  // The lag profile summed on one thread, each lag in the order of i, with
  // a period every 40 frames laid over the noise.
  for (index i = 0; i < n; ++i)
    for (index j = i + 40; j < n; j += 40) d(i, j) = d(j, i) = 0.05 * value(engine);
  Eigen::ArrayXd profile = Eigen::ArrayXd::Zero(n);
  for (index j = 0; j < n; ++j)
    for (index i = 0; i <= j; ++i) profile(j - i) += 1.0 - d(i, j);
  for (index k = 0; k < n; ++k) profile(k) /= double(n - k);
  const auto peaks = PeakDetection().process(profile.segment(1, n / 2), 3, 0.0, false, true);
  ASSERT_FALSE(peaks.empty());
  double step = peaks.front().first;
  for (const auto& peak : peaks) step = std::min(step, peak.first);
  EXPECT_EQ(Pellorin::findQuantizeStep(d, &helpers), index(step));
  EXPECT_EQ(index(step), 39);
}

} // namespace
} // namespace algorithm
} // namespace kesmo
