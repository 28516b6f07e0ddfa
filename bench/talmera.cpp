// Cost of the Talmera player.
//
// Analysis: a11wlk01 (speech, 4.3 s) repeated to 60 s, analysed with the
// defaults (window 2048, hop 512, FFT 2048, 64 mel bands, Jensen-Shannon,
// threshold 0.3, 10 clusters): wall time and the process's peak resident
// memory.
//
// Walk: microseconds per hop on that model (mean, 99.9th percentile and
// worst), with the threshold drawn anew at every hop, in both phase modes
// (stored spectrum and RTPGHI), in several regimes: the defaults; the start
// point moving at every hop as well; every frame of a cluster joined
// (threshold 1), where each move sorts the largest candidate lists; and no
// edges at all (threshold 0) with the start moving, where each start search
// examines every frame and each move takes the fallback.
//
// Usage: bench_talmera [seconds of sound, default 60] [hops per regime, default 100000]

#include "bench/BenchSupport.hpp"
#include "players/talmera/Talmera.hpp"

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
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
  index       forget;
  double      randomness;
  double      threshold; // at every hop; below 0: a new one in [0, 1) drawn at every hop
  bool        moveStart; // a new start point at every hop
};

void runRegime(const kesmo::algorithm::Talmera& analysed, const Regime& regime, index phase, index hops)
{
  kesmo::algorithm::Talmera              model = analysed; // every regime starts from the analysis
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
    const index lastStart = model.mLastStart;
    const auto  t0 = Clock::now();
    model.step(threshold, regime.forget, regime.randomness, phase, start, view, info);
    const auto t1 = Clock::now();
    micros[static_cast<std::size_t>(h)] = std::chrono::duration<double, std::micro>(t1 - t0).count();
    if (model.mLastStart != lastStart) ++jumps;
  }
  const auto times = kesmo::bench::summarise(micros);
  std::printf("  %-52s %-8s mean %7.3f us  p99.9 %7.3f us  worst %8.3f us  (%ld jumps)\n", regime.name,
              phase > 0 ? "RTPGHI" : "original", times.mean, times.p999, times.worst,
              static_cast<long>(jumps));
}

} // namespace

int main(int argc, char** argv)
{
  const double       seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const kesmo::index hops = argc > 2 ? std::atol(argv[2]) : 100000;

  const auto speech = kesmo::bench::readWavChannel0(kSpeech);
  if (speech.samples.empty())
  {
    std::fprintf(stderr, "cannot read %s\n", kSpeech);
    return 1;
  }
  const std::vector<double> source = kesmo::bench::repeated(speech, seconds);
  const std::size_t         length = source.size();

  const double              before = peakResidentMB();
  kesmo::algorithm::Talmera model;
  const auto                t0 = Clock::now();
  const auto                result =
      model.init(kesmo::KesmoTensorView<const double, 1>(source.data(), 0, static_cast<kesmo::index>(length)),
                 static_cast<kesmo::index>(speech.sampleRate), 2048, 2048, 512, 64, 7, 0.3, 10);
  const auto   t1 = Clock::now();
  const double after = peakResidentMB();
  if (!result.ok() || !model.mInitialised)
  {
    std::fprintf(stderr, "analysis failed: %s\n", result.message().c_str());
    return 1;
  }

  const double n = static_cast<double>(model.mNumFrames);
  kesmo::index cut = 0;
  for (kesmo::index i = 0; i < model.mNumFrames; ++i) cut += model.mAdjacency.row(i).sum() == 0;
  std::set<kesmo::index> labels(model.mLabels.data(), model.mLabels.data() + model.mLabels.size());
  std::printf("Talmera analysis of %.1f s (%ld frames), window 2048, hop 512, FFT 2048, 64 bands, 10 clusters\n",
              seconds, static_cast<long>(model.mNumFrames));
  std::printf("  wall time %.3f s\n", std::chrono::duration<double>(t1 - t0).count());
  std::printf("  peak resident memory %.1f MB (%.1f MB before the analysis; budget estimate %.1f MB)\n", after,
              before, kesmo::algorithm::Talmera::analysisBytes(static_cast<kesmo::index>(length), 2048, 2048, 512, 64, 10) / 1e6);
  std::printf("  model: distances %.1f MB + adjacency %.1f MB + forget expiries %.1f MB + spectrum and magnitudes "
              "%.1f MB\n",
              8 * n * n / 1e6, n * n / 1e6, 8 * n * n / 1e6, 24 * n * static_cast<double>(model.mNumBins) / 1e6);
  std::printf("  %ld frames in onset zones, %zu distinct labels\n", static_cast<long>(cut), labels.size());

  std::printf("Walk (%ld hops each; the threshold is new at every hop unless fixed)\n", static_cast<long>(hops));
  const Regime regimes[] = {
      {"defaults (forget 100, randomness 0.1)", 100, 0.1, -1.0, false},
      {"forget 1, randomness 1, start moving every hop", 1, 1.0, -1.0, true},
      {"threshold 1 (all of a cluster joined), randomness 1", 100, 1.0, 1.0, false},
      {"threshold 0 (no edges), start moving every hop", 100, 0.1, 0.0, true},
  };
  for (const Regime& r : regimes)
    for (kesmo::index phase : {0, 1}) runRegime(model, r, phase, hops);
  return 0;
}
