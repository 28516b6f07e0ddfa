#pragma once

// How the tests judge what an analysis takes of the memory: an estimate
// against the peak it estimates, the share a model holds of the budget, and
// the refusal of an analysis the budget cannot hold.

#include "framework/MemoryBudget.hpp"
#include "support/ResidentMemory.hpp"

#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace kesmo {
namespace test {

/// Whether an estimate lies within a quarter of the peak it estimates:
/// 0.75 < estimate / peak < 1.25. A failure gives both, in MB.
inline ::testing::AssertionResult withinAQuarterOf(double estimate, double peak)
{
  const double ratio = estimate / peak;
  if (ratio > 0.75 && ratio < 1.25) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "estimate " << estimate / 1e6 << " MB, peak " << peak / 1e6
                                       << " MB (ratio " << ratio << ")";
}

/// analyse(model) analyses into a Model, which must then be ready and hold
/// exactly its share of the budget; a copy takes a share of its own, and
/// both give theirs back when they go.
template <typename Model, typename Analyse>
void expectModelHoldsItsShare(const Analyse& analyse)
{
  const double held = client::MemoryBudget::heldBytes();
  {
    Model m;
    analyse(m);
    ASSERT_TRUE(m.ready());
    EXPECT_EQ(client::MemoryBudget::heldBytes() - held, m.memoryBytes());
    Model copy = m; // a copy takes a share of its own
    EXPECT_EQ(client::MemoryBudget::heldBytes() - held, 2 * m.memoryBytes());
  }
  EXPECT_EQ(client::MemoryBudget::heldBytes(), held);
}

/// An analysis whose estimate does not fit is refused before any work: in a
/// fresh process, with all of the budget taken but 0.9 x `estimate`,
/// attempt() runs the analysis and returns whether it was refused and
/// whether its model stayed uninitialised. Both must hold, and the
/// analysis must have added less than a tenth of the estimate to the
/// resident memory.
template <typename Attempt>
void expectRefusedBeforeTheWork(double estimate, const Attempt& attempt)
{
  // In the child: whether the budget was taken, whether the analysis was
  // refused and whether the model stayed uninitialised, after the peak.
  const std::vector<double> got = peakInFreshProcess([&] {
    client::MemoryReservation others =
      client::MemoryReservation::take(client::MemoryBudget::availableBytes() - 0.9 * estimate);
    const std::pair<bool, bool> outcome = attempt();
    return std::vector<double>{others ? 1.0 : 0.0, outcome.first ? 1.0 : 0.0, outcome.second ? 1.0 : 0.0};
  });
  ASSERT_EQ(got, (std::vector<double>{got.at(0), 1.0, 1.0, 1.0}));
  EXPECT_LT(got[0], 0.1 * estimate); // nothing was computed
}

} // namespace test
} // namespace kesmo
