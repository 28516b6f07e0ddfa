/*
 * Checks the raw split-buffer FFT functions and the FFT and IFFT classes against a direct long
 * double DFT, against the inverse sum written out term by term, and by round trips. The raw
 * functions run on a setup made for a largest size and pack the DC and Nyquist bins into element
 * 0, with the forward scaled by 2; the classes give n / 2 + 1 plain complex bins. Neither inverse
 * divides by n, so round trips divide afterwards. Fixed seeds keep the inputs repeatable, and
 * sentinel values next to the buffers show writes past their end.
 */
#include "algorithms/FFT.hpp"
#include "algorithms/FFTKit.hpp"
#include "support/AllocationCounter.hpp"

#include <cmath>
#include <complex>
#include <gtest/gtest.h>
#include <random>
#include <vector>

using Index = kesmo::index;
using kesmo::KesmoTensorView;
using kesmo::algorithm::FFT;
using kesmo::algorithm::fftCreateSetup;
using kesmo::algorithm::fftDestroySetup;
using kesmo::algorithm::fftRealForward;
using kesmo::algorithm::fftRealInverse;
using kesmo::algorithm::FFTSetup;
using kesmo::algorithm::FFTSplit;
using kesmo::algorithm::IFFT;
using Complex = std::complex<double>;

namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<double> randomSignal(Index n, unsigned seed)
{
  std::mt19937                           rng(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double>                    x(static_cast<std::size_t>(n));
  for (double& v : x) v = uniform(rng);
  return x;
}

/// Direct DFT bins 0 .. n/2 of x zero-padded to n, in long double.
std::vector<Complex> directDFT(const std::vector<double>& x, Index n)
{
  std::vector<Complex> bins(static_cast<std::size_t>(n / 2 + 1));
  for (Index k = 0; k <= n / 2; ++k)
  {
    long double re = 0, im = 0;
    for (Index m = 0; m < static_cast<Index>(x.size()) && m < n; ++m)
    {
      // The integer product is reduced modulo n first, so the angle stays within one turn and
      // keeps its precision: for n = 8, k = 3, m = 5 the index is 15 % 8 = 7, not 15.
      const long double angle = -2.0L * kPi * static_cast<long double>((k * m) % n) / n;
      re += x[static_cast<std::size_t>(m)] * std::cos(angle);
      im += x[static_cast<std::size_t>(m)] * std::sin(angle);
    }
    bins[static_cast<std::size_t>(k)] = Complex(static_cast<double>(re), static_cast<double>(im));
  }
  return bins;
}

// Ties a setup to a scope, so that it is destroyed even when an ASSERT returns from the test
// early.
struct Kit
{
  explicit Kit(Index log2) : setup(fftCreateSetup(log2)) {}
  ~Kit() { fftDestroySetup(setup); }
  FFTSetup* setup;
};

} // namespace

TEST(FFTKit, ForwardIsTwiceTheDFTInThePackedLayout)
{
  // One setup made for log2 = 10 serves the eleven sizes from 1 to 1024 below.
  Kit kit(10);
  ASSERT_NE(kit.setup, nullptr);
  for (Index log2 = 0; log2 <= 10; ++log2)
  {
    const Index n = Index(1) << log2;
    // n / 2 is 0 for n = 1, yet element 0 is still written, so at least one element is needed.
    const Index h = std::max<Index>(n / 2, 1);
    // Shorter, equal and longer inputs: zero padding, and reading at most N.
    for (Index length : {n / 2 + 1, n, 2 * n})
    {
      SCOPED_TRACE(testing::Message() << "n " << n << " length " << length);
      const std::vector<double>  x = randomSignal(length, static_cast<unsigned>(log2));
      // The reference sees at most n samples: for n = 8 the lengths are 5, 8 and 16, and the last
      // is cut to 8, since the transform must ignore the rest.
      const std::vector<double>  used(x.begin(), x.begin() + std::min(length, n));
      const std::vector<Complex> expected = directDFT(used, n);
      std::vector<double>        real(static_cast<std::size_t>(h) + 1, 99.0), imag(real);
      fftRealForward(kit.setup, x.data(), FFTSplit{real.data(), imag.data()}, length, log2);
      const double tolerance = 1e-12 * static_cast<double>(n);
      EXPECT_NEAR(real[0], 2 * expected[0].real(), tolerance);
      // The Nyquist bin of a real signal is real, so its real part takes the slot of DC's
      // imaginary part. For n = 1, n / 2 is 0 and both slots hold twice the only sample.
      EXPECT_NEAR(imag[0], 2 * expected[static_cast<std::size_t>(n / 2)].real(), tolerance);
      for (Index k = 1; k < n / 2; ++k)
      {
        EXPECT_NEAR(real[static_cast<std::size_t>(k)], 2 * expected[static_cast<std::size_t>(k)].real(), tolerance);
        EXPECT_NEAR(imag[static_cast<std::size_t>(k)], 2 * expected[static_cast<std::size_t>(k)].imag(), tolerance);
      }
      EXPECT_EQ(real[static_cast<std::size_t>(h)], 99.0) << "wrote past N/2 elements";
    }
  }
}

