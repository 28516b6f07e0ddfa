// Quality and cost of RTPGHI phase reconstruction.
//
// Quality: from the STFT magnitudes alone (window 2048, hop 512, FFT 2048,
// Hann), phases are rebuilt frame by frame with RTPGHI as the Talmera player
// does, the frames are inverse-transformed and overlap-added, and the result
// is analysed again. The report gives the spectral convergence
// ||(|S'| - |S|)|| / ||S|| in dB (Frobenius norms over all frames and bins)
// for RTPGHI, for uniformly random phases, and for the true phases (which
// only checks the resynthesis itself). Sounds: a11wlk01 (speech) and a sum
// of sines.
//
// Cost: microseconds per processFrame for 1025 bins, fed the speech frames
// in order.

#include "bench/BenchSupport.hpp"
#include "algorithms/FFT.hpp"
#include "algorithms/RTPGHI.hpp"
#include "algorithms/STFT.hpp"
#include "core/KesmoTensor.hpp"

#include <benchmark/benchmark.h>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using kesmo::index;
using kesmo::KesmoTensor;
using kesmo::KesmoTensorView;
using Complex = std::complex<double>;
using Spectrum = KesmoTensor<Complex, 2>;

constexpr index  kWindow = 2048, kHop = 512, kFFT = 2048, kBins = kFFT / 2 + 1;
constexpr double kTolerance = 1e-5;
constexpr double kPi = 3.14159265358979323846;
const char*      kSpeech = kesmo::bench::kSpeech;

// First channel of a 16-bit PCM WAV file, scaled to [-1, 1); empty on failure.
std::vector<double> readWav(const char* path) { return kesmo::bench::readWavChannel0(path).samples; }

std::vector<double> sumOfSines(index samples)
{
  const double        freqs[] = {220.0, 587.33, 1244.5, 3000.0}, gains[] = {0.3, 0.2, 0.15, 0.1};
  std::vector<double> x(static_cast<std::size_t>(samples), 0.0);
  for (index i = 0; i < samples; ++i)
    for (int s = 0; s < 4; ++s)
      x[std::size_t(i)] += gains[s] * std::sin(2.0 * kPi * freqs[s] * double(i) / 44100.0);
  return x;
}

Spectrum analyse(const std::vector<double>& audio)
{
  kesmo::algorithm::STFT stft(kWindow, kFFT, kHop, 0);
  const index            n = static_cast<index>(audio.size());
  Spectrum               s(kesmo::algorithm::STFT::numFrames(n, kHop), kBins);
  stft.process(KesmoTensorView<const double, 1>(audio.data(), 0, n), s.view());
  return s;
}

KesmoTensor<double, 2> magnitudes(const Spectrum& s)
{
  KesmoTensor<double, 2> m(s.rows(), s.cols());
  for (index f = 0; f < s.rows(); ++f)
    for (index k = 0; k < s.cols(); ++k) m(f, k) = std::abs(s(f, k));
  return m;
}

// Weighted overlap-add of the inverse transforms, normalised by the summed
// squared window, back on the sound's own time line (the analysis puts
// window / 2 zeros in front).
std::vector<double> resynthesise(const Spectrum& s, index samples)
{
  kesmo::algorithm::STFT window(kWindow, kFFT, kHop, 0);
  kesmo::algorithm::IFFT ifft(kFFT);
  const auto             w = window.window();
  const index            padded = kWindow + samples + kHop;
  std::vector<double>    sum(std::size_t(padded + kFFT), 0.0), norm(sum.size(), 0.0);
  for (index f = 0; f < s.rows(); ++f)
  {
    const auto frame = ifft.process(s.row(f));
    for (index i = 0; i < kWindow; ++i)
    {
      sum[std::size_t(f * kHop + i)] += w(i) * frame(i) / double(kFFT);
      norm[std::size_t(f * kHop + i)] += w(i) * w(i);
    }
  }
  std::vector<double> out(static_cast<std::size_t>(samples));
  for (index i = 0; i < samples; ++i)
  {
    const std::size_t at = std::size_t(i + kWindow / 2);
    out[std::size_t(i)] = norm[at] > 1e-9 ? sum[at] / norm[at] : 0.0;
  }
  return out;
}

Spectrum rtpghiPhases(const KesmoTensor<double, 2>& mags)
{
  kesmo::algorithm::RTPGHI rtpghi;
  rtpghi.init(kBins);
  Spectrum                rebuilt(mags.rows(), kBins);
  KesmoTensor<Complex, 1> out(kBins);
  KesmoTensor<double, 1>  silence(kBins);
  // Each call returns the frame before the one it is given.
  for (index f = 0; f <= mags.rows(); ++f)
  {
    rtpghi.processFrame(f < mags.rows() ? mags.row(f) : silence.view(), out.view(), kWindow, kFFT, kHop,
                        kTolerance);
    if (f > 0) rebuilt.row(f - 1) = out.view();
  }
  return rebuilt;
}

Spectrum randomPhases(const KesmoTensor<double, 2>& mags)
{
  std::mt19937                           engine(1);
  std::uniform_real_distribution<double> phase(0.0, 2.0 * kPi);
  Spectrum                               s(mags.rows(), mags.cols());
  for (index f = 0; f < mags.rows(); ++f)
    for (index k = 0; k < mags.cols(); ++k) s(f, k) = std::polar(mags(f, k), phase(engine));
  return s;
}

double convergenceDb(const KesmoTensor<double, 2>& target, const std::vector<double>& audio)
{
  const auto again = magnitudes(analyse(audio));
  double     err = 0, ref = 0;
  for (index f = 0; f < target.rows(); ++f)
    for (index k = 0; k < target.cols(); ++k)
    {
      const double d = again(f, k) - target(f, k);
      err += d * d;
      ref += target(f, k) * target(f, k);
    }
  return 20.0 * std::log10(std::sqrt(err) / std::sqrt(ref));
}

void reportQuality(const char* name, const std::vector<double>& audio)
{
  const index samples = static_cast<index>(audio.size());
  const auto  original = analyse(audio);
  const auto  mags = magnitudes(original);
  std::printf("%-10s %6ld frames   RTPGHI %7.2f dB   random %7.2f dB   true phases %8.2f dB\n", name,
              long(mags.rows()), convergenceDb(mags, resynthesise(rtpghiPhases(mags), samples)),
              convergenceDb(mags, resynthesise(randomPhases(mags), samples)),
              convergenceDb(mags, resynthesise(original, samples)));
}

void processFrame1025(benchmark::State& state)
{
  const auto               mags = magnitudes(analyse(readWav(kSpeech)));
  kesmo::algorithm::RTPGHI rtpghi;
  rtpghi.init(kBins);
  KesmoTensor<Complex, 1> out(kBins);
  index                   f = 0;
  for (auto _ : state)
  {
    rtpghi.processFrame(mags.row(f), out.view(), kWindow, kFFT, kHop, kTolerance);
    benchmark::DoNotOptimize(out.data());
    f = f + 1 < mags.rows() ? f + 1 : 0;
  }
}
BENCHMARK(processFrame1025)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
  const auto speech = readWav(kSpeech);
  if (speech.empty())
  {
    std::fprintf(stderr, "cannot read %s\n", kSpeech);
    return 1;
  }
  std::printf("Spectral convergence ||(|S'| - |S|)|| / ||S||, window %ld, hop %ld, FFT %ld\n", long(kWindow),
              long(kHop), long(kFFT));
  reportQuality("a11wlk01", speech);
  reportQuality("sines", sumOfSines(4 * 44100));
  std::fflush(stdout);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
