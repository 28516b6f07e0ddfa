#include "algorithms/RTPGHI.hpp"
#include "algorithms/STFT.hpp"
#include "bench/BenchSupport.hpp"
#include "core/KesmoTensor.hpp"

#include "support/AllocationCounter.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <utility>
#include <vector>

using kesmo::KesmoTensor;
using kesmo::algorithm::RTPGHI;
using Complex = std::complex<double>;

namespace {

constexpr double       kPi = 3.14159265358979323846;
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
  Rebuilder           rebuild;
  std::vector<double> m(kBins);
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
  rebuild(m);                   // call 1: n draws
  rebuild(m);                   // call 2: n draws, finishes the frame of call 1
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
                      kesmo::KesmoTensorView<Complex, 1>(first.data(), 0, kBins), kWindow, kFFT, kHop, kTolerance);
  rtpghi.processFrame(kesmo::KesmoTensorView<const double, 1>(in.data(), 0, kBins + 4),
                      kesmo::KesmoTensorView<Complex, 1>(out.data(), 0, 5), kWindow, kFFT, kHop, kTolerance);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(std::abs(out[k]), 1.0, 1e-12);
  for (int k = 3; k < 5; ++k) EXPECT_EQ(std::abs(out[k]), 0.0);
  for (std::size_t k = 5; k < out.size(); ++k) EXPECT_EQ(out[k], Complex(7.0, 7.0)) << k;
}

namespace {

// The straightforward form of the reconstruction, one pass per step and a
// std::push_heap / std::pop_heap queue of (log-magnitude, slot) pairs. The
// optimised RTPGHI must reproduce its output bit for bit and draw the same
// rand() values, so this copy stays as the yardstick.
class ReferenceRTPGHI
{
public:
  void init(kesmo::index numBins)
  {
    mNumBins = std::max<kesmo::index>(numBins, 0);
    const auto n = static_cast<std::size_t>(mNumBins);
    mBinRamp.resize(n);
    for (std::size_t k = 0; k < n; ++k) mBinRamp[k] = static_cast<double>(k);
    mPrevMagnitude.assign(n, 0.0);
    mLogMagnitude1.assign(n, 0.0);
    mLogMagnitude2.assign(n, 0.0);
    mPrevPhase.assign(n, 0.0);
    mPrevTimeGradient.assign(n, 0.0);
  }

