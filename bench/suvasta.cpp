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
#include "framework/MemoryBudget.hpp"
#include "players/suvasta/Suvasta.hpp"

#include <algorithm>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using kesmo::index;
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
  std::vector<std::complex<double>>               frame(static_cast<std::size_t>(model.numBins()));
  kesmo::KesmoTensorView<std::complex<double>, 1> view(frame.data(), 0, model.numBins());
  double                                          info[2] = {0, 0};
  const auto                                      run = kesmo::bench::timeHops(
                                         hops, regime.threshold, regime.moveStart,
                                         [&](double threshold, double start) {
      model.step(threshold, regime.minDur, regime.minDist, regime.forget, start, view, info);
    },
                                         [&] { return model.framesSinceJump() == 0; });
  std::printf("  %-46s mean %7.3f us  p99.9 %7.3f us  worst %8.3f us  (%ld jumps in %ld hops)\n", regime.name,
              run.micros.mean, run.micros.p999, run.micros.worst, static_cast<long>(run.jumps),
              static_cast<long>(hops));
}

} // namespace

int main(int argc, char** argv)
{
  const double       seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const kesmo::index hops = argc > 2 ? std::atol(argv[2]) : 200000;
  const char* const  path = argc > 3 ? argv[3] : kesmo::bench::kSpeech;

  const auto         sound = kesmo::bench::soundOrExit(path, seconds);
  const kesmo::index length = static_cast<kesmo::index>(sound.samples.size());

  Suvasta    model;
  const auto run = kesmo::bench::measureAnalysis([&] {
    model.init(kesmo::KesmoTensorView<const double, 1>(sound.samples.data(), 0, length),
               static_cast<kesmo::index>(sound.sampleRate), 2048, 2048, 512, 64, 7);
  });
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
  kesmo::bench::printAnalysisRun(run, pairs);
  std::printf("  estimate %.1f MB (%.2f x the peak)\n", estimate / 1e6, estimate / run.peakBytes);
  kesmo::bench::printModelMemory(run, model.memoryBytes(), pairs);
  for (const double budget : {kesmo::client::MemoryBudget::limitBytes(), 8e9})
    std::printf("  longest source accepted with a budget of %.1f GB: %.1f s\n", budget / 1e9,
                kesmo::bench::longestAccepted(budget, sound.sampleRate, [](kesmo::index samples) {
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
