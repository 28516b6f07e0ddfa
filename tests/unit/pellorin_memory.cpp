// The looping player's memory estimates against the heap peak of real
// analyses: each estimate that decides a refusal must lie within 25 % of
// what the analysis then holds at its peak, and a refused analysis must
// stop before the work it refuses. Every heap block of this executable
// (operator new, Eigen, FFTW) goes through the counting allocator (see
// CountingAllocator.hpp).

#include "bench/BenchSupport.hpp"
#include "support/CountingAllocator.hpp"
#include "support/PellorinSettings.hpp"
#include "framework/MemoryBudget.hpp"
#include "algorithms/DistanceFuncs.hpp"
#include "players/pellorin/Pellorin.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <vector>

namespace kesmo {
namespace algorithm {
namespace {

using namespace test::pellorin;

using test::HeapPeak;

struct Measured
{
  client::Result result;
  double         peak = 0;
  index          frames = 0;
  index          candidates = 0;
};

struct Settings
{
  index window = kWindow;
  index hop = kHop;
  index bands = kBands;
};

Measured analyse(const std::vector<double>& sound, double threshold, bool quantize, const Settings& settings = {})
{
  Pellorin model;
  double   info[4];
  Measured out;
  {
    const HeapPeak peak;
    out.result = model.init(KesmoTensorView<const double, 1>(sound.data(), 0, index(sound.size())), kRate,
                            settings.window, settings.window, settings.hop, settings.bands, kJensenShannon,
                            threshold, quantize, KesmoTensorView<double, 1>(info, 0, 4));
    out.peak = peak.bytes();
  }
  out.frames = model.numFrames();
  out.candidates = model.numCandidates();
  return out;
}

std::vector<double> speech(double seconds)
{
  static const bench::WavChannel recording = bench::readWavChannel0(bench::kSpeech);
  return bench::repeated(recording, seconds);
}

// A steady tone: its frames are nearly all alike, so nearly every pair of
// them is a candidate.
std::vector<double> drone(index frames, index hop = kHop)
{
  std::vector<double> out(static_cast<std::size_t>((frames - 1) * hop));
  for (std::size_t t = 0; t < out.size(); ++t)
    out[t] = 0.3 * std::sin(0.0157 * double(t)) + 0.2 * std::sin(0.0236 * double(t));
  return out;
}

class PellorinMemory : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (!test::kHeapIsCounted) GTEST_SKIP() << "the sanitizer's allocator keeps its own accounts";
    // The process's one-off set-ups (transform plans) come before the
    // first measured analysis.
    analyse(speech(0.5), 0.3, false);
  }
};

TEST_F(PellorinMemory, EachEstimateThatDecidesARefusalIsWithinAQuarterOfThePeak)
{
  struct Case
  {
    const char*         name;
    std::vector<double> sound;
  };
  const Case cases[] = {{"speech, 4 s", speech(4.3)}, {"speech, 15 s", speech(15)}, {"drone, 9 s", drone(800)}};
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    const index samples = index(c.sound.size());
    // Before the distances: the analysis without candidates.
    const Measured bare = analyse(c.sound, 0.0, false);
    ASSERT_TRUE(bare.result.ok());
    ASSERT_EQ(bare.candidates, 0);
    const double before = Pellorin::analysisBytes(samples, kWindow, kHop, kFFT, kBands);
    EXPECT_NEAR(before / bare.peak, 1.0, 0.25) << before << " estimated, " << bare.peak << " at the peak";

    // Once the candidates are counted: the whole analysis.
    const Measured full = analyse(c.sound, 0.3, false);
    ASSERT_TRUE(full.result.ok());
    const double counted = std::max(before, Pellorin::fitBytes(full.frames, kBins, full.candidates));
    EXPECT_NEAR(counted / full.peak, 1.0, 0.25)
      << counted << " estimated, " << full.peak << " at the peak, " << full.candidates << " candidates";
  }
  // The drone's candidates are nearly every pair.
  const Measured alike = analyse(drone(800), 0.3, false);
  EXPECT_GT(alike.candidates, 800 * 799 / 2 * 9 / 10);
}

TEST_F(PellorinMemory, ARefusedAnalysisStopsBeforeTheWorkItRefuses)
{
  // Short frames and few bands, so that the candidates' records weigh as
  // much as the rest of the analysis beside the distances.
  const Settings            small{256, 128, 8};
  const index               frames = 2000;
  const std::vector<double> sound = drone(frames, small.hop);
  const index               bins = small.window / 2 + 1;
  const double              before =
    Pellorin::analysisBytes(index(sound.size()), small.window, small.hop, small.window, small.bands);
  const index  pairs = frames * (frames - 1) / 2;
  const double all = Pellorin::fitBytes(frames, bins, pairs);
  ASSERT_GT(all - LoopCandidates::bytes(pairs, frames) / 2, 1.05 * before);

  // Room for less than the distances: nothing is allocated.
  {
    client::MemoryReservation rest =
      client::MemoryReservation::take(client::MemoryBudget::availableBytes() - 0.5 * before);
    ASSERT_TRUE(rest);
    const Measured refused = analyse(sound, 1.0, false, small);
    EXPECT_EQ(refused.result.message(), "Source too long to analyse");
    EXPECT_LT(refused.peak, 4096);
  }
  // Room for the distances but not for every pair as a candidate: refused
  // once they are counted, before any is built.
  {
    client::MemoryReservation rest =
      client::MemoryReservation::take(client::MemoryBudget::availableBytes() - 0.5 * (before + all));
    ASSERT_TRUE(rest);
    const Measured refused = analyse(sound, 1.0, false, small);
    EXPECT_EQ(refused.result.message(), "Source too long to analyse");
    EXPECT_LT(refused.peak, 1.05 * before);
  }
  // With the whole budget it is analysed, and the candidates show at the peak.
  const Measured done = analyse(sound, 1.0, false, small);
  ASSERT_TRUE(done.result.ok());
  EXPECT_EQ(done.candidates, pairs);
  EXPECT_GT(done.peak, all - LoopCandidates::bytes(pairs, frames) / 2);
  EXPECT_NEAR(all / done.peak, 1.0, 0.25);
}

} // namespace
} // namespace algorithm
} // namespace kesmo
