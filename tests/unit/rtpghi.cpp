#include "algorithms/RTPGHI.hpp"
#include "core/KesmoTensor.hpp"

#include "support/AllocationCounter.hpp"

#include <cmath>
#include <complex>
#include <cstdlib>
#include <gtest/gtest.h>
#include <vector>

using kesmo::KesmoTensor;
using kesmo::algorithm::RTPGHI;
using Complex = std::complex<double>;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr kesmo::index kWindow = 16, kFFT = 16, kHop = 4, kBins = kFFT / 2 + 1;
constexpr double       kTolerance = 1e-5;

struct Rebuilder
{
  RTPGHI                  rtpghi;
  KesmoTensor<Complex, 1> out{kBins};

  Rebuilder() { rtpghi.init(kBins); }

  const KesmoTensor<Complex, 1>& operator()(const std::vector<double>& m)
  {
    KesmoTensor<double, 1> in(static_cast<kesmo::index>(m.size()));
    for (std::size_t k = 0; k < m.size(); ++k) in(static_cast<kesmo::index>(k)) = m[k];
    rtpghi.processFrame(in.view(), out.view(), kWindow, kFFT, kHop, kTolerance);
    return out;
  }
};

// The phase a random draw r gives before the output shift.
double randomPhase(int r) { return ((2.0 * r / 2147483647.0) - 1.0) * kPi + kPi; }

double shiftAt(kesmo::index k) { return 0.5 * kPi * (kWindow - 1) * double(k) / double(kBins - 1); }

// Angle difference folded into (-pi, pi].
double angleGap(double x, double y) { return std::remainder(x - y, 2.0 * kPi); }

} // namespace

TEST(RTPGHI, FirstCallIsZeroSecondCallCarriesTheFirstMagnitudes)
{
  Rebuilder              rebuild;
  std::vector<double>    m(kBins);
  for (kesmo::index k = 0; k < kBins; ++k) m[k] = 0.5 + 0.3 * std::sin(0.7 * double(k)) + 0.01 * k;
  const auto& first = rebuild(m);
  for (kesmo::index k = 0; k < kBins; ++k) EXPECT_EQ(first(k), Complex(0.0, 0.0)) << k;

  const auto& second = rebuild(m);
  for (kesmo::index k = 0; k < kBins; ++k) EXPECT_NEAR(std::abs(second(k)), m[k], 1e-12) << k;

  // Frame t - 1 comes out: the third call carries the second call's input.
  std::vector<double> other(kBins, 2.0);
  const auto&         third = rebuild(other);
  for (kesmo::index k = 0; k < kBins; ++k) EXPECT_NEAR(std::abs(third(k)), m[k], 1e-12) << k;
  const auto& fourth = rebuild(m);
  for (kesmo::index k = 0; k < kBins; ++k) EXPECT_NEAR(std::abs(fourth(k)), 2.0, 1e-12) << k;
}

TEST(RTPGHI, EqualLogMagnitudesIntegrateDownFromTheTopBin)
{
  // All log-magnitudes 0 (magnitudes 1) and the initial state 0: every tie
  // goes to the larger slot, so the previous entry of bin n - 1 is popped
  // first and integrated in time, and every other bin follows downwards in
  // frequency with W = 0. Call 1 leaves phase pi a (n - 1) / M on every
  // bin (T = 2 pi a k / M, previous phase and gradient 0); call 2 adds
  // 0.5 (T + T) for bin n - 1 and copies it down. Ties to the smaller slot
  // would start from bin 0 and give phase 0 everywhere instead.
  Rebuilder                 rebuild;
  const std::vector<double> ones(kBins, 1.0);
  rebuild(ones);
  const auto&  out = rebuild(ones);
  const double top = 3.0 * kPi * kHop * double(kBins - 1) / kFFT;
  for (kesmo::index k = 0; k < kBins; ++k)
  {
    EXPECT_NEAR(std::abs(out(k)), 1.0, 1e-12);
    EXPECT_NEAR(angleGap(std::arg(out(k)), top - shiftAt(k)), 0.0, 1e-9) << k;
  }
}