TEST(FFTKit, InverseIsNTimesTheInverseDFTOfThePackedSpectrum)
{
  Kit kit(10);
  for (Index log2 = 0; log2 <= 10; ++log2)
  {
    const Index               n = Index(1) << log2;
    const Index               h = std::max<Index>(n / 2, 1);
    const std::vector<double> real = randomSignal(h, 3), imag = randomSignal(h, 4);
    std::vector<double>       y(static_cast<std::size_t>(n) + 1, 99.0);
    // FFTSplit takes non-const pointers, hence the casts. The expected values are computed from
    // the same vectors after this call, so they rely on the inverse leaving its input unchanged.
    fftRealInverse(kit.setup, FFTSplit{const_cast<double*>(real.data()), const_cast<double*>(imag.data())},
                   y.data(), log2);
    for (Index m = 0; m < n; ++m)
    {
      long double expected = real[0];
      // A single-point transform has no Nyquist term, so imag[0] is left out for n = 1. Otherwise
      // it alternates in sign with m.
      if (n > 1) expected += (m % 2 ? -1.0L : 1.0L) * imag[0];
      for (Index k = 1; k < n / 2; ++k)
      {
        const long double angle = 2.0L * kPi * static_cast<long double>((k * m) % n) / n;
        // Each bin strictly between DC and Nyquist stands for itself and its conjugate at n - k,
        // which doubles the real part and cancels the imaginary one.
        expected += 2.0L * (real[static_cast<std::size_t>(k)] * std::cos(angle) -
                            imag[static_cast<std::size_t>(k)] * std::sin(angle));
      }
      EXPECT_NEAR(y[static_cast<std::size_t>(m)], static_cast<double>(expected), 1e-12 * static_cast<double>(n))
        << "n " << n << " m " << m;
    }
    EXPECT_EQ(y[static_cast<std::size_t>(n)], 99.0);
  }
}

TEST(FFTKit, RejectsSizesItDoesNotServeWithoutTouchingBuffers)
{
  EXPECT_EQ(fftCreateSetup(-1), nullptr);
  EXPECT_EQ(fftCreateSetup(kesmo::algorithm::kFFTMaxLog2 + 1), nullptr);
  // Destroying null must do nothing: Kit does just that when creation fails.
  fftDestroySetup(nullptr);

  Kit                 kit(3);
  std::vector<double> x(16, 1.0), real(8, 5.0), imag(8, 5.0), y(16, 5.0);
  const FFTSplit      split{real.data(), imag.data()};
  // The setup covers up to 8 points, so log2 = 4 is refused, as are a null setup and a negative
  // log2. The fill of 5.0 shows that nothing was written.
  fftRealForward(kit.setup, x.data(), split, 16, 4);
  fftRealForward(nullptr, x.data(), split, 16, 3);
  fftRealInverse(kit.setup, split, y.data(), 4);
  fftRealInverse(kit.setup, split, y.data(), -1);
  for (double v : real) EXPECT_EQ(v, 5.0);
  for (double v : y) EXPECT_EQ(v, 5.0);

  // A negative length reads nothing: the transform of silence.
  fftRealForward(kit.setup, nullptr, split, -4, 3);
  for (Index k = 0; k < 4; ++k) EXPECT_EQ(real[static_cast<std::size_t>(k)], 0.0);
}

TEST(FFT, RoundTripRecoversTheSignalWithOneOverN)
{
  for (Index log2 = 0; log2 <= 13; ++log2)
  {
    const Index               n = Index(1) << log2;
    const std::vector<double> x = randomSignal(n, 7);
    FFT                       forward(n);
    IFFT                      inverse(n);
    ASSERT_EQ(forward.bins(), n / 2 + 1);
    ASSERT_EQ(forward.log2Size(), log2);
    const auto spectrum = forward.process(x.data(), n);
    EXPECT_EQ(spectrum(0).imag(), 0.0);
    EXPECT_EQ(spectrum(n / 2).imag(), 0.0);
    const auto y = inverse.process(spectrum);
    ASSERT_EQ(y.size(), n);
    for (Index m = 0; m < n; ++m) EXPECT_NEAR(y(m) / static_cast<double>(n), x[static_cast<std::size_t>(m)], 1e-13);
  }
}

TEST(FFT, BinsAreInThePlainDFTScale)
{
  const std::vector<double>  x = randomSignal(48, 9);
  const std::vector<Complex> expected = directDFT(x, 64);
  FFT                        fft(64);
  const auto                 bins = fft.process(x.data(), 48);
  for (Index k = 0; k <= 32; ++k)
  {
    EXPECT_NEAR(bins(k).real(), expected[static_cast<std::size_t>(k)].real(), 1e-12) << k;
    EXPECT_NEAR(bins(k).imag(), expected[static_cast<std::size_t>(k)].imag(), 1e-12) << k;
  }
}

