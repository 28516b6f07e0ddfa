// Cost of the looping player's model: the analysis of a long sound (wall
// time, its stages, the peak resident memory against the estimate that
// decides a refusal, the time to destroy the model), the longest sound an
// analysis accepts, and the per-hop step on the audio thread, with and
// without a nearest-candidate query. Each analysis runs in a process of its
// own so that its peak is its own.
//
//   bench_pellorin                            every figure below, for 60 s
//   bench_pellorin analysis SECONDS THRESHOLD [QUANTIZE]
//   bench_pellorin stages SECONDS THRESHOLD   the analysis stage by stage
//   bench_pellorin step SECONDS THRESHOLD
//   bench_pellorin largest THRESHOLD          longest sound whose analysis the budget admits
//                                             (threshold 1: every pair a candidate; 0: none)
//
// The sound is the first SECONDS of KESMO_BENCH_SOURCE (a 16-bit WAV file;
// bench/pellorin_sources.sh makes varied speech and a drone), repeated when
// it is shorter; without it, the shipped recording repeated. With
// KESMO_BENCH_BUDGET_GB the memory budget is held down to that many GB.

#include "algorithms/FrameAnalysis.hpp"
#include "algorithms/HelperThreads.hpp"
#include "bench/BenchSupport.hpp"
#include "tests/support/PellorinSettings.hpp"
#include "framework/MemoryBudget.hpp"
#include "algorithms/DistanceFuncs.hpp"
#include "players/pellorin/Pellorin.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using kesmo::index;
using kesmo::algorithm::Pellorin;
using Clock = std::chrono::steady_clock;
using namespace kesmo::test::pellorin;

constexpr double kMB = 1048576.0;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double since(Clock::time_point t) { return seconds(Clock::now() - t); }

const char* sourcePath() { return std::getenv("KESMO_BENCH_SOURCE"); }

// The first `secs` seconds of the source (repeated when it is shorter).
std::vector<double> sound(double secs)
{
  return kesmo::bench::soundOrExit(sourcePath() ? sourcePath() : kesmo::bench::kSpeech, secs).samples;
}

// Holds the budget down to KESMO_BENCH_BUDGET_GB for the life of the process.
void limitBudget()
{
  static kesmo::client::MemoryReservation held;
  const char*                             gb = std::getenv("KESMO_BENCH_BUDGET_GB");
  if (!gb) return;
  held = kesmo::client::MemoryReservation::take(kesmo::client::MemoryBudget::limitBytes() -
                                                std::atof(gb) * 1073741824.0);
}

double budgetGB() { return kesmo::client::MemoryBudget::availableBytes() / 1073741824.0; }

kesmo::client::Result analyse(Pellorin& model, const std::vector<double>& samples, double threshold, bool quantize)
{
  double info[4];
  return model.init(kesmo::KesmoTensorView<const double, 1>(samples.data(), 0, static_cast<index>(samples.size())),
                    kRate, kWindow, kFFT, kHop, kBands, kJensenShannon, threshold, quantize,
                    kesmo::KesmoTensorView<double, 1>(info, 0, 4));
}