TEST(RTPGHI, BinsBelowToleranceKeepTheirRandomPhase)
{
  // Bin 3 is 1e-8 (ln = -18.4, below ln(1e-5) = -11.5 under the loudest
  // bin) and bin 6 is 0 (the log floor); the rest are 1.
  std::vector<double> m(kBins, 1.0);
  m[3] = 1e-8;
  m[6] = 0.0;

  std::srand(4321);
  Rebuilder rebuild;
  rebuild(m); // call 1: n draws
  rebuild(m); // call 2: n draws, finishes the frame of call 1
  const auto& out = rebuild(m); // call 3 finishes the frame of call 2

  std::srand(4321);
  std::vector<int> draws(3 * kBins);
  for (int& r : draws) r = std::rand();

  // Call 3 has the same magnitudes in s, s1 and s2: bins 3 and 6 lie below
  // tolerance and keep call 3's draws exactly.
  for (kesmo::index k : {3, 6})
  {
    const double expected = randomPhase(draws[2 * kBins + k]) - shiftAt(k);
    EXPECT_EQ(std::abs(out(k)), m[k]);
    if (m[k] > 0)
    {
      EXPECT_NEAR(std::arg(out(k)), std::remainder(expected, 2 * kPi), 1e-9);
    }
  }
  // The others are integrated: none equals its own draw.
  for (kesmo::index k = 0; k < kBins; ++k)
  {
    if (k == 3 || k == 6) continue;
    const double drawn = randomPhase(draws[2 * kBins + k]) - shiftAt(k);
    EXPECT_GT(std::abs(angleGap(std::arg(out(k)), drawn)), 1e-6) << k;
  }
}

TEST(RTPGHI, ProcessFrameAllocatesNothingAlsoAfterACopy)
{
  RTPGHI original;
  {
    kesmo::test::AllocationCounter allocations; // the counter does see init()'s storage
    original.init(1025);
    EXPECT_GT(allocations.count(), 0);
  }
  KesmoTensor<double, 1>  in(1025);
  KesmoTensor<Complex, 1> out(1025);
  for (kesmo::index k = 0; k < 1025; ++k) in(k) = 1.0 + std::cos(0.01 * k * k);

  {
    kesmo::test::AllocationCounter allocations;
    for (int i = 0; i < 5; ++i) original.processFrame(in.view(), out.view(), 2048, 2048, 512, kTolerance);
    EXPECT_EQ(allocations.count(), 0);
  }
  RTPGHI copy;
  copy = original;
  kesmo::test::AllocationCounter allocations;
  for (int i = 0; i < 5; ++i) copy.processFrame(in.view(), out.view(), 2048, 2048, 512, kTolerance);
  EXPECT_EQ(allocations.count(), 0);
}

TEST(RTPGHI, ShortViewsAreReadAndWrittenOnlyWithinTheirExtent)
{
  RTPGHI rtpghi;
  rtpghi.init(kBins);
  std::vector<double>  in(kBins + 4, 1.0);
  std::vector<Complex> first(kBins);
  std::vector<Complex> out(kBins + 4, Complex(7.0, 7.0));
  // Magnitudes from a 3-value view; the missing bins count as 0.
  rtpghi.processFrame(kesmo::KesmoTensorView<const double, 1>(in.data(), 0, 3),
                      kesmo::KesmoTensorView<Complex, 1>(first.data(), 0, kBins), kWindow, kFFT, kHop,
                      kTolerance);
  rtpghi.processFrame(kesmo::KesmoTensorView<const double, 1>(in.data(), 0, kBins + 4),
                      kesmo::KesmoTensorView<Complex, 1>(out.data(), 0, 5), kWindow, kFFT, kHop,
                      kTolerance);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(std::abs(out[k]), 1.0, 1e-12);
  for (int k = 3; k < 5; ++k) EXPECT_EQ(std::abs(out[k]), 0.0);
  for (std::size_t k = 5; k < out.size(); ++k) EXPECT_EQ(out[k], Complex(7.0, 7.0)) << k;
}