TEST(FFT, InverseIgnoresImaginaryPartsOfDCAndNyquistAndMissingBins)
{
  IFFT                 inverse(8);
  std::vector<Complex> bins = {{1, 5}, {0, 0}, {0, 0}, {0, 0}, {2, -3}};
  auto                 y = inverse.process(KesmoTensorView<const Complex, 1>(bins.data(), 0, 5));
  // Only the real parts 1 and 2 count: y(m) = 1 + 2 * (-1)^m, so 3, -1, 3, -1 and so on. The 5 and
  // -3 must leave no trace.
  for (Index m = 0; m < 8; ++m) EXPECT_DOUBLE_EQ(y(m), 1.0 + (m % 2 ? -2.0 : 2.0)) << m;

  // Only bin 0 given: the other bins count as 0.
  const auto dcOnly = inverse.process(KesmoTensorView<const Complex, 1>(bins.data(), 0, 1));
  for (Index m = 0; m < 8; ++m) EXPECT_DOUBLE_EQ(dcOnly(m), 1.0) << m;
}

TEST(FFT, SizesThatAreNotPowersOfTwoStayInsideTheirBuffers)
{
  // Exactly sized heap buffers, so that the address-sanitizer build reports
  // any access past them.
  for (Index n : {3, 6, 1000, 1023, 1025})
  {
    SCOPED_TRACE(n);
    FFT  forward(n);
    IFFT inverse(n);
    EXPECT_EQ(forward.size(), n);
    EXPECT_EQ(forward.bins(), n / 2 + 1);
    const Index log2 = forward.log2Size();
    // log2Size rounds down: 1000 gives 9, since 512 <= 1000 < 1024, while bins() still follows n
    // and gives 501.
    EXPECT_LE(Index(1) << log2, n);
    EXPECT_GT(Index(2) << log2, n);

    const std::vector<double>  x = randomSignal(n, 2);
    const auto                 output = forward.process(x.data(), n);
    const std::vector<Complex> bins(output.begin(), output.end());
    ASSERT_EQ(static_cast<Index>(bins.size()), n / 2 + 1);
    // The transform is the one of the largest power of two below N.
    const Index                p = Index(1) << log2;
    const std::vector<Complex> expected = directDFT(std::vector<double>(x.begin(), x.begin() + p), p);
    // Compares the bins below p / 2 only: for n = 1000 that is 0 to 255 of 501. The bins from p /
    // 2 up are just required to be finite.
    for (Index k = 0; k < p / 2; ++k)
    {
      EXPECT_NEAR(bins[static_cast<std::size_t>(k)].real(), expected[static_cast<std::size_t>(k)].real(), 1e-11);
      EXPECT_NEAR(bins[static_cast<std::size_t>(k)].imag(), expected[static_cast<std::size_t>(k)].imag(), 1e-11);
    }
    for (const Complex& b : bins) EXPECT_TRUE(std::isfinite(b.real()) && std::isfinite(b.imag()));

    const std::vector<Complex> spectrum(static_cast<std::size_t>(n / 2 + 1), Complex(1.0, 0.5));
    const auto y = inverse.process(KesmoTensorView<const Complex, 1>(spectrum.data(), 0, n / 2 + 1));
    ASSERT_EQ(y.size(), n);
    for (Index m = 0; m < n; ++m) EXPECT_TRUE(std::isfinite(y(m)));
  }
}

TEST(FFT, EmptyAndNegativeSizesGiveOneZeroBinAndNoSamples)
{
  for (Index n : {0, -1, -7})
  {
    FFT          forward(n);
    IFFT         inverse(n);
    // A nonzero sample is offered, so the zero bin shows that the input is ignored.
    const double x[1] = {3.0};
    EXPECT_EQ(forward.size(), 0);
    EXPECT_EQ(forward.bins(), 1);
    EXPECT_EQ(forward.setup(), nullptr);
    EXPECT_EQ(forward.process(x, 1)(0), Complex(0.0, 0.0));
    const Complex bin(2.0, 0.0);
    EXPECT_EQ(inverse.process(KesmoTensorView<const Complex, 1>(&bin, 0, 1)).size(), 0);
  }
}

TEST(FFT, TransformsAllocateNothingAndSurviveAMove)
{
  FFT                       built(1024);
  IFFT                      inverse(1024);
  const std::vector<double> x = randomSignal(1024, 5);
  {
    // Starts after the transforms and the signal are built, because their construction may
    // allocate, while processing must not.
    kesmo::test::AllocationCounter counter;
    const auto                     spectrum = built.process(x.data(), 1024);
    inverse.process(spectrum);
    EXPECT_EQ(counter.count(), 0);
  }
  FFT        moved(std::move(built));
  IFFT       movedInverse(std::move(inverse));
  const auto y = movedInverse.process(moved.process(x.data(), 1024));
  for (Index m = 0; m < 1024; m += 97) EXPECT_NEAR(y(m) / 1024.0, x[static_cast<std::size_t>(m)], 1e-13);
}
