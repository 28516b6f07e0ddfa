// Cost of the Talmera player.
//
// Analysis: a sound (by default a11wlk01, speech, 4.3 s, repeated) cut or
// repeated to the given length, analysed with the defaults (window 2048,
// hop 512, FFT 2048, 64 mel bands, Jensen-Shannon, threshold 0.3, 10
// clusters): wall time, what the analysis adds to the resident memory at its
// peak (and per frame pair), the memory estimates that decide whether a
// source is too long, against that peak, and what the model keeps.
//
// Walk: microseconds per hop on that model (mean, 99.9th percentile and
// worst), with the threshold drawn anew at every hop, in both phase modes
// (stored spectrum and RTPGHI), in several regimes: the defaults; the start
// point moving at every hop as well; every frame of a cluster joined
// (threshold 1), where each move sorts the largest candidate lists; no
// edges at all (threshold 0) with the start moving, where each start search
// examines every frame and each move takes the fallback; and a forgetfulness
// longer than the run, so that the forget memory only grows.
//
// Forget memory: the worst row for a memory of that many frames, every
// transition out of one frame blocked: a pass over the row's candidates,
// and clearing the row (the fallback).
//
// A varied long source can be made with sox from the recording at several
// speeds and pitches, e.g.
//   sox a11wlk01.wav -b 16 part1.wav speed 0.9 pitch 200 ... ; sox part*.wav -b 16 speech.wav
//
// Usage: bench_talmera [seconds of sound, default 60] [hops per regime, default 100000, 0: no walk]
//                      [16-bit WAV file, default the recording] [clusters, default 10]

#include "bench/BenchSupport.hpp"
#include "framework/MemoryBudget.hpp"
#include "players/talmera/Talmera.hpp"

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

