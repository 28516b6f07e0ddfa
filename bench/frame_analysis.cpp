// Memory and time of each stage of the frame analysis front end, against
// the stage's own estimate. Every heap block of the process (operator new,
// Eigen, FFTW) goes through the counting allocator (CountingAllocator.hpp),
// so a stage's peak is the largest number of live heap bytes while it runs,
// above what was live when it started: its result and its transients.
// Prints one line per stage and case with the ratio estimate / peak, which
// should stay within 0.75 ... 1.25; then the same for two players' whole
// analyses against the estimates they refuse sources by today (without
// clustering or loop candidates, whose costs are their own).

#include "BenchSupport.hpp"
#include "tests/support/CountingAllocator.hpp"

#include "algorithms/DistanceFuncs.hpp"
#include "algorithms/FrameAnalysis.hpp"
#include "algorithms/HelperThreads.hpp"
#include "players/pellorin/Pellorin.hpp"
#include "players/talmera/Talmera.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Index = kesmo::index;
using namespace kesmo::algorithm;

using Peak = kesmo::test::HeapPeak;

// Elapsed time since the given point, in seconds with fractions; steady_clock does not jump when
// the system time is changed.
double seconds(std::chrono::steady_clock::time_point since)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Prints one result line, in MB of 1e6 bytes. A ratio above 1 means the estimate was larger than
// the measured peak: an estimate of 12e6 bytes against a peak of 10e6 prints 1.200. It has to be
// called while the stage's Peak is still in scope.
void report(const char* stage, double estimate, const Peak& peak, double time)
{
  std::printf("  %-22s estimate %10.3f MB  peak %10.3f MB  ratio %.3f  %8.1f ms\n", stage, estimate / 1e6,
              peak.bytes() / 1e6, estimate / peak.bytes(), 1e3 * time);
}

} // namespace