int runAnalysis(double secs, double threshold, bool quantize)
{
  limitBudget();
  const auto  samples = sound(secs);
  const index frames = (static_cast<index>(samples.size()) + kHop) / kHop;
  kesmo::test::resetPeakResident();
  const double before = kesmo::test::residentBytes();
  auto         model = std::make_unique<Pellorin>();
  const auto   t0 = Clock::now();
  const auto   result = analyse(*model, samples, threshold, quantize);
  const double elapsed = since(t0);
  const double peak = kesmo::test::peakResidentBytes() - before;
  if (!result.ok())
  {
    std::printf("analysis %5.1f s  threshold %.2f  quantize %d: %6ld frames: refused (\"%s\") after %.3f s, "
                "peak RSS +%.0f MB (budget %.1f GB)\n",
                secs, threshold, quantize, static_cast<long>(frames), result.message().c_str(), elapsed, peak / kMB,
                budgetGB());
    return 2;
  }
  const index  candidates = model->numCandidates();
  const index  step = model->quantizeStep();
  const double estimate =
    std::max(Pellorin::analysisBytes(static_cast<index>(samples.size()), kWindow, kHop, kFFT, kBands),
             Pellorin::fitBytes(frames, kFFT / 2 + 1, candidates));
  const double kept = kesmo::test::residentBytes() - before;
  const auto   t1 = Clock::now();
  model.reset();
  const double destroyed = since(t1);
  std::printf("analysis %5.1f s  threshold %.2f  quantize %d: %6ld frames, step %ld, %10ld candidates: %.3f s, "
              "peak RSS +%.0f MB, estimate %.0f MB (%.2f x), model %.0f MB resident (reserved %.0f MB), "
              "destroyed in %.4f s, then %.0f MB resident\n",
              secs, threshold, quantize, static_cast<long>(frames), static_cast<long>(step),
              static_cast<long>(candidates), elapsed, peak / kMB, estimate / kMB, estimate / peak, kept / kMB,
              Pellorin::modelBytes(frames, kFFT / 2 + 1, candidates) / kMB, destroyed,
              (kesmo::test::residentBytes() - before) / kMB);
  return 0;
}

// The analysis stage by stage, with the functions init() runs, on one set
// of helpers.
int runStages(double secs, double threshold)
{
  using namespace kesmo::algorithm;
  const auto samples = sound(secs);
  const auto view = kesmo::KesmoTensorView<const double, 1>(samples.data(), 0, static_cast<index>(samples.size()));
  const AnalysisSizes sizes{kWindow, kHop, kFFT};
  HelperThreads       helpers;
  auto                t = Clock::now();
  const auto          spectrum = spectrumFrames(view, sizes, &helpers);
  const double        tSpectrum = since(t);
  t = Clock::now();
  const auto   distances = frameDistancesOfSpectrum(spectrum, kBands, kRate, sizes, kJensenShannon, &helpers);
  const double tDistances = since(t);
  t = Clock::now();
  const index  step = Pellorin::findQuantizeStep(distances, &helpers);
  const double tProfile = since(t);
  t = Clock::now();
  const auto   onsets = Pellorin::findOnsets(distances);
  const double tOnsets = since(t);
  t = Clock::now();
  Clock::time_point counted;
  const auto        candidates = Pellorin::fit(
           distances, onsets, step, threshold, false,
           [&](index) {
      counted = Clock::now();
      return true;
    },
           &helpers);
  const double tCount = seconds(counted - t);
  const double tBuild = since(counted);
  std::printf("stages   %5.1f s  threshold %.2f: %6ld frames, %10ld candidates, %ld helpers: spectrum %.3f s, "
              "mel bands and distances %.3f s, lag profile %.3f s, onsets %.3f s, candidate count %.3f s, "
              "candidates and tree %.3f s\n",
              secs, threshold, static_cast<long>(spectrum.rows()), static_cast<long>(candidates->size()),
              static_cast<long>(helpers.size()), tSpectrum, tDistances, tProfile, tOnsets, tCount, tBuild);
  return 0;
}

