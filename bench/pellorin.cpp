// Cost of the looping player's model: the analysis of a long sound (wall
// time and peak memory, each configuration in a process of its own so that
// the peak is its own) and the per-hop step on the audio thread, with and
// without a nearest-candidate query.
//
//   bench_pellorin                      every figure below
//   bench_pellorin analysis SECONDS THRESHOLD [QUANTIZE]
//   bench_pellorin step SECONDS THRESHOLD
//   bench_pellorin largest THRESHOLD    longest sound whose analysis fits
//                                       (threshold 1: every pair; below: no candidates)

#include "framework/MemoryBudget.hpp"
#include "bench/BenchSupport.hpp"
#include "players/pellorin/Pellorin.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using kesmo::index;
using kesmo::algorithm::Pellorin;
using Clock = std::chrono::steady_clock;

const char* const kRecording = kesmo::bench::kSpeech;
constexpr index kRate = 44100;
constexpr index kWindow = 1024;
constexpr index kHop = 512;
constexpr index kFFT = 1024;
constexpr index kBands = 64;
constexpr index kJensenShannon = 7;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double peakMegabytes() { return kesmo::bench::peakResidentMB(); }

// The recording repeated to `secs` seconds.
std::vector<double> sound(double secs)
{
  static const kesmo::bench::WavChannel recording = kesmo::bench::readWavChannel0(kRecording);
  if (recording.samples.empty())
  {
    std::fprintf(stderr, "cannot read %s\n", kRecording);
    std::exit(1);
  }
  return kesmo::bench::repeated(recording, secs);
}

index framesOf(double secs) { return (static_cast<index>(secs * kRate) + kHop) / kHop; }

bool analyse(Pellorin& model, const std::vector<double>& samples, double threshold, bool quantize)
{
  double info[4];
  try
  {
    model.init(kesmo::KesmoTensorView<const double, 1>(samples.data(), 0, static_cast<index>(samples.size())), kRate,
               kWindow, kFFT, kHop, kBands, kJensenShannon, threshold, quantize,
               kesmo::KesmoTensorView<double, 1>(info, 0, 4));
    return true;
  }
  catch (const std::bad_alloc&)
  {
    return false;
  }
}

int runAnalysis(double secs, double threshold, bool quantize)
{
  const auto samples = sound(secs);
  const double before = peakMegabytes();
  Pellorin model;
  const auto t0 = Clock::now();
  const bool done = analyse(model, samples, threshold, quantize);
  const auto t1 = Clock::now();
  if (!done)
  {
    std::printf("analysis %5.1f s  threshold %.2f  quantize %d: refused (would not fit) after %.3f s\n", secs,
                threshold, quantize, seconds(t1 - t0));
    return 2;
  }
  const double peak = peakMegabytes();
  // The tree's share of the analysis: the same tree built once more.
  const auto t2 = Clock::now();
  const kesmo::algorithm::KDTree tree(model.mCandidates);
  const auto t3 = Clock::now();
  const double candidateEstimate = Pellorin::candidateBytes(model.mNumCandidates) / 1048576.0;
  std::printf("analysis %5.1f s  threshold %.2f  quantize %d: %6ld frames, step %ld, %9ld candidates: "
              "%.3f s (tree build %.3f s), peak RSS %.0f MB (%.0f MB before; candidate estimate %.0f MB)\n",
              secs, threshold, quantize, static_cast<long>(model.mNumFrames), static_cast<long>(model.mQuantizeStep),
              static_cast<long>(model.mNumCandidates), seconds(t1 - t0), seconds(t3 - t2), peak, before,
              candidateEstimate);
  return tree.size() == model.mNumCandidates ? 0 : 1;
}

int runStep(double secs, double threshold)
{
  const auto samples = sound(secs);
  Pellorin model;
  if (!analyse(model, samples, threshold, false))
  {
    std::printf("step: analysis refused\n");
    return 2;
  }
  kesmo::KesmoTensor<std::complex<double>, 1> frame(kFFT / 2 + 1);
  double info[4];
  std::mt19937 engine(1);
  std::uniform_real_distribution<double> fraction(0, 1);
  constexpr int kHops = 200000;
  std::vector<std::pair<double, double>> points(kHops);
  for (auto& [s, e] : points)
  {
    s = fraction(engine);
    e = fraction(engine);
    if (s > e) std::swap(s, e);
  }

  for (bool query : {true, false})
  {
    double worst = 0, total = 0;
    for (int h = 0; h < kHops; ++h)
    {
      const auto& [s, e] = query ? points[static_cast<std::size_t>(h)] : points[0];
      const auto t0 = Clock::now();
      model.step(s, e, frame, info);
      const double us = seconds(Clock::now() - t0) * 1e6;
      worst = std::max(worst, us);
      total += us;
    }
    std::printf("step     %5.1f s  threshold %.2f: %9ld candidates, %s: mean %.3f us, worst %.1f us per hop\n", secs,
                threshold, static_cast<long>(model.mNumCandidates),
                query ? "new start and end every hop (a query each)" : "start and end unchanged (no query)     ",
                total / kHops, worst);
  }
  return 0;
}

// The longest sound (in frames, then seconds) whose analysis at `threshold`
// passes the memory guard, with every pair a candidate at threshold 1.
int runLargest(double threshold)
{
  const double half = 0.5 * kesmo::client::physicalMemoryBytes();
  index lo = 1, hi = 1 << 22;
  auto fits = [&](index n) {
    const double model = Pellorin::analysisBytes((n - 1) * kHop, kWindow, kHop, kFFT, kBands);
    const double pairs = threshold >= 1 ? 0.5 * static_cast<double>(n) * static_cast<double>(n - 1) : 0;
    return model + Pellorin::candidateBytes(static_cast<index>(pairs)) <= half;
  };
  while (lo + 1 < hi)
  {
    const index mid = (lo + hi) / 2;
    (fits(mid) ? lo : hi) = mid;
  }
  std::printf("largest  %s: %ld frames = %.1f s fit in half of %.1f GB\n",
              threshold >= 1 ? "with every pair a candidate" : "distances alone (no candidates)",
              static_cast<long>(lo), static_cast<double>((lo - 1) * kHop) / kRate, 2 * half / 1073741824.0);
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
int stepEntry(double secs, double threshold, bool) { return runStep(secs, threshold); }

} // namespace

int main(int argc, char** argv)
{
  const std::string mode = argc > 1 ? argv[1] : "";
  const double a = argc > 2 ? std::atof(argv[2]) : 60;
  const double b = argc > 3 ? std::atof(argv[3]) : 0.3;
  if (mode == "analysis") return runAnalysis(a, b, argc > 4 && std::atoi(argv[4]) != 0);
  if (mode == "step") return runStep(a, b);
  if (mode == "largest") return runLargest(argc > 2 ? std::atof(argv[2]) : 1.0);

  std::printf("60 s = %ld frames (window %ld, hop %ld, FFT %ld, %ld bands)\n", static_cast<long>(framesOf(60)),
              static_cast<long>(kWindow), static_cast<long>(kHop), static_cast<long>(kFFT),
              static_cast<long>(kBands));
  inChild(analysisEntry, 60, 0.3, false);
  inChild(analysisEntry, 60, 0.3, true);
  inChild(analysisEntry, 60, 1.0, false);
  runLargest(1.0);
  runLargest(0.0);
  inChild(stepEntry, 60, 0.3, false);
  inChild(stepEntry, 60, 1.0, false);
  return 0;
}
