/*
 * Checks how a pass over a parameter set brings its values into range and what it reports. Values
 * are written through get<N>(), a pass corrects them in place, and result N holds the status and
 * text for parameter N. One list ties FFT settings to a maximum size, another has plain bounds, a
 * choice and start / end limits. FFT settings also remember what the last pass left, so the
 * outcome depends on what changed since, and their case table runs one pass before the one it
 * checks. Texts are compared to the letter, including those of several corrections joined without
 * a space.
 */
#include "framework/ParameterSet.hpp"
#include "framework/STFTParams.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

using namespace kesmo::client;
using Status = Result::Status;

namespace {

// FFT settings against a maximum FFT size, as every client list ends.
constexpr auto FFTList =
  defineParameters(FFTParam<1>("fftSettings", "FFT Settings", 1024, -1, -1),
                   LongParam<Fixed<true>>("maxFFTSize", "Maxiumm FFT Size", 16384, Min(4), PowerOfTwo{}));
using FFTSet = ParameterSet<std::decay_t<decltype(FFTList)>>;

// -1 stands for an automatic FFT size, and it is also what a hop of 0 is turned into.
struct Settings
{
  std::int64_t window, hop, fft;
};

// What changed decides which value gives way, so each case needs its before. With the FFT size
// left at 2048, a window of 4096 comes down to it, while a newly written FFT size of 700 goes up
// to cover a window of 1024.
struct FFTCase
{
  const char*  what;
  Settings     before;   // what the previous pass left (the trackers' values)
  Settings     proposal; // what a reader then wrote
  std::int64_t maxFFT;
  Settings     after;
  Status       status;
  std::string  text;
};

} // namespace

TEST(FFTSettingsConstraint, Cases)
{
  const std::string clip = "FFT and / or window clipped to maximum (";
  const FFTCase     cases[] = {
        {"window bounded by an unchanged explicit FFT size",
         {1024, 512, 2048},
         {4096, 512, 2048},
         16384,
         {2048, 512, 2048},
         Status::kWarning,
         "Window size constrained to 2048"},
        {"FFT size raised to the next power of two",
         {1024, -1, 1024},
         {1024, -1, 1500},
         16384,
         {1024, -1, 2048},
         Status::kWarning,
         "FFT size adjusted to 2048"},
        {"FFT size lowered, then raised to cover the window",
         {1024, -1, 1024},
         {1024, -1, 700},
         16384,
         {1024, -1, 1024},
         Status::kWarning,
         "FFT size adjusted to 1024"},
        {"automatic FFT size clipped to the maximum",
         {1024, -1, -1},
         {2048, -1, -1},
         1024,
         {1024, -1, -1},
         Status::kWarning,
         "Window size constrained to 1024" + clip + "1024)"},
        {"explicit FFT size clipped to the maximum",
         {512, -1, 512},
         {512, -1, 4096},
         1024,
         {512, -1, 1024},
         Status::kWarning,
         "FFT size adjusted to 1024" + clip + "1024)"},
        {"hop 0 becomes -1 with an empty text",
         {1024, 512, -1},
         {1024, 0, -1},
         16384,
         {1024, -1, -1},
         Status::kWarning,
         ""},
        {"hop -1 needs no change", {1024, 512, -1}, {1024, -1, -1}, 16384, {1024, -1, -1}, Status::kOk, ""},
        {"window raised to 4",
         {1024, -1, -1},
         {2, -1, -1},
         16384,
         {4, -1, -1},
         Status::kWarning,
         "Window size constrained to 4"},
        {"negative FFT size becomes automatic",
         {1024, -1, 2048},
         {1024, -1, -5},
         16384,
         {1024, -1, -1},
         Status::kWarning,
         "FFT size adjusted to -1"},
        {"tiny FFT size raised to cover the window",
         {1024, -1, -1},
         {1024, -1, 2},
         16384,
         {1024, -1, 1024},
         Status::kWarning,
         "FFT size adjusted to 1024"},
        {"a clip that lands on the proposal is not reported",
         {512, -1, 512},
         {512, -1, 1000},
         1000,
         {512, -1, 1000},
         Status::kOk,
         ""},
        {"an FFT size beyond 32 bits wraps to 0 and is raised",
         {1024, -1, -1},
         {1024, -1, (std::int64_t(1) << 32) + 1},
         16384,
         {1024, -1, 1024},
         Status::kWarning,
         "FFT size adjusted to 1024"},
  };
  for (const FFTCase& c : cases)
  {
    FFTSet set(FFTList);
    set.get<0>().set(c.before.window, c.before.hop, c.before.fft);
    // This pass loads the trackers with before. It runs with the list's default maximum of 16384,
    // and the two checks below make sure that it changed neither size.
    set.constrainParameterValuesImpl();
    ASSERT_EQ(set.get<0>().window(), c.before.window) << c.what;
    ASSERT_EQ(set.get<0>().fft(), c.before.fft) << c.what;

    set.get<0>().set(c.proposal.window, c.proposal.hop, c.proposal.fft);
    // Set only now, so that a small maximum cannot clip before.
    set.get<1>() = c.maxFFT;
    auto             results = set.constrainParameterValuesImpl();
    const FFTParams& fft = set.get<0>();
    EXPECT_EQ(fft.window(), c.after.window) << c.what;
    EXPECT_EQ(fft.hop(), c.after.hop) << c.what;
    EXPECT_EQ(fft.fft(), c.after.fft) << c.what;
    // Status and text are compared separately, because a hop of 0 gives a warning with an empty
    // text.
    EXPECT_EQ(results[0].status(), c.status) << c.what;
    EXPECT_EQ(results[0].message(), c.text) << c.what;
    // The trackers hold what the pass left.
    EXPECT_EQ(fft.windowTracker().previous(), c.after.window) << c.what;
    EXPECT_EQ(fft.fftTracker().previous(), c.after.fft) << c.what;
  }
}

