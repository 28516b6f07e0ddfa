// The memory estimates that decide whether a source is too long to analyse,
// against what an analysis really adds to the resident memory at its peak,
// and the refusal that comes before the work. Each measured analysis runs
// in a process of its own, so that no memory an earlier one freed serves it.
#include "framework/MemoryBudget.hpp"
#include "players/talmera/Talmera.hpp"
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

KesmoTensorView<const double, 1> view(const std::vector<double>& v)
{
  return KesmoTensorView<const double, 1>(v.data(), 0, static_cast<index>(v.size()));
}

client::Result analyse(Talmera& m, const std::vector<double>& sound, index clusters)
{
  std::srand(1); // the k-means starts
  return m.init(view(sound), 44100, kSizes.windowSize, kSizes.fftSize, kSizes.hopSize, kBands, 7, clusters);
}

// Two lengths of a varied sound (one expiry per transition in the forget
// memory at the first, its table at the second) and a drone, whose frames
// are nearly all joined, with and without clustering.
TEST(TalmeraMemory, EstimatesAreWithinAQuarterOfThePeak)
{
  if (!test::kResidentSizeIsMeaningful) GTEST_SKIP() << "the resident size measures nothing here";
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
      // In the child: whether it worked, the frames, both estimates and the
      // share the model keeps.
      const std::vector<double> got = test::peakInFreshProcess([&] {
        Talmera    m;
        const bool ok = analyse(m, c.sound, clusters).ok();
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
      EXPECT_GT(full / peak, 0.75) << c.name << ", " << clusters << " clusters: estimate " << full / 1e6
                                   << " MB, peak " << peak / 1e6 << " MB, " << frames << " frames";
      EXPECT_LT(full / peak, 1.25) << c.name << ", " << clusters << " clusters: estimate " << full / 1e6
                                   << " MB, peak " << peak / 1e6 << " MB, " << frames << " frames";
      EXPECT_EQ(got[5], std::ceil(Talmera::modelBytes(static_cast<index>(frames), static_cast<index>(got[6]))));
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

// The refusal comes before the work: when the estimate before the work does
// not fit, nothing is computed. (The second check, once the distances tell
// the clustering's share, can refuse only where the clustering takes more
// than the model, from about 8,000 frames on: the benchmark shows it.)
TEST(TalmeraMemory, SourceTooLongIsRefusedBeforeTheWork)
{
  if (!test::kResidentSizeIsMeaningful) GTEST_SKIP() << "the resident size measures nothing here";
  const auto   sound = test::drone(12.0, kRate);
  const double early = Talmera::analysisBytes(static_cast<index>(sound.size()), kSizes, kBands, 10);
  // In the child: the peak, whether the budget was taken, whether the
  // analysis was refused with the text and whether the model stayed
  // uninitialised.
  const std::vector<double> got = test::peakInFreshProcess([&] {
    client::MemoryReservation others =
      client::MemoryReservation::take(client::MemoryBudget::availableBytes() - 0.9 * early);
    Talmera    m;
    const auto result = analyse(m, sound, 10);
    return std::vector<double>{others ? 1.0 : 0.0, result.message() == "Source too long to analyse" ? 1.0 : 0.0,
                               m.ready() ? 0.0 : 1.0};
  });
  ASSERT_EQ(got, (std::vector<double>{got.at(0), 1.0, 1.0, 1.0}));
  EXPECT_LT(got[0], 0.1 * early); // nothing was computed
}

} // namespace
} // namespace algorithm
} // namespace kesmo
