// The memory estimates that decide whether a source is too long to analyse,
// against what an analysis really adds to the resident memory at its peak,
// and the refusal that comes before the work.
#include "framework/MemoryBudget.hpp"
#include "players/talmera/Talmera.hpp"
#include "support/ResidentMemory.hpp"
#include "support/TestSounds.hpp"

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

KesmoTensorView<const double, 1> view(const std::vector<double>& v)
{
  return KesmoTensorView<const double, 1>(v.data(), 0, static_cast<index>(v.size()));
}

client::Result analyse(Talmera& m, const std::vector<double>& sound, index clusters)
{
  std::srand(1); // the k-means starts
  return m.init(view(sound), 44100, kSizes.window, kSizes.fft, kSizes.hop, kBands, 7, 0.3, clusters);
}

// Two lengths of a varied sound (one expiry per transition in the forget
// memory at the first, its table at the second) and a drone, whose frames
// are nearly all joined, with and without clustering.
TEST(TalmeraMemory, EstimatesAreWithinAQuarterOfThePeak)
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
    for (index clusters : {1, 10})
    {
      const index samples = static_cast<index>(c.sound.size());
      test::resetPeakResident();
      const double before = test::residentBytes();
      double       peak = 0;
      {
        Talmera    m;
        const auto result = analyse(m, c.sound, clusters);
        peak = test::peakResidentBytes() - before;
        ASSERT_TRUE(result.ok()) << result.message();
        const index  n = m.numFrames();
        const double early = Talmera::analysisBytes(samples, kSizes, kBands, clusters);
        const double full = Talmera::analysisBytes(samples, kSizes, kBands, clusters, m.distances());
        EXPECT_GE(full, early);
        if (clusters == 1)
        {
          EXPECT_EQ(full, early) << c.name; // nothing depends on the joined pairs
        }
        EXPECT_GT(full / peak, 0.75) << c.name << ", " << clusters << " clusters: estimate " << full / 1e6
                                     << " MB, peak " << peak / 1e6 << " MB, " << n << " frames";
        EXPECT_LT(full / peak, 1.25) << c.name << ", " << clusters << " clusters: estimate " << full / 1e6
                                     << " MB, peak " << peak / 1e6 << " MB, " << n << " frames";
        EXPECT_EQ(m.memoryBytes(), std::ceil(Talmera::modelBytes(n, m.numBins())));
      }
    }
}

TEST(TalmeraMemory, TheAnalysisHoldsItsShareAndTheModelItsOwn)
{
  const auto   sound = test::variedSound(4.0, kRate, 3);
  const double held = client::MemoryBudget::heldBytes();
  {
    Talmera m;
    ASSERT_TRUE(analyse(m, sound, 10).ok());
    EXPECT_EQ(client::MemoryBudget::heldBytes() - held, m.memoryBytes());
    Talmera copy = m; // a copy takes a share of its own
    EXPECT_EQ(client::MemoryBudget::heldBytes() - held, 2 * m.memoryBytes());
  }
  EXPECT_EQ(client::MemoryBudget::heldBytes(), held);
}

// The refusal comes before the work whose share does not fit: before any
// when the estimate without the clustering does not fit, before the
// clustering when only its share does not.
TEST(TalmeraMemory, SourceTooLongIsRefusedBeforeTheWork)
{
  if (!test::resetPeakResident()) GTEST_SKIP() << "the peak resident size cannot be measured here";
  const auto  sound = test::drone(12.0, kRate);
  const index samples = static_cast<index>(sound.size());
  double      full = 0;
  {
    Talmera analysed;
    ASSERT_TRUE(analyse(analysed, sound, 10).ok());
    full = Talmera::analysisBytes(samples, kSizes, kBands, 10, analysed.distances());
  }
  const double early = Talmera::analysisBytes(samples, kSizes, kBands, 10);
  ASSERT_GT(full, 2.0 * early); // nearly every pair of a drone is joined

  const auto refusedWith = [&](double available, double& peak) {
    client::MemoryReservation others =
      client::MemoryReservation::take(client::MemoryBudget::availableBytes() - available);
    EXPECT_TRUE(others);
    test::resetPeakResident();
    const double before = test::residentBytes();
    Talmera      m;
    const auto   result = analyse(m, sound, 10);
    peak = test::peakResidentBytes() - before;
    EXPECT_FALSE(m.ready());
    return result.message();
  };
  double peak = 0;
  EXPECT_EQ(refusedWith(0.9 * early, peak), "Source too long to analyse");
  EXPECT_LT(peak, 0.1 * early); // nothing was computed
  EXPECT_EQ(refusedWith(0.5 * (early + full), peak), "Source too long to analyse");
  EXPECT_LT(peak, 1.25 * early); // the distances were, the clustering was not
}

} // namespace
} // namespace algorithm
} // namespace kesmo
