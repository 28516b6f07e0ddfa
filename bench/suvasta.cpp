// Cost of the Suvasta player.
//
// Analysis: a11wlk01 (speech, 4.3 s) repeated to 60 s, analysed with the
// defaults (window 2048, hop 512, FFT 2048, 64 mel bands, Jensen-Shannon,
// threshold 0.3): wall time and the process's peak resident memory.
//
// Playback: microseconds per hop of the per-hop step on that model (mean,
// 99.9th percentile and worst), with the threshold drawn anew at every hop,
// in several regimes: the defaults; a decision at every other hop; the start
// point moving at every hop as well; and every frame joined (threshold 1),
// where each decision scans a whole row of candidates; and no edges at all
// (threshold 0) with the start moving, where each start search examines
// every frame.
//
// Usage: bench_suvasta [seconds of sound, default 60] [hops per regime, default 200000]

#include "bench/BenchSupport.hpp"
#include "players/suvasta/Suvasta.hpp"

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sys/resource.h>
#include <vector>

namespace {

using kesmo::index;
using Clock = std::chrono::steady_clock;

using kesmo::bench::kSpeech;
using kesmo::bench::peakResidentMB;

struct Regime
{
  const char* name;
  index       minDur;
  index       minDist;
  index       forget;
  double      threshold;      // at every hop; below 0: a new one drawn at every hop
  bool        moveStart;      // a new start point at every hop
};

void runRegime(kesmo::algorithm::Suvasta& model, const Regime& regime, index hops)
{
  std::mt19937                           rng(12345);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::complex<double>>      frame(static_cast<std::size_t>(model.mNumBins));
  kesmo::KesmoTensorView<std::complex<double>, 1> view(frame.data(), 0, model.mNumBins);
  double                                 info[2] = {0, 0};
  std::vector<double>                    micros(static_cast<std::size_t>(hops));
  double                                 start = 0.0;
  index                                  jumps = 0;
  for (index h = 0; h < hops; ++h)
  {
    const double threshold = regime.threshold >= 0.0 ? regime.threshold : unit(rng);
    if (regime.moveStart) start = unit(rng);
    const auto t0 = Clock::now();
    model.step(threshold, regime.minDur, regime.minDist, regime.forget, start, view, info);
    const auto t1 = Clock::now();
    micros[static_cast<std::size_t>(h)] = std::chrono::duration<double, std::micro>(t1 - t0).count();
    if (model.mFramesSinceJump == 0) ++jumps;
  }
  const auto times = kesmo::bench::summarise(micros);
  std::printf("  %-44s mean %7.3f us  p99.9 %7.3f us  worst %8.3f us  (%ld jumps in %ld hops)\n", regime.name,
              times.mean, times.p999, times.worst, static_cast<long>(jumps),
              static_cast<long>(hops));
}

} // namespace

int main(int argc, char** argv)
{
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const kesmo::index hops = argc > 2 ? std::atol(argv[2]) : 200000;

  const auto speech = kesmo::bench::readWavChannel0(kSpeech);
  if (speech.samples.empty())
  {
    std::fprintf(stderr, "cannot read %s\n", kSpeech);
    return 1;
  }
  const std::vector<double> source = kesmo::bench::repeated(speech, seconds);
  const std::size_t         length = source.size();

  const double before = peakResidentMB();
  kesmo::algorithm::Suvasta model;
  const auto t0 = Clock::now();
  model.init(kesmo::KesmoTensorView<const double, 1>(source.data(), 0, static_cast<kesmo::index>(length)),
             static_cast<kesmo::index>(speech.sampleRate), 2048, 2048, 512, 64, 7, 0.3);
  const auto   t1 = Clock::now();
  const double after = peakResidentMB();
  if (!model.mInitialised)
  {
    std::fprintf(stderr, "analysis failed\n");
    return 1;
  }

  const double n = static_cast<double>(model.mNumFrames);
  std::printf("Suvasta analysis of %.1f s (%ld frames), window 2048, hop 512, FFT 2048, 64 bands\n", seconds,
              static_cast<long>(model.mNumFrames));
  std::printf("  wall time %.3f s\n", std::chrono::duration<double>(t1 - t0).count());
  std::printf("  peak resident memory %.1f MB (%.1f MB before the analysis)\n", after, before);
  std::printf("  model: distances %.1f MB + forget expiries %.1f MB + spectrum %.1f MB\n", 8 * n * n / 1e6,
              8 * n * n / 1e6, 16 * n * static_cast<double>(model.mNumBins) / 1e6);

  std::printf("Per-hop step (%ld hops each; the threshold is new at every hop unless fixed)\n", static_cast<long>(hops));
  const Regime regimes[] = {
      {"defaults (minDur 10, minDist 10, forget 1)", 10, 10, 1, -1.0, false},
      {"minDur 1, forget 50", 1, 10, 50, -1.0, false},
      {"minDur 1, forget 50, start moving every hop", 1, 10, 50, -1.0, true},
      {"threshold 1 (all joined), minDur 1, forget 50", 1, 10, 50, 1.0, false},
      {"threshold 0 (no edges), start moving every hop", 1, 10, 50, 0.0, true},
  };
  for (const Regime& r : regimes) runRegime(model, r, hops);
  return 0;
}