int main()
{
  const kesmo::bench::WavChannel speech = kesmo::bench::readWavChannel0(kesmo::bench::kSpeech);
  if (speech.samples.empty())
  {
    std::printf("cannot read %s\n", kesmo::bench::kSpeech);
    return 1;
  }
  const Index rate = static_cast<Index>(speech.sampleRate);

  // One set of analysis settings; the length is in seconds, and the window, hop and FFT sizes are
  // in samples.
  struct Case
  {
    double seconds;
    Index  window, hop, fft, bands;
  };
  // A hop or FFT size of -1 is left to AnalysisSizes::resolve, so the first case fixes only its
  // window of 1024. The heading printed for each case shows the sizes actually used.
  const Case    cases[] = {{4.3, 1024, -1, -1, 40},
                           {30, 2048, 512, -1, 40},
                           {30, 1024, 256, 4096, 64},
                           {60, 4096, 1024, -1, 128},
                           {10, 512, 128, 512, 20}};
  // Built once, before any Peak exists, so what its constructor allocates is charged to no stage,
  // and all helped stages share the same threads.
  HelperThreads helpers;
  for (const Case& c : cases)
  {
    const std::vector<double> sound = kesmo::bench::repeated(speech, c.seconds);
    // A view into sound's storage, so sound has to stay alive and unresized until both players
    // have run.
    const auto source = kesmo::KesmoTensorView<const double, 1>(sound.data(), 0, static_cast<Index>(sound.size()));
    const AnalysisSizes sizes = AnalysisSizes::resolve(c.window, c.hop, c.fft);
    const Index         frames = sizes.numFrames(source.size());
    std::printf("%.1f s, window %lld, hop %lld, FFT %lld, %lld bands: %lld frames\n", c.seconds,
                static_cast<long long>(sizes.windowSize), static_cast<long long>(sizes.hopSize),
                static_cast<long long>(sizes.fftSize), static_cast<long long>(c.bands),
                static_cast<long long>(frames));

    auto                                        t = std::chrono::steady_clock::now();
    // Declared outside the block because later stages read it, but filled inside, so that its
    // storage counts towards the stage's peak. The magnitudes, mel frames and distances below
    // follow the same pattern.
    kesmo::KesmoTensor<std::complex<double>, 2> spectrum;
    {
      const Peak peak;
      spectrum = spectrumFrames(source, sizes);
      report("spectrum", spectrumFramesBytes(source.size(), sizes), peak, seconds(t));
    }
    {
      const Peak peak;
      t = std::chrono::steady_clock::now();
      // Repeats the stage with helper threads, whose number also goes into the estimate. The
      // result is local to the block and is gone before the next stage takes its baseline.
      const auto helped = spectrumFrames(source, sizes, &helpers);
      report("spectrum (helpers)", spectrumFramesBytes(source.size(), sizes, helpers.size()), peak, seconds(t));
    }
    kesmo::KesmoTensor<double, 2> magnitudes;
    {
      const Peak peak;
      t = std::chrono::steady_clock::now();
      magnitudes = magnitudeFrames(spectrum);
      report("magnitudes", magnitudeFramesBytes(frames, sizes.numBins()), peak, seconds(t));
    }
    kesmo::KesmoTensor<double, 2> mel;
    {
      const Peak peak;
      t = std::chrono::steady_clock::now();
      mel = melFrames(magnitudes, c.bands, rate, sizes);
      report("mel frames", melFramesBytes(frames, sizes.numBins(), c.bands), peak, seconds(t));
    }
    {
      const Peak peak;
      t = std::chrono::steady_clock::now();
      // Goes from the spectrum to mel bands without being given the magnitudes, yet is held
      // against the same estimate as the stage above, so the two lines can be compared directly.
      const kesmo::KesmoTensor<double, 2> direct = melFramesOfSpectrum(spectrum, c.bands, rate, sizes);
      report("mel frames (spectrum)", melFramesBytes(frames, sizes.numBins(), c.bands), peak, seconds(t));
    }
    {
      const Peak peak;
      t = std::chrono::steady_clock::now();
      const kesmo::KesmoTensor<double, 2> helped = melFramesOfSpectrum(spectrum, c.bands, rate, sizes, &helpers);
      report("mel frames (helpers)", melFramesBytes(frames, sizes.numBins(), c.bands, helpers.size()), peak,
             seconds(t));
    }
    FrameDistances distances;
    {
      const Peak peak;
      t = std::chrono::steady_clock::now();
      // Works on the mel frames kept from the single-threaded run and leaves its result for the
      // novelty stage, so these blocks cannot be reordered.
      distances = frameDistances(mel, &helpers);
      report("distances", frameDistancesBytes(frames, c.bands), peak, seconds(t));
    }
    {
      const Peak peak;
      t = std::chrono::steady_clock::now();
      const Eigen::ArrayXd novelty = onsetNovelty(distances);
      report("novelty", onsetNoveltyBytes(frames), peak, seconds(t));
    }
    // The stage results are dropped here so that they do not stay live beside the whole analyses
    // below, which start again from the samples.
    spectrum = {};
    magnitudes = {};
    mel = {};
    distances = FrameDistances();
    const Index jensenShannon = static_cast<Index>(Distance::kJensenShannon);
    {
      kesmo::algorithm::Talmera talmera;
      // Declared after the player, so constructing the player is not counted, only what init()
      // allocates.
      const Peak                peak;
      t = std::chrono::steady_clock::now();
      talmera.init(source, rate, sizes.windowSize, sizes.fftSize, sizes.hopSize, c.bands, jensenShannon, 1);
      report("Talmera analysis", kesmo::algorithm::Talmera::analysisBytes(source.size(), sizes, c.bands, 1), peak,
             seconds(t));
    }
    {
      kesmo::algorithm::Pellorin    pellorin;
      // Allocated before the Peak, which keeps this small output buffer out of the measurement.
      kesmo::KesmoTensor<double, 1> info(4);
      const Peak                    peak;
      t = std::chrono::steady_clock::now();
      // The threshold of 0.0 keeps loop candidates out of the measurement, and false turns
      // quantizing off. init() takes the FFT size before the hop, whereas analysisBytes() below
      // takes the hop first; all are plain integers, so a swap would still compile and only
      // distort the figures.
      pellorin.init(source, rate, sizes.windowSize, sizes.fftSize, sizes.hopSize, c.bands, jensenShannon, 0.0,
                    false, info);
      report("Pellorin analysis",
             kesmo::algorithm::Pellorin::analysisBytes(source.size(), sizes.windowSize, sizes.hopSize,
                                                       sizes.fftSize, c.bands),
             peak, seconds(t));
    }
  }
  return 0;
}
