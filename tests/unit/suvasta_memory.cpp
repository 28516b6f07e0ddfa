// The memory estimate that decides whether a source is too long to analyse,
// against what an analysis really adds to the resident memory at its peak,
// and the refusal that comes before the work. Each measured analysis runs
// in a process of its own, so that no memory an earlier one freed serves it.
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
  m.init(view(sound), 44100, kSizes.windowSize, kSizes.fftSize, kSizes.hopSize, kBands, 7);
}

// Two lengths of a varied sound (one expiry per transition in the forget
// memory at the first, its table at the second) and a drone.
TEST(SuvastaMemory, EstimateIsWithinAQuarterOfThePeak)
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
  {
    // In the child: whether it worked, the frames, the bins and the share
    // the model keeps.
    const std::vector<double> got = test::peakInFreshProcess([&] {
      Suvasta m;
      analyse(m, c.sound);
      return std::vector<double>{m.ready() ? 1.0 : 0.0, static_cast<double>(m.numFrames()),
                                 static_cast<double>(m.numBins()), m.memoryBytes()};
    });
    ASSERT_EQ(got.size(), 5u) << c.name;
    ASSERT_EQ(got[1], 1.0) << c.name;
    const double peak = got[0], frames = got[2];
    const double estimate = Suvasta::analysisBytes(static_cast<index>(c.sound.size()), kSizes, kBands);
    EXPECT_GT(estimate / peak, 0.75) << c.name << ": estimate " << estimate / 1e6 << " MB, peak " << peak / 1e6
                                     << " MB, " << frames << " frames";
    EXPECT_LT(estimate / peak, 1.25) << c.name << ": estimate " << estimate / 1e6 << " MB, peak " << peak / 1e6
                                     << " MB, " << frames << " frames";
    EXPECT_EQ(got[4], std::ceil(Suvasta::modelBytes(static_cast<index>(frames), static_cast<index>(got[3]))));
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
  if (!test::kResidentSizeIsMeaningful) GTEST_SKIP() << "the resident size measures nothing here";
  const auto   sound = test::variedSound(12.0, kRate, 4);
  const double estimate = Suvasta::analysisBytes(static_cast<index>(sound.size()), kSizes, kBands);
  // In the child: the peak, whether the budget was taken, whether the
  // analysis was refused and whether the model stayed uninitialised.
  const std::vector<double> got = test::peakInFreshProcess([&] {
    client::MemoryReservation others =
      client::MemoryReservation::take(client::MemoryBudget::availableBytes() - 0.9 * estimate);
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
    return std::vector<double>{others ? 1.0 : 0.0, refused ? 1.0 : 0.0, m.ready() ? 0.0 : 1.0};
  });
  ASSERT_EQ(got, (std::vector<double>{got.at(0), 1.0, 1.0, 1.0}));
  EXPECT_LT(got[0], 0.1 * estimate); // nothing was computed
}

} // namespace
} // namespace algorithm
} // namespace kesmo
