/*
 * Checks the frame count, padding, windowing and output layout of STFT on signals whose spectra
 * are known. Most tests go through one helper that sizes the spectrum and runs window type 0, then
 * compare bins with values worked out by hand or with a direct DFT. The rest call process
 * themselves, to try other output shapes, strided input and a window type that does not exist.
 */
#include "algorithms/STFT.hpp"
#include "core/KesmoTensor.hpp"

#include <cmath>
#include <complex>
#include <gtest/gtest.h>
#include <random>
#include <vector>

using Index = kesmo::index;
using kesmo::KesmoTensor;
using kesmo::KesmoTensorView;
using kesmo::algorithm::STFT;
using Complex = std::complex<double>;

namespace {

constexpr double kPi = 3.14159265358979323846;

// The window is w samples long, the transform n and the hop h. The spectrum gets one row per frame
// and n / 2 + 1 bins, since the input is real.
KesmoTensor<Complex, 2> analyse(const std::vector<double>& audio, Index w, Index n, Index h)
{
  STFT                    stft(w, n, h, 0);
  KesmoTensor<Complex, 2> spectrum(STFT::numFrames(static_cast<Index>(audio.size()), h), n / 2 + 1);
  stft.process(KesmoTensorView<const double, 1>(audio.data(), 0, static_cast<Index>(audio.size())), spectrum);
  return spectrum;
}

} // namespace

TEST(STFT, FrameCounts)
{
  struct Case
  {
    Index samples, hop, frames;
  };
  // The count is (samples + hop) / hop rounded down: 1535 gives 2047 / 512 = 3 and 1536 gives 4.
  // Hops of 0 or less give no frames instead of a division by zero.
  for (const Case& c : {Case{0, 512, 1}, Case{1000, 512, 2}, Case{1024, 512, 3}, Case{1536, 512, 4},
                        Case{1535, 512, 3}, Case{7, 1, 8}, Case{100, 0, 0}, Case{100, -3, 0}})
    EXPECT_EQ(STFT::numFrames(c.samples, c.hop), c.frames) << c.samples << " / " << c.hop;
}

TEST(STFT, SilenceGivesOneZeroFrame)
{
  const KesmoTensor<Complex, 2> spectrum = analyse({}, 1024, 1024, 512);
  ASSERT_EQ(spectrum.rows(), 1);
  for (Index k = 0; k < spectrum.cols(); ++k) EXPECT_EQ(spectrum(0, k), Complex(0.0, 0.0));
}

TEST(STFT, ImpulseLandsAtHalfAWindowIntoFrameZero)
{
  // W = N = 4, H = 2: the impulse sits at frame position 2, where Hann is 1.
  KesmoTensor<Complex, 2> small = analyse({1.0}, 4, 4, 2);
  ASSERT_EQ(small.rows(), 1);
  ASSERT_EQ(small.cols(), 3);
  EXPECT_EQ(small(0, 0), Complex(1.0, 0.0));
  // An impulse at position 2 of 4 gives bin k the value exp(-2 pi i k 2 / 4) = (-1)^k.
  EXPECT_NEAR(small(0, 1).real(), -1.0, 1e-15);
  EXPECT_NEAR(small(0, 1).imag(), 0.0, 1e-15);
  EXPECT_EQ(small(0, 2), Complex(1.0, 0.0));

  // n = 1000, W = N = 1024, H = 512: two frames; the sound starts at padded
  // position 512, so frame 0 has bins (-1)^k and frame 1 starts on it, where
  // the window is 0.
  std::vector<double> audio(1000, 0.0);
  audio[0] = 1.0;
  const KesmoTensor<Complex, 2> spectrum = analyse(audio, 1024, 1024, 512);
  ASSERT_EQ(spectrum.rows(), 2);
  for (Index k = 0; k <= 512; ++k)
  {
    EXPECT_NEAR(spectrum(0, k).real(), k % 2 ? -1.0 : 1.0, 1e-12) << k;
    EXPECT_NEAR(spectrum(0, k).imag(), 0.0, 1e-12) << k;
    EXPECT_NEAR(std::abs(spectrum(1, k)), 0.0, 1e-12) << k;
  }
}

TEST(STFT, ConstantSignalInsideTheSoundHasTheWindowSumAtDC)
{
  const KesmoTensor<Complex, 2> spectrum = analyse(std::vector<double>(4096, 1.0), 1024, 1024, 512);
  ASSERT_EQ(spectrum.rows(), 9);
  // The sound fills padded positions 512 to 4607 and frame f starts at 512 f, so frames 1 to 6 lie
  // wholly inside it, while frame 0 begins in the padding.
  for (Index f = 1; f <= 6; ++f)
  {
    EXPECT_NEAR(spectrum(f, 0).real(), 512.0, 1e-9) << f;
    // Hann is 0.5 - 0.5 cos, so a constant puts 1024 x 0.5 = 512 into bin 0, -1024 / 4 = -256 into
    // bin 1 and nothing into bin 2.
    EXPECT_NEAR(spectrum(f, 1).real(), -256.0, 1e-9) << f;
    EXPECT_NEAR(std::abs(spectrum(f, 2)), 0.0, 1e-9) << f;
    EXPECT_EQ(spectrum(f, 0).imag(), 0.0);
    EXPECT_EQ(spectrum(f, 512).imag(), 0.0);
  }
}

