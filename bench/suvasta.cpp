// Cost of the Suvasta player.
//
// Analysis: a sound (by default a11wlk01, speech, 4.3 s, repeated) cut or
// repeated to the given length, analysed with the defaults (window 2048,
// hop 512, FFT 2048, 64 mel bands, Jensen-Shannon, threshold 0.3): wall
// time, what the analysis adds to the resident memory at its peak (and per
// frame pair), the memory estimate that decides whether a source is too
// long, against that peak, and what the model keeps.
//
// Playback: microseconds per hop of the per-hop step on that model (mean,
// 99.9th percentile and worst), with the threshold drawn anew at every hop,
// in several regimes: the defaults; a decision at every other hop; the start
// point moving at every hop as well; every frame joined (threshold 1),
// where each decision scans a whole row of candidates; no edges at all
// (threshold 0) with the start moving, where each start search examines
// every frame; and a forget time longer than the run, so that the forget
// memory only grows.
//
// Usage: bench_suvasta [seconds of sound, default 60] [hops per regime, default 200000, 0: no playback]
//                      [16-bit WAV file, default the recording]

#include "bench/BenchSupport.hpp"
#include "tests/support/ResidentMemory.hpp"
#include "framework/MemoryBudget.hpp"
#include "players/suvasta/Suvasta.hpp"

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using kesmo::index;
using Clock = std::chrono::steady_clock;
using kesmo::algorithm::Suvasta;

struct Regime
{
  const char* name;
  index       minDur;
  index       minDist;
  index       forget;
  double      threshold; // at every hop; below 0: a new one drawn at every hop
  bool        moveStart; // a new start point at every hop
};

void runRegime(Suvasta& model, const Regime& regime, index hops)
{
  std::mt19937                                    rng(12345);
  std::uniform_real_distribution<double>          unit(0.0, 1.0);
  std::vector<std::complex<double>>               frame(static_cast<std::size_t>(model.numBins()));
  kesmo::KesmoTensorView<std::complex<double>, 1> view(frame.data(), 0, model.numBins());
  double                                          info[2] = {0, 0};
  std::vector<double>                             micros(static_cast<std::size_t>(hops));
  double                                          start = 0.0;
  index                                           jumps = 0;
  for (index h = 0; h < hops; ++h)
  {
    const double threshold = regime.threshold >= 0.0 ? regime.threshold : unit(rng);
    if (regime.moveStart) start = unit(rng);
    const auto t0 = Clock::now();
    model.step(threshold, regime.minDur, regime.minDist, regime.forget, start, view, info);
    const auto t1 = Clock::now();
    micros[static_cast<std::size_t>(h)] = std::chrono::duration<double, std::micro>(t1 - t0).count();
    if (model.framesSinceJump() == 0) ++jumps;
  }
  const auto times = kesmo::bench::summarise(micros);
  std::printf("  %-46s mean %7.3f us  p99.9 %7.3f us  worst %8.3f us  (%ld jumps in %ld hops)\n", regime.name,
              times.mean, times.p999, times.worst, static_cast<long>(jumps), static_cast<long>(hops));
}

/// The longest source (in seconds at `rate`) whose bytes(samples) fit in
/// `budget`, to a tenth of a second.
template <typename Bytes>
double longestAccepted(double budget, double rate, Bytes bytes)
{
  double fits = 0.0, fails = 1.0;
  while (bytes(static_cast<index>(fails * rate)) <= budget) fails *= 2.0;
  while (fails - fits > 0.1)
  {
    const double mid = 0.5 * (fits + fails);
    (bytes(static_cast<index>(mid * rate)) <= budget ? fits : fails) = mid;
  }
  return fits;
}

} // namespace

int main(int argc, char** argv)
{
  const double       seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const kesmo::index hops = argc > 2 ? std::atol(argv[2]) : 200000;
  const char* const  path = argc > 3 ? argv[3] : kesmo::bench::kSpeech;

  double              sampleRate = 0;
  std::vector<double> source;
  {
    const auto sound = kesmo::bench::readWavChannel0(path);
    if (sound.samples.empty())
    {
      std::fprintf(stderr, "cannot read %s\n", path);
      return 1;
    }
    sampleRate = sound.sampleRate;
    source = kesmo::bench::repeated(sound, seconds);
  }
  const kesmo::index length = static_cast<kesmo::index>(source.size());

  const bool   peakReset = kesmo::test::resetPeakResident();
  const double before = kesmo::test::residentBytes();
  Suvasta      model;
  const auto   t0 = Clock::now();
  model.init(kesmo::KesmoTensorView<const double, 1>(source.data(), 0, length),
             static_cast<kesmo::index>(sampleRate), 2048, 2048, 512, 64, 7);
  const auto   t1 = Clock::now();
  const double peak = kesmo::test::peakResidentBytes() - before;
  const double kept = kesmo::test::residentBytes() - before;
  if (!model.ready())
  {
    std::fprintf(stderr, "analysis failed\n");
    return 1;
  }

  const kesmo::index n = model.numFrames();
  const double       pairs = static_cast<double>(n) * static_cast<double>(n);
  const double       estimate = Suvasta::analysisBytes(length, {2048, 512, 2048}, 64);
  std::printf("Suvasta analysis of %.1f s (%ld frames) of %s, window 2048, hop 512, FFT 2048, 64 bands\n", seconds,
              static_cast<long>(n), path);
  std::printf("  wall time %.3f s\n", std::chrono::duration<double>(t1 - t0).count());
  std::printf("  resident memory at the peak: +%.1f MB (%.2f bytes per frame pair)%s\n", peak / 1e6, peak / pairs,
              peakReset ? "" : " [peak not reset: includes reading the sound]");
  std::printf("  estimate %.1f MB (%.2f x the peak)\n", estimate / 1e6, estimate / peak);
  std::printf("  model: %.1f MB reserved (%.2f bytes per frame pair), %.1f MB resident after the analysis\n",
              model.memoryBytes() / 1e6, model.memoryBytes() / pairs, kept / 1e6);
  for (const double budget : {kesmo::client::MemoryBudget::limitBytes(), 8e9})
    std::printf("  longest source accepted with a budget of %.1f GB: %.1f s\n", budget / 1e9,
                longestAccepted(budget, sampleRate, [](kesmo::index samples) {
                  return Suvasta::analysisBytes(samples, {2048, 512, 2048}, 64);
                }));

  if (hops > 0)
  {
    std::printf("Per-hop step (%ld hops each; the threshold is new at every hop unless fixed)\n",
                static_cast<long>(hops));
    const Regime regimes[] = {
      {"defaults (minDur 10, minDist 10, forget 1)", 10, 10, 1, -1.0, false},
      {"minDur 1, forget 50", 1, 10, 50, -1.0, false},
      {"minDur 1, forget 50, start moving every hop", 1, 10, 50, -1.0, true},
      {"threshold 1 (all joined), minDur 1, forget 50", 1, 10, 50, 1.0, false},
      {"threshold 0 (no edges), start moving every hop", 1, 10, 50, 0.0, true},
      {"threshold 1, minDur 1, forget 10^9", 1, 10, 1000000000, 1.0, false},
    };
    for (const Regime& r : regimes) runRegime(model, r, hops);
  }
  return 0;
}