  void processFrame(kesmo::KesmoTensorView<const double, 1> magnitudes, kesmo::KesmoTensorView<Complex, 1> output,
                    kesmo::index windowSize, kesmo::index fftSize, kesmo::index hopSize, double tolerance)
  {
    using kesmo::index;
    const index n = mNumBins;
    if (n == 0) return;
    const double         L = static_cast<double>(windowSize);
    const double         M = static_cast<double>(fftSize);
    const double         a = static_cast<double>(hopSize);
    const double         gamma = 0.25645 * (L * L);
    const auto           size = static_cast<std::size_t>(n);
    std::vector<double>& s1 = mLogMagnitude1;
    std::vector<double>& s2 = mLogMagnitude2;
    std::vector<double>  s(size), T(size), W(size), phase(size);
    std::vector<char>    toIntegrate(size);

    const index given = std::min(n, magnitudes.size());
    for (index k = 0; k < n; ++k)
    {
      const double m = k < given ? magnitudes(k) : 0.0;
      s[k] = m < 2.220446049250313e-16 ? -36.04365338911715 : std::log(m);
    }
    for (index k = 0; k < n; ++k)
    {
      const double d = (k >= 1 && k <= n - 2) ? (0.5 * (s1[k + 1] - s1[k - 1]) * a * M) / gamma : 0.0;
      T[k] = 2.0 * kPi * a * mBinRamp[k] / M + d;
    }
    const double freqScale = -gamma / (M * a);
    for (index k = 0; k < n; ++k) W[k] = 0.5 * (s[k] - s2[k]) * freqScale;

    double loudest = -std::numeric_limits<double>::infinity();
    for (index k = 0; k < n; ++k)
    {
      if (s2[k] > loudest) loudest = s2[k];
      if (s1[k] > loudest) loudest = s1[k];
    }
    const double abstol = loudest + std::log(tolerance);
    index        count = 0;
    for (index k = 0; k < n; ++k)
    {
      toIntegrate[k] = s1[k] > abstol;
      count += toIntegrate[k];
    }
    for (index k = 0; k < n; ++k)
      phase[k] = ((2.0 * static_cast<double>(std::rand()) / 2147483647.0) - 1.0) * kPi + kPi;

    std::vector<std::pair<double, index>> heap;
    auto                                  push = [&heap](double value, index slot) {
      heap.emplace_back(value, slot);
      std::push_heap(heap.begin(), heap.end());
    };
    for (index k = 0; k < n; ++k)
      if (s2[k] > abstol) push(s2[k], k);
    if (count > 0)
    {
      while (!heap.empty())
      {
        std::pop_heap(heap.begin(), heap.end());
        const index slot = heap.back().second;
        heap.pop_back();
        if (slot < n)
        {
          const index k = slot;
          if (!toIntegrate[k]) continue;
          phase[k] = mPrevPhase[k] + 0.5 * (mPrevTimeGradient[k] + T[k]);
          push(s1[k], n + k);
          toIntegrate[k] = 0;
          if (--count == 0) break;
        }
        else
        {
          const index k = slot - n;
          if (k < n - 1 && toIntegrate[k + 1])
          {
            phase[k + 1] = phase[k] + 0.5 * (W[k] + W[k + 1]);
            push(s1[k + 1], n + k + 1);
            toIntegrate[k + 1] = 0;
            --count;
          }
          if (k > 0 && toIntegrate[k - 1])
          {
            phase[k - 1] = phase[k] - 0.5 * (W[k] + W[k - 1]);
            push(s1[k - 1], n + k - 1);
            toIntegrate[k - 1] = 0;
            --count;
          }
          if (count == 0) break;
        }
      }
    }

    const index  written = std::min(n, output.size());
    const double shift = 0.5 * kPi * (L - 1.0);
    for (index k = 0; k < written; ++k)
    {
      const double u = (k == n - 1) ? 1.0 : mBinRamp[k] / static_cast<double>(n - 1);
      const double psi = phase[k] - shift * u;
      output(k) = mPrevMagnitude[k] * Complex(std::cos(psi), std::sin(psi));
    }
    s2 = s1;
    s1 = s;
    mPrevPhase = phase;
    mPrevTimeGradient = T;
    for (index k = 0; k < n; ++k) mPrevMagnitude[k] = k < given ? magnitudes(k) : 0.0;
  }

private:
  kesmo::index        mNumBins{0};
  std::vector<double> mBinRamp, mPrevMagnitude, mLogMagnitude1, mLogMagnitude2, mPrevPhase, mPrevTimeGradient;
};

// One call of a stream: its magnitudes, sizes, and how many values each view
// shows (-1: all of them).
struct Call
{
  std::vector<double> magnitudes;
  kesmo::index        window, fft, hop;
  double              tolerance;
  kesmo::index        inputExtent = -1, outputExtent = -1;
};

struct Stream
{
  const char*       name;
  kesmo::index      bins;
  std::vector<Call> calls;
  std::size_t       copyAt = 0; // continue on a copy of the state from this call on (0: never)
};

// Frames that stress the queue and the floors: silence, one level everywhere
// (every comparison a tie), a few coarse levels (ties between neighbours and
// across frames), values near and below the log floor, wide random ranges,
// near-ties, NaN or infinite values, and meeting integration fronts.
std::vector<double> specialFrame(int kind, kesmo::index bins, std::mt19937& rng)
{
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double>                    m(static_cast<std::size_t>(bins), 0.0);
  for (kesmo::index k = 0; k < bins; ++k)
  {
    double& v = m[static_cast<std::size_t>(k)];
    switch (kind % 14)
    {
    case 0:
      v = 0.0;
      break;
    case 1:
      v = 1.0;
      break;
    case 2:
      v = std::pow(10.0, -std::floor(unit(rng) * 4.0));
      break; // 1, 0.1, 0.01, 0.001
    case 3:
      v = unit(rng) < 0.5 ? 2.220446049250313e-16 * unit(rng) * 2.0 : unit(rng);
      break;
    case 4:
      v = std::exp(-40.0 * unit(rng));
      break; // about 17 decades
    case 5:
      v = (k % 3 == 0) ? 0.5 : std::exp(-8.0 * unit(rng));
      break;
    // Distinct values closer together than a millionth: all of them, or in
    // about forty clusters.
    case 6:
      v = 1.5 * (1.0 + 1e-9 * unit(rng));
      break;
    case 7:
      v = (1.0 + std::floor(unit(rng) * 40.0)) * (1.0 + 1e-10 * unit(rng));
      break;
    // Values outside the contract: NaN or infinity in a few bins.
    case 8:
      v = k % 97 == 5 ? std::numeric_limits<double>::quiet_NaN() : unit(rng);
      break;
    case 9:
      v = k == bins / 2 ? std::numeric_limits<double>::infinity() : unit(rng);
      break;
    // A few seed bins: followed by one of the next frames, integration
    // spreads from each seed across the bins and the fronts meet; which one
    // reaches a meeting bin first depends on the exact order of (nearly)
    // equal neighbours.
    case 10:
      v = k % 37 == 3 ? 1000.0 : 0.0;
      break; // above every tie block
    case 11:
      v = (1.0 + std::floor(double(k) / 16.0)) * (1.0 + 1e-10 * unit(rng));
      break;
    case 12:
      v = (1.0 + std::floor(double(k) / 48.0)) * (1.0 + 1e-10 * unit(rng));
      break;
    case 13:
      v = 1.0 + std::floor(double(k) / 16.0);
      break;
    }
  }
  return m;
}

std::vector<Stream> makeStreams()
{
  std::vector<Stream> streams;
  std::mt19937        rng(2024);

  // A recording, as the Talmera player feeds it, with a special frame now and
  // then; the state is copied half-way.
  const auto              sound = kesmo::bench::readWavChannel0(kesmo::bench::kSpeech);
  constexpr kesmo::index  window = 2048, hop = 512, bins = window / 2 + 1;
  kesmo::algorithm::STFT  stft(window, window, hop, 0);
  const kesmo::index      samples = static_cast<kesmo::index>(sound.samples.size());
  KesmoTensor<Complex, 2> spectrum(kesmo::algorithm::STFT::numFrames(samples, hop), bins);
  stft.process(kesmo::KesmoTensorView<const double, 1>(sound.samples.data(), 0, samples), spectrum.view());
  Stream speech{"speech", bins, {}, 0};
  for (kesmo::index f = 0; f < spectrum.rows(); ++f)
  {
    std::vector<double> m(bins);
    for (kesmo::index k = 0; k < bins; ++k) m[static_cast<std::size_t>(k)] = std::abs(spectrum(f, k));
    if (f % 23 == 11) m = specialFrame(static_cast<int>(f / 23), bins, rng);
    speech.calls.push_back({m, window, window, hop, 1e-5});
  }
  speech.copyAt = speech.calls.size() / 2;
  streams.push_back(std::move(speech));

  // Full size, special frames only, in an order that puts each kind after
  // each other kind.
  Stream special{"special frames", bins, {}, 0};
  for (int i = 0; i < 120; ++i)
    special.calls.push_back({specialFrame(i * 11 / 10, bins, rng), window, window, hop, 1e-5});
  streams.push_back(std::move(special));

  // Seeds, then blocks of near or exact ties: the frame after them finishes
  // the tie frame with its fronts meeting.
  Stream fronts{"meeting fronts", bins, {}, 0};
  for (int i = 0; i < 24; ++i)
    for (int kind : {10, 11 + i % 3, 4})
      fronts.calls.push_back({specialFrame(kind, bins, rng), window, window, hop, 1e-5});
  streams.push_back(std::move(fronts));

  // Small sizes, with the sizes and the tolerance changing between calls
  // (0: every bin integrated; 1 and 10: few or none), and views shorter than
  // the bin count now and then.
  const double tolerances[] = {1e-5, 0.0, 1.0, 0.3, 10.0, 1e-12};
  for (kesmo::index n : {1, 2, 3, 9, 17, 65})
  {
    Stream small{"small", n, {}, 0};
    for (int i = 0; i < 60; ++i)
    {
      const kesmo::index fft = 2 * (n - 1) > 0 ? 2 * (n - 1) : 2;
      Call               call{specialFrame(i % 7 == 0 ? i / 7 : 4 + 3 * (i % 2), n, rng), fft - (i % 3), fft,
                1 + (i % 4) * (fft / 4 + 1), tolerances[i % 6]};
      if (i % 11 == 5) call.inputExtent = n / 2;
      if (i % 13 == 7) call.outputExtent = n / 3;
      small.calls.push_back(std::move(call));
    }
    small.copyAt = 31;
    streams.push_back(std::move(small));
  }
  return streams;
}

// Runs a stream from the given rand() seed and returns every output value
// (the short output views leave the rest of their row at a marker) followed
// by the next rand() value.
template <class Rebuild>
std::vector<Complex> run(const Stream& stream, unsigned seed)
{
  std::srand(seed);
  Rebuild rebuild;
  rebuild.init(stream.bins);
  std::vector<Complex> all;
  for (std::size_t i = 0; i < stream.calls.size(); ++i)
  {
    if (i == stream.copyAt && i > 0)
    {
      Rebuild copy;
      copy = rebuild;
      rebuild = Rebuild();
      rebuild = copy;
    }
    const Call&          call = stream.calls[i];
    const kesmo::index   inputs = call.inputExtent < 0 ? stream.bins : call.inputExtent;
    const kesmo::index   outputs = call.outputExtent < 0 ? stream.bins : call.outputExtent;
    std::vector<Complex> out(static_cast<std::size_t>(stream.bins), Complex(-7.0, 7.0));
    rebuild.processFrame(kesmo::KesmoTensorView<const double, 1>(call.magnitudes.data(), 0, inputs),
                         kesmo::KesmoTensorView<Complex, 1>(out.data(), 0, outputs), call.window, call.fft,
                         call.hop, call.tolerance);
    all.insert(all.end(), out.begin(), out.end());
  }
  all.emplace_back(static_cast<double>(std::rand()), 0.0);
  return all;
}

} // namespace

TEST(RTPGHI, ReproducesTheReferenceBitForBit)
{
  const auto streams = makeStreams();
  ASSERT_GT(streams.front().calls.size(), 300u) << "the recording could not be read";
  for (const Stream& stream : streams)
  {
    for (unsigned seed : {1u, 77u})
    {
      const auto expected = run<ReferenceRTPGHI>(stream, seed);
      const auto actual = run<RTPGHI>(stream, seed);
      ASSERT_EQ(actual.size(), expected.size());
      std::size_t differing = 0, first = expected.size();
      for (std::size_t i = 0; i < expected.size(); ++i)
        if (std::memcmp(&actual[i], &expected[i], sizeof(Complex)) != 0)
        {
          if (differing++ == 0) first = i;
        }
      EXPECT_EQ(differing, 0u) << stream.name << " (" << stream.bins << " bins), seed " << seed
                               << ": first difference at value " << first << " of " << expected.size();
      // The magnitudes are not all trivial: most of the output is not zero.
      std::size_t nonzero = 0;
      for (const Complex& c : expected) nonzero += c != Complex(0.0, 0.0);
      EXPECT_GT(nonzero, expected.size() / 4) << stream.name;
    }
  }
}