TEST(STFT, ShortWindowIsZeroPaddedToTheFFTSize)
{
  // W = 1000, N = 1024, H = 300, against a direct DFT of each windowed frame.
  std::mt19937                           rng(3);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double>                    audio(2500);
  for (double& x : audio) x = uniform(rng);
  const Index                   w = 1000, n = 1024, h = 300;
  const KesmoTensor<Complex, 2> spectrum = analyse(audio, w, n, h);
  ASSERT_EQ(spectrum.rows(), (2500 + h) / h);

  // Half a window of zeros goes in front, as in the STFT. The last of the 9 frames starts at 8 x
  // 300 = 2400 and ends at 3399, within the 3800 samples.
  std::vector<double> padded(static_cast<std::size_t>(w + 2500 + h), 0.0);
  std::copy(audio.begin(), audio.end(), padded.begin() + w / 2);
  for (Index f : {Index(0), Index(4), spectrum.rows() - 1})
    for (Index k : {Index(0), Index(1), Index(97), Index(511), Index(512)})
    {
      long double re = 0, im = 0;
      // The sum stops at the window's end, because the other 24 of the 1024 points are zero.
      for (Index m = 0; m < w; ++m)
      {
        const long double hann = 0.5L - 0.5L * std::cos(2.0L * kPi * m / w);
        const long double x = hann * padded[static_cast<std::size_t>(f * h + m)];
        // Taking k m modulo n keeps the angle within one turn, which leaves it unchanged in effect
        // and limits rounding.
        const long double angle = -2.0L * kPi * static_cast<long double>((k * m) % n) / n;
        re += x * std::cos(angle);
        im += x * std::sin(angle);
      }
      EXPECT_NEAR(spectrum(f, k).real(), static_cast<double>(re), 1e-11) << f << " " << k;
      EXPECT_NEAR(spectrum(f, k).imag(), static_cast<double>(im), 1e-11) << f << " " << k;
    }
}

TEST(STFT, OtherShapesReceiveALinearCopyAndStridedAudioIsFollowed)
{
  // n = 2, W = N = 4, H = 2: 2 frames of 3 bins.
  const std::vector<double>     audio = {0.25, -1.0};
  const KesmoTensor<Complex, 2> full = analyse(audio, 4, 4, 2);
  ASSERT_EQ(full.rows(), 2);

  STFT                    stft(4, 4, 2, 0);
  KesmoTensor<Complex, 2> other(3, 2);
  // The fill value marks the elements that process leaves alone.
  other.fill(Complex(9.0, 9.0));
  stft.process(KesmoTensorView<const double, 1>(audio.data(), 0, 2), other);
  EXPECT_EQ(other(0, 0), full(0, 0));
  EXPECT_EQ(other(0, 1), full(0, 1));
  EXPECT_EQ(other(1, 0), full(0, 2));
  // Frame 0 supplies the first three values, so the fourth is bin 0 of frame 1. The copy ends
  // here, before row 2.
  EXPECT_EQ(other(1, 1), full(1, 0));
  EXPECT_EQ(other(2, 0), Complex(9.0, 9.0));

  // Every second sample of an interleaved buffer is the same sound.
  const std::vector<double>  interleaved = {0.25, 7.0, -1.0, 7.0};
  kesmo::KesmoTensorSlice<1> slice;
  // Two elements with a stride of 2 pick samples 0 and 2; a 7.0 read by mistake would change the
  // bins.
  slice.size = 2;
  slice.extents = {2};
  slice.strides = {2};
  KesmoTensor<Complex, 2> strided(2, 3);
  stft.process(KesmoTensorView<const double, 1>(interleaved.data(), slice), strided);
  for (Index f = 0; f < 2; ++f)
    for (Index k = 0; k < 3; ++k) EXPECT_EQ(strided(f, k), full(f, k));
}

TEST(STFT, WindowTypeOutsideTheTableFailsAndWritesNothing)
{
  STFT good(8, 8, 4, 0);
  EXPECT_TRUE(good.hasWindow());
  EXPECT_DOUBLE_EQ(good.window()(4), 1.0);
  // Construction itself succeeds with an unknown type; the failure shows in hasWindow and in the
  // result of process.
  STFT bad(8, 8, 4, 12);
  EXPECT_FALSE(bad.hasWindow());
  std::vector<double>     audio(16, 1.0);
  // 16 samples with a hop of 4 give 20 / 4 = 5 frames, and a transform of 8 gives 5 bins.
  KesmoTensor<Complex, 2> spectrum(5, 5);
  EXPECT_TRUE(good.process(KesmoTensorView<const double, 1>(audio.data(), 0, 16), spectrum).ok());
  // A new tensor drops the good transform's bins, so anything not zero afterwards would come from
  // the failed call.
  spectrum = KesmoTensor<Complex, 2>(5, 5);
  EXPECT_FALSE(bad.process(KesmoTensorView<const double, 1>(audio.data(), 0, 16), spectrum).ok());
  for (Index f = 0; f < 5; ++f)
    for (Index k = 0; k < 5; ++k) EXPECT_EQ(spectrum(f, k), Complex(0.0, 0.0));
}

TEST(STFT, FFTSizeThatIsNotAPowerOfTwoStaysInBounds)
{
  const std::vector<double>     audio(3000, 0.5);
  const KesmoTensor<Complex, 2> spectrum = analyse(audio, 1000, 1000, 250);
  ASSERT_EQ(spectrum.cols(), 501);
  // Only finite values are asked for, not particular ones.
  for (Index f = 0; f < spectrum.rows(); ++f)
    for (Index k = 0; k < spectrum.cols(); ++k) ASSERT_TRUE(std::isfinite(std::abs(spectrum(f, k))));
}