int runStep(double secs, double threshold)
{
  const auto samples = sound(secs);
  Pellorin   model;
  if (!analyse(model, samples, threshold, false).ok())
  {
    std::printf("step: analysis refused\n");
    return 2;
  }
  kesmo::KesmoTensor<std::complex<double>, 1> frame(kFFT / 2 + 1);
  double                                      info[4];
  std::mt19937                                engine(1);
  std::uniform_real_distribution<double>      fraction(0, 1);
  constexpr int                               kHops = 200000;
  std::vector<std::pair<double, double>>      points(kHops);
  for (auto& [s, e] : points)
  {
    s = fraction(engine);
    e = fraction(engine);
    if (s > e) std::swap(s, e);
  }

  for (bool query : {true, false})
  {
    std::vector<double> times(kHops);
    for (int h = 0; h < kHops; ++h)
    {
      const auto& [s, e] = query ? points[static_cast<std::size_t>(h)] : points[0];
      const auto t0 = Clock::now();
      model.step(s, e, frame, info);
      times[static_cast<std::size_t>(h)] = since(t0) * 1e6;
    }
    const auto summary = kesmo::bench::summarise(times);
    std::printf(
      "step     %5.1f s  threshold %.2f: %10ld candidates, %s: mean %.3f us, 99.9%% %.2f us, worst %.1f us "
      "per hop\n",
      secs, threshold, static_cast<long>(model.numCandidates()),
      query ? "new start and end every hop (a query each)" : "start and end unchanged (no query)     ",
      summary.mean, summary.p999, summary.worst);
  }
  return 0;
}

// The longest sound (in frames, then seconds) whose analysis the budget
// admits, with every pair a candidate at threshold 1 and none at 0.
int runLargest(double threshold)
{
  limitBudget();
  const double budget = kesmo::client::MemoryBudget::availableBytes();
  const index  bins = kFFT / 2 + 1;
  auto         fits = [&](index n) {
    const double pairs = threshold >= 1 ? 0.5 * static_cast<double>(n) * static_cast<double>(n - 1) : 0;
    return Pellorin::analysisBytes((n - 1) * kHop, kWindow, kHop, kFFT, kBands) <= budget &&
           Pellorin::fitBytes(n, bins, static_cast<index>(pairs)) <= budget;
  };
  index lo = 1, hi = 1 << 22;
  while (lo + 1 < hi)
  {
    const index mid = (lo + hi) / 2;
    (fits(mid) ? lo : hi) = mid;
  }
  std::printf("largest  %s: %ld frames = %.1f s fit in a budget of %.1f GB\n",
              threshold >= 1 ? "with every pair a candidate" : "distances alone (no candidates)",
              static_cast<long>(lo), static_cast<double>((lo - 1) * kHop) / kRate, budget / 1073741824.0);
  return 0;
}

int inChild(int (*run)(double, double, bool), double a, double b, bool c)
{
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0)
  {
    const int rc = run(a, b, c);
    std::fflush(stdout);
    std::_Exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int analysisEntry(double secs, double threshold, bool quantize) { return runAnalysis(secs, threshold, quantize); }
int stagesEntry(double secs, double threshold, bool) { return runStages(secs, threshold); }
int stepEntry(double secs, double threshold, bool) { return runStep(secs, threshold); }

} // namespace

int main(int argc, char** argv)
{
  const std::string mode = argc > 1 ? argv[1] : "";
  const double      a = argc > 2 ? std::atof(argv[2]) : 60;
  const double      b = argc > 3 ? std::atof(argv[3]) : 0.3;
  if (mode == "analysis") return runAnalysis(a, b, argc > 4 && std::atoi(argv[4]) != 0);
  if (mode == "stages") return runStages(a, b);
  if (mode == "step") return runStep(a, b);
  if (mode == "largest") return runLargest(argc > 2 ? std::atof(argv[2]) : 1.0);

  std::printf("source %s; 60 s = %ld frames (window %ld, hop %ld, FFT %ld, %ld bands)\n",
              sourcePath() ? sourcePath() : "the shipped recording, repeated",
              static_cast<long>((60 * kRate + kHop) / kHop), static_cast<long>(kWindow), static_cast<long>(kHop),
              static_cast<long>(kFFT), static_cast<long>(kBands));
  inChild(analysisEntry, 60, 0.3, false);
  inChild(analysisEntry, 60, 0.3, true);
  inChild(analysisEntry, 60, 1.0, false);
  inChild(stagesEntry, 60, 0.3, false);
  runLargest(1.0);
  runLargest(0.0);
  inChild(stepEntry, 60, 0.3, false);
  inChild(stepEntry, 60, 1.0, false);
  return 0;
}