TEST(FFTSettingsConstraint, MaximumIsReadBeforeItsOwnRoundingAndTheNextPassIsQuiet)
{
  FFTSet set(FFTList);
  set.get<0>().set(1024, -1, 1024);
  // 1000 is not a power of two, so the result tells which maximum the FFT settings saw: they sit
  // at index 0 and are cut to 1000 before index 1 is rounded up to 1024.
  set.get<1>() = 1000;
  auto first = set.constrainParameterValuesImpl();
  EXPECT_EQ(set.get<0>().window(), 1000);
  EXPECT_EQ(set.get<0>().fft(), 1000);
  EXPECT_EQ(set.get<1>(), 1024);
  EXPECT_EQ(
    first[0].message(),
    "Window size constrained to 1000FFT size adjusted to 1000FFT and / or window clipped to maximum (1000)");
  EXPECT_EQ(first[1].status(), Status::kWarning);
  EXPECT_EQ(first[1].message(), "maxFFTSize value (1000) adjusted to power of two (1024)");

  // Nothing was written in between. The pass must leave 1000 alone, although it is no power of two
  // and the maximum is now 1024.
  auto second = set.constrainParameterValuesImpl();
  EXPECT_EQ(set.get<0>().window(), 1000);
  EXPECT_EQ(set.get<0>().fft(), 1000);
  EXPECT_TRUE(second[0].ok());
  EXPECT_TRUE(second[1].ok());
}

