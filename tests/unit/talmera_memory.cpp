// The memory estimates that decide whether a source is too long to analyse,
// against what an analysis really adds to the resident memory at its peak,
// and the refusal that comes before the work. Each measured analysis runs
// in a process of its own, so that no memory an earlier one freed serves it.
#include "framework/MemoryBudget.hpp"
#include "players/talmera/Talmera.hpp"
#include "support/MemoryChecks.hpp"
#include "support/ResidentMemory.hpp"
#include "support/TestSounds.hpp"

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kesmo {
namespace algorithm {
namespace {

constexpr double    kRate = 44100.0;
constexpr index     kBands = 40;
const AnalysisSizes kSizes{1024, 256, 1024};

client::Result analyse(Talmera& m, const std::vector<double>& sound, index clusters)
{
  std::srand(1); // the k-means starts
  return m.init(test::soundView(sound), 44100, kSizes.windowSize, kSizes.fftSize, kSizes.hopSize, kBands, 7,
                clusters);
}

// With and without clustering.
TEST(TalmeraMemory, EstimatesAreWithinAQuarterOfThePeak)
{
  if (!test::kResidentSizeIsMeaningful) GTEST_SKIP() << "the resident size measures nothing here";
  for (const test::NamedSound& c : test::estimateSounds(kRate))
    for (index clusters : {1, 10})
    {
      const index samples = static_cast<index>(c.samples.size());
      // In the child: whether it worked, the frames, both estimates and the
      // share the model keeps.
      const std::vector<double> got = test::peakInFreshProcess([&] {
        Talmera    m;
        const bool ok = analyse(m, c.samples, clusters).ok();
        return std::vector<double>{ok ? 1.0 : 0.0,
                                   static_cast<double>(m.numFrames()),
                                   Talmera::analysisBytes(samples, kSizes, kBands, clusters),
                                   Talmera::analysisBytes(samples, kSizes, kBands, clusters, m.distances()),
                                   m.memoryBytes(),
                                   static_cast<double>(m.numBins())};
      });
      ASSERT_EQ(got.size(), 7u) << c.name;
      ASSERT_EQ(got[1], 1.0) << c.name;
      const double peak = got[0], frames = got[2], early = got[3], full = got[4];
      EXPECT_GE(full, early);
      if (clusters == 1)
      {
        EXPECT_EQ(full, early) << c.name; // nothing depends on the pairs joined
      }
      EXPECT_TRUE(test::withinAQuarterOf(full, peak))
        << c.name << ", " << clusters << " clusters, " << frames << " frames";
      EXPECT_EQ(got[5], std::ceil(Talmera::modelBytes(static_cast<index>(frames), static_cast<index>(got[6]))));
    }
}

TEST(TalmeraMemory, TheAnalysisHoldsItsShareAndTheModelItsOwn)
{
  const auto sound = test::variedSound(4.0, kRate, 3);
  test::expectModelHoldsItsShare<Talmera>([&](Talmera& m) { ASSERT_TRUE(analyse(m, sound, 10).ok()); });
}

// The refusal comes before the work: when the estimate before the work does
// not fit, nothing is computed. (The second check, once the distances tell
// the clustering's share, can refuse only where the clustering takes more
// than the model, from about 8,000 frames on: the benchmark shows it.)
TEST(TalmeraMemory, SourceTooLongIsRefusedBeforeTheWork)
{
  if (!test::kResidentSizeIsMeaningful) GTEST_SKIP() << "the resident size measures nothing here";
  const auto sound = test::drone(12.0, kRate);
  test::expectRefusedBeforeTheWork(
    Talmera::analysisBytes(static_cast<index>(sound.size()), kSizes, kBands, 10), [&] {
      Talmera    m;
      const auto result = analyse(m, sound, 10);
      return std::make_pair(result.message() == "Source too long to analyse", !m.ready());
    });
}

} // namespace
} // namespace algorithm
} // namespace kesmo
