// The memory estimate that decides whether a source is too long to analyse,
// against what an analysis really adds to the resident memory at its peak,
// and the refusal that comes before the work.
#include "framework/MemoryBudget.hpp"
#include "players/suvasta/Suvasta.hpp"
#include "support/ResidentMemory.hpp"
#include "support/TestSounds.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <new>
#include <vector>

namespace kesmo {
namespace algorithm {
namespace {

constexpr double    kRate = 44100.0;
constexpr index     kBands = 40;
const AnalysisSizes kSizes{1024, 256, 1024};

KesmoTensorView<const double, 1> view(const std::vector<double>& v)
{
  return KesmoTensorView<const double, 1>(v.data(), 0, static_cast<index>(v.size()));
}

void analyse(Suvasta& m, const std::vector<double>& sound)
{
  m.init(view(sound), 44100, kSizes.window, kSizes.fft, kSizes.hop, kBands, 7, 0.3);
}

// Two lengths of a varied sound (one expiry per transition in the forget
// memory at the first, its table at the second) and a drone.
TEST(SuvastaMemory, EstimateIsWithinAQuarterOfThePeak)
{
  if (!test::resetPeakResident()) GTEST_SKIP() << "the peak resident size cannot be measured here";
  struct Case
  {
    const char*         name;
    std::vector<double> sound;
  };
  const Case cases[] = {{"varied 12 s", test::variedSound(12.0, kRate, 1)},
                        {"varied 24 s", test::variedSound(24.0, kRate, 2)},
                        {"drone 12 s", test::drone(12.0, kRate)}};
  for (const Case& c : cases)
  {
    test::resetPeakResident();
    const double before = test::residentBytes();
    Suvasta      m;
    analyse(m, c.sound);
    const double peak = test::peakResidentBytes() - before;
    ASSERT_TRUE(m.ready());
    const double estimate = Suvasta::analysisBytes(static_cast<index>(c.sound.size()), kSizes, kBands);
    EXPECT_GT(estimate / peak, 0.75) << c.name << ": estimate " << estimate / 1e6 << " MB, peak " << peak / 1e6
                                     << " MB, " << m.numFrames() << " frames";
    EXPECT_LT(estimate / peak, 1.25) << c.name << ": estimate " << estimate / 1e6 << " MB, peak " << peak / 1e6
                                     << " MB, " << m.numFrames() << " frames";
    EXPECT_EQ(m.memoryBytes(), std::ceil(Suvasta::modelBytes(m.numFrames(), m.numBins())));
  }
}

TEST(SuvastaMemory, TheModelHoldsItsShare)
{
  const auto   sound = test::variedSound(4.0, kRate, 3);
  const double held = client::MemoryBudget::heldBytes();
  {
    Suvasta m;
    analyse(m, sound);
    ASSERT_TRUE(m.ready());
    EXPECT_EQ(client::MemoryBudget::heldBytes() - held, m.memoryBytes());
    Suvasta copy = m; // a copy takes a share of its own
    EXPECT_EQ(client::MemoryBudget::heldBytes() - held, 2 * m.memoryBytes());
  }
  EXPECT_EQ(client::MemoryBudget::heldBytes(), held);
}

TEST(SuvastaMemory, SourceTooLongIsRefusedBeforeTheWork)
{
  if (!test::resetPeakResident()) GTEST_SKIP() << "the peak resident size cannot be measured here";
  const auto                sound = test::variedSound(12.0, kRate, 4);
  const double              estimate = Suvasta::analysisBytes(static_cast<index>(sound.size()), kSizes, kBands);
  client::MemoryReservation others =
    client::MemoryReservation::take(client::MemoryBudget::availableBytes() - 0.9 * estimate);
  ASSERT_TRUE(others);
  test::resetPeakResident();
  const double before = test::residentBytes();
  Suvasta      m;
  EXPECT_THROW(analyse(m, sound), std::bad_alloc);
  EXPECT_LT(test::peakResidentBytes() - before, 0.1 * estimate); // nothing was computed
  EXPECT_FALSE(m.ready());
}

} // namespace
} // namespace algorithm
} // namespace kesmo