TEST(PowerOfTwoAndMinimum, MaxFFTSizeValues)
{
  struct Case
  {
    std::int64_t given, stored;
    const char*  text;
  };
  // The minimum is applied before the rounding: 3 and -7 become 4, already a power of two, so only
  // the first text appears. 5 goes up to 8, but values above 2^30 come down to it, as no larger
  // power is allowed.
  const Case cases[] = {
    {3, 4, "maxFFTSize value, 3, below absolute minimum 4"},
    {4, 4, ""},
    {5, 8, "maxFFTSize value (5) adjusted to power of two (8)"},
    {16384, 16384, ""},
    {1 << 30, 1 << 30, ""},
    {(1 << 30) + 1, 1 << 30, "maxFFTSize value (1073741825) adjusted to power of two (1073741824)"},
    {std::int64_t(1) << 31, 1 << 30, "maxFFTSize value (2147483648) adjusted to power of two (1073741824)"},
    {std::numeric_limits<std::int64_t>::max(), 1 << 30,
     "maxFFTSize value (9223372036854775807) adjusted to power of two (1073741824)"},
    {-7, 4, "maxFFTSize value, -7, below absolute minimum 4"},
  };
  for (const Case& c : cases)
  {
    FFTSet set(FFTList);
    set.get<1>() = c.given;
    auto results = set.constrainParameterValuesImpl();
    EXPECT_EQ(set.get<1>(), c.stored) << c.given;
    // Only result 1 is examined, because a maximum below the default window of 1024 changes the
    // FFT settings as well.
    EXPECT_EQ(results[1].message(), c.text) << c.given;
    EXPECT_EQ(results[1].status(), *c.text ? Status::kWarning : Status::kOk) << c.given;
  }
  // Standalone: every input gives a positive power of two no larger than 2^30.
  for (std::int64_t v : {std::int64_t(-5), std::int64_t(0), std::int64_t(1), std::int64_t(3),
                         std::numeric_limits<std::int64_t>::min()})
  {
    const std::int64_t p = impl::roundUpToPowerOfTwo(v);
    EXPECT_GT(p, 0) << v;
    // A power of two shares no bit with the number below it, as 8 & 7 is 0. Zero would pass this
    // too, hence the separate check that p is positive.
    EXPECT_EQ(p & (p - 1), 0) << v;
    EXPECT_LE(p, 1 << 30) << v;
  }
}

namespace {

// A list with float and integer bounds, a choice and the start / end limits.
constexpr auto BoundsList =
  defineParameters(FloatParam("threshold", "Threshold", 0.3, Min(0), Max(1.0)),
                   LongParam("nClusters", "Number of clusters", 10, Min(0), Max(50)),
                   EnumParam("quantize", "Quantize", 0, "No", "Yes"),
                   FloatParam("start", "start point", 0.0, Min(0), Max(1), UpperLimit<4>()),
                   FloatParam("end", "end point", 1.0, Min(0), Max(1), LowerLimit<3>()));
using BoundsSet = ParameterSet<std::decay_t<decltype(BoundsList)>>;

} // namespace

TEST(BoundsAndLimits, ValuesAndTexts)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Five values to write, the same five as expected afterwards, then the texts for threshold,
  // start and end.
  struct Case
  {
    const char*  what;
    double       threshold;
    std::int64_t clusters, quantize;
    double       start, end;
    // expected
    double       threshold2;
    std::int64_t clusters2, quantize2;
    double       start2, end2;
    const char*  thresholdText;
    const char*  startText;
    const char*  endText;
  };
  // The last two rows fix the order of work. Start 1.5 first meets its own bound and becomes 1,
  // then its limit and becomes 0.5, with one text for each step. End's bound also comes before
  // start's limit, so start 0.3 meets 0 and not -0.2, although end stands later in the list.
  const Case cases[] = {
    {"threshold above its maximum", 1.5, 10, 0, 0, 1, 1, 10, 0, 0, 1,
     "threshold value (1.5) above absolute maximum (1)", "", ""},
    {"threshold below its minimum", -0.5, 10, 0, 0, 1, 0, 10, 0, 0, 1,
     "threshold value, -0.5, below absolute minimum 0", "", ""},
    {"integer bounds, choice clamped without text", 0.3, 60, 7, 0, 1, 0.3, 50, 1, 0, 1, "", "", ""},
    {"choice below range", 0.3, -1, -3, 0, 1, 0.3, 0, 0, 0, 1, "", "", ""},
    {"start above end moves down to end", 0.3, 10, 0, 0.8, 0.5, 0.3, 10, 0, 0.5, 0.5, "",
     "start value, 0.8, above parameter end (0.5)", ""},
    {"bound text then limit text", 0.3, 10, 0, 1.5, 0.5, 0.3, 10, 0, 0.5, 0.5, "",
     "start value (1.5) above absolute maximum (1)start value, 1, above parameter end (0.5)", ""},
    {"limit compares with end after end's own bound", 0.3, 10, 0, 0.3, -0.2, 0.3, 10, 0, 0, 0, "",
     "start value, 0.3, above parameter end (0)", "end value, -0.2, below absolute minimum 0"},
  };
  for (const Case& c : cases)
  {
    BoundsSet set(BoundsList);
    set.get<0>() = c.threshold;
    set.get<1>() = c.clusters;
    set.get<2>() = c.quantize;
    set.get<3>() = c.start;
    set.get<4>() = c.end;
    auto r = set.constrainParameterValuesImpl();
    EXPECT_DOUBLE_EQ(set.get<0>(), c.threshold2) << c.what;
    EXPECT_EQ(set.get<1>(), c.clusters2) << c.what;
    EXPECT_EQ(set.get<2>(), c.quantize2) << c.what;
    EXPECT_DOUBLE_EQ(set.get<3>(), c.start2) << c.what;
    EXPECT_DOUBLE_EQ(set.get<4>(), c.end2) << c.what;
    EXPECT_EQ(r[0].message(), c.thresholdText) << c.what;
    EXPECT_EQ(r[3].message(), c.startText) << c.what;
    EXPECT_EQ(r[4].message(), c.endText) << c.what;
    // A clamped choice is not reported: 7 becomes 1 and the result is still ok.
    EXPECT_TRUE(r[2].ok()) << c.what;
    EXPECT_EQ(r[3].status(), *c.startText ? Status::kWarning : Status::kOk) << c.what;
  }

  // A NaN threshold stays NaN and gets both texts, printed as "nan" whatever
  // its sign bit.
  for (double v : {nan, -nan})
  {
    BoundsSet set(BoundsList);
    set.get<0>() = v;
    auto r = set.constrainParameterValuesImpl();
    EXPECT_TRUE(std::isnan(set.get<0>()));
    EXPECT_EQ(r[0].status(), Status::kWarning);
    // Both texts name nan as the bound too, not the 0 and 1 of the list.
    EXPECT_EQ(r[0].message(),
              "threshold value, nan, below absolute minimum nanthreshold value (nan) above absolute maximum (nan)");
  }
}

