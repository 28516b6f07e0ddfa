// The memory estimate that decides whether a source is too long to analyse,
// against what an analysis really adds to the resident memory at its peak,
// and the refusal that comes before the work. Each measured analysis runs
// in a process of its own, so that no memory an earlier one freed serves it.
#include "framework/MemoryBudget.hpp"
#include "players/suvasta/Suvasta.hpp"
#include "support/MemoryChecks.hpp"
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

void analyse(Suvasta& m, const std::vector<double>& sound)
{
  m.init(test::soundView(sound), 44100, kSizes.windowSize, kSizes.fftSize, kSizes.hopSize, kBands, 7);
}

TEST(SuvastaMemory, EstimateIsWithinAQuarterOfThePeak)
{
  if (!test::kResidentSizeIsMeaningful) GTEST_SKIP() << "the resident size measures nothing here";
  for (const test::NamedSound& c : test::estimateSounds(kRate))
  {
    // In the child: whether it worked, the frames, the bins and the share
    // the model keeps.
    const std::vector<double> got = test::peakInFreshProcess([&] {
      Suvasta m;
      analyse(m, c.samples);
      return std::vector<double>{m.ready() ? 1.0 : 0.0, static_cast<double>(m.numFrames()),
                                 static_cast<double>(m.numBins()), m.memoryBytes()};
    });
    ASSERT_EQ(got.size(), 5u) << c.name;
    ASSERT_EQ(got[1], 1.0) << c.name;
    const double peak = got[0], frames = got[2];
    const double estimate = Suvasta::analysisBytes(static_cast<index>(c.samples.size()), kSizes, kBands);
    EXPECT_TRUE(test::withinAQuarterOf(estimate, peak)) << c.name << ", " << frames << " frames";
    EXPECT_EQ(got[4], std::ceil(Suvasta::modelBytes(static_cast<index>(frames), static_cast<index>(got[3]))));
  }
}

TEST(SuvastaMemory, TheModelHoldsItsShare)
{
  const auto sound = test::variedSound(4.0, kRate, 3);
  test::expectModelHoldsItsShare<Suvasta>([&](Suvasta& m) { analyse(m, sound); });
}

TEST(SuvastaMemory, SourceTooLongIsRefusedBeforeTheWork)
{
  if (!test::kResidentSizeIsMeaningful) GTEST_SKIP() << "the resident size measures nothing here";
  const auto sound = test::variedSound(12.0, kRate, 4);
  test::expectRefusedBeforeTheWork(Suvasta::analysisBytes(static_cast<index>(sound.size()), kSizes, kBands), [&] {
    Suvasta m;
    bool    refused = false;
    try
    {
      analyse(m, sound);
    }
    catch (const std::bad_alloc&)
    {
      refused = true;
    }
    return std::make_pair(refused, !m.ready());
  });
}

} // namespace
} // namespace algorithm
} // namespace kesmo