namespace {

using kesmo::index;
using Clock = std::chrono::steady_clock;
using kesmo::algorithm::Talmera;

struct Regime
{
  const char* name;
  index       forget;
  double      randomness;
  double      threshold; // at every hop; below 0: a new one in [0, 1) drawn at every hop
  bool        moveStart; // a new start point at every hop
};

void runRegime(Talmera& model, const Regime& regime, index phase, index hops)
{
  std::vector<std::complex<double>>               frame(static_cast<std::size_t>(model.numBins()));
  kesmo::KesmoTensorView<std::complex<double>, 1> view(frame.data(), 0, model.numBins());
  double                                          info[2] = {0, 0};
  index                                           lastStart = model.lastStart();
  const auto                                      run = kesmo::bench::timeHops(
                                         hops, regime.threshold, regime.moveStart,
                                         [&](double threshold, double start) {
      model.step(threshold, regime.forget, regime.randomness, phase, start, view, info);
    },
                                         [&] {
      const index before = std::exchange(lastStart, model.lastStart());
      return before != lastStart;
    });
  std::printf("  %-52s %-8s mean %7.3f us  p99.9 %7.3f us  worst %8.3f us  (%ld jumps)\n", regime.name,
              phase > 0 ? "RTPGHI" : "original", run.micros.mean, run.micros.p999, run.micros.worst,
              static_cast<long>(run.jumps));
}

void worstForgetRow(index n)
{
  kesmo::algorithm::TransitionMemory memory;
  memory.init(n);
  for (index k = 0; k < n; ++k)
  {
    memory.advance();
    memory.block(0, k, 1000000000);
  }
  std::vector<double> scan, clear;
  index               blocked = 0;
  for (int t = 0; t < 20; ++t)
  {
    const auto t0 = Clock::now();
    for (index k = 0; k < n; ++k) blocked += memory.blocked(0, k);
    const auto t1 = Clock::now();
    scan.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  for (int t = 0; t < 20; ++t)
  {
    kesmo::algorithm::TransitionMemory full = memory;
    const auto                         t0 = Clock::now();
    full.clearRow(0);
    const auto t1 = Clock::now();
    clear.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  const auto s = kesmo::bench::summarise(scan);
  const auto c = kesmo::bench::summarise(clear);
  std::printf("Forget memory of %ld frames (%.1f MB, %ld transitions kept exactly), one row wholly blocked:\n",
              static_cast<long>(n), kesmo::algorithm::TransitionMemory::bytesFor(n) / 1e6,
              static_cast<long>(memory.capacity()));
  std::printf("  pass over the row mean %8.1f us  worst %8.1f us (%ld blocked per pass)\n", s.mean, s.worst,
              static_cast<long>(blocked / 20));
  std::printf("  clearing the row   mean %8.1f us  worst %8.1f us\n", c.mean, c.worst);
}

} // namespace

int main(int argc, char** argv)
{
  const double       seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const kesmo::index hops = argc > 2 ? std::atol(argv[2]) : 100000;
  const char* const  path = argc > 3 ? argv[3] : kesmo::bench::kSpeech;
  const kesmo::index clusters = argc > 4 ? std::atol(argv[4]) : 10;

  const auto         sound = kesmo::bench::soundOrExit(path, seconds);
  const double       sampleRate = sound.sampleRate;
  const kesmo::index length = static_cast<kesmo::index>(sound.samples.size());

  Talmera               model;
  kesmo::client::Result result;
  const auto            run = kesmo::bench::measureAnalysis([&] {
    result = model.init(kesmo::KesmoTensorView<const double, 1>(sound.samples.data(), 0, length),
                                   static_cast<kesmo::index>(sampleRate), 2048, 2048, 512, 64, 7, clusters);
  });
  if (!result.ok() || !model.ready())
  {
    std::fprintf(stderr, "analysis failed: %s\n", result.message().c_str());
    return 1;
  }

  const kesmo::index n = model.numFrames();
  const double       pairs = static_cast<double>(n) * static_cast<double>(n);
  const double*      d = model.distances().data();
  double             joined = 0;
  for (kesmo::index i = 0; i < model.distances().size(); ++i) joined += d[i] < 0.25;
  const kesmo::algorithm::AnalysisSizes sizes{2048, 512, 2048};
  const double                          early = Talmera::analysisBytes(length, sizes, 64, clusters);
  const double estimate = Talmera::analysisBytes(length, sizes, 64, clusters, model.distances());
  kesmo::index cut = 0;
  for (kesmo::index i = 0; i < n; ++i) cut += model.adjacency().row(i).cast<kesmo::index>().sum() == 0;
  std::set<kesmo::index> labels(model.labels().data(), model.labels().data() + model.labels().size());

  std::printf("Talmera analysis of %.1f s (%ld frames) of %s, window 2048, hop 512, FFT 2048, 64 bands, "
              "%ld clusters\n",
              seconds, static_cast<long>(n), path, static_cast<long>(clusters));
  kesmo::bench::printAnalysisRun(run, pairs);
  std::printf("  estimates: before the work %.1f MB (%.2f x the peak), with the %.0f joined pairs (%.1f%%) "
              "%.1f MB (%.2f x the peak)\n",
              early / 1e6, early / run.peakBytes, joined, 100.0 * joined / pairs, estimate / 1e6,
              estimate / run.peakBytes);
  kesmo::bench::printModelMemory(run, model.memoryBytes(), pairs);
  std::printf("  %ld frames in onset zones, %zu distinct labels\n", static_cast<long>(cut), labels.size());
  // Longer sources of the same kind: the clustering's share taken to grow
  // with the frame pairs.
  const double share = Talmera::clusteringBytes(model.distances(), clusters) / pairs;
  const auto   withShare = [&](kesmo::index samples) {
    const double frames = static_cast<double>((samples + 512) / 512);
    return Talmera::analysisBytesWith(samples, sizes, 64, share * frames * frames);
  };
  for (const double budget : {kesmo::client::MemoryBudget::limitBytes(), 8e9})
    std::printf(
      "  longest source accepted with a budget of %.1f GB: %.1f s before the work, %.1f s with a clustering "
      "share like this sound's\n",
      budget / 1e9,
      kesmo::bench::longestAccepted(
        budget, sampleRate,
        [&](kesmo::index samples) { return Talmera::analysisBytes(samples, sizes, 64, clusters); }),
      kesmo::bench::longestAccepted(budget, sampleRate, withShare));

  if (hops > 0)
  {
    std::printf("Walk (%ld hops each; the threshold is new at every hop unless fixed)\n", static_cast<long>(hops));
    const Regime regimes[] = {
      {"defaults (forget 100, randomness 0.1)", 100, 0.1, -1.0, false},
      {"forget 1, randomness 1, start moving every hop", 1, 1.0, -1.0, true},
      {"threshold 1 (all of a cluster joined), randomness 1", 100, 1.0, 1.0, false},
      {"threshold 0 (no edges), start moving every hop", 100, 0.1, 0.0, true},
      {"forget 10^9 (nothing forgotten), randomness 0.1", 1000000000, 0.1, -1.0, false},
    };
    for (const Regime& r : regimes)
      for (kesmo::index phase : {0, 1}) runRegime(model, r, phase, hops);
    worstForgetRow(n);
  }
  return 0;
}