TEST(BoundsAndLimits, LowerLimitText)
{
  // Only end has a limit in this list. In BoundsList start's own limit moves start down first and
  // leaves end nothing to correct, so this text needs a list without it.
  constexpr auto list =
    defineParameters(FloatParam("start", "start point", 0.0), FloatParam("end", "end point", 1.0, LowerLimit<0>()));
  ParameterSet<std::decay_t<decltype(list)>> set(list);
  set.get<0>() = 0.8;
  set.get<1>() = 0.5;
  auto r = set.constrainParameterValuesImpl();
  EXPECT_DOUBLE_EQ(set.get<1>(), 0.8);
  EXPECT_EQ(r[1].message(), "end value (0.5) below parameter start (0.8)");
}

TEST(ConstraintPasses, RealTimePassMatchesAndAppendsOnlyWhenGivenResults)
{
  BoundsSet quiet(BoundsList);
  quiet.get<0>() = 1.5;
  quiet.get<3>() = 0.9;
  quiet.get<4>() = 0.2;
  // Copied before any pass, so both sets start from the same values.
  BoundsSet withResults(quiet);

  quiet.constrainParameterValuesRTImpl(nullptr);
  EXPECT_DOUBLE_EQ(quiet.get<0>(), 1.0);
  EXPECT_DOUBLE_EQ(quiet.get<3>(), 0.2);

  Result results[BoundsSet::size()];
  // A text already present must stay in front of the new one, and a kOk status must turn into a
  // warning.
  results[0] = Result(Status::kOk, "kept:");
  withResults.constrainParameterValuesRTImpl(results);
  EXPECT_DOUBLE_EQ(withResults.get<0>(), 1.0);
  EXPECT_DOUBLE_EQ(withResults.get<3>(), 0.2);
  EXPECT_EQ(results[0].status(), Status::kWarning);
  EXPECT_EQ(results[0].message(), "kept:threshold value (1.5) above absolute maximum (1)");
  EXPECT_EQ(results[3].message(), "start value, 0.9, above parameter end (0.2)");
  EXPECT_TRUE(results[1].ok());
}

TEST(ConstraintPasses, DefaultsPassUntouched)
{
  BoundsSet set(BoundsList);
  // The defaults have to be valid as they stand, or a fresh set would warn before anything was
  // written to it.
  for (const Result& r : set.constrainParameterValuesImpl()) EXPECT_EQ(r.status(), Status::kOk);
  STFTParamsSet stft(STFTParams);
  for (const Result& r : stft.constrainParameterValuesImpl()) EXPECT_EQ(r.message(), "");
  EXPECT_EQ(stft.get<0>().window(), 1024);
}
