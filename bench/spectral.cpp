// Cost of the analysis stages that every player runs on the non-real-time
// thread: the Jensen-Shannon distance matrix of 5000 mel frames of 64 bands
// (target: under 1 s on 8 cores), and the STFT of 60 s of sound at 44.1 kHz
// with window 2048 and hop 512. The distance matrix runs on as many helpers
// as the process's CPUs (run it under taskset for fewer), and on a single
// helper for the cost of one core.

#include "algorithms/DistanceMatrix.hpp"
#include "algorithms/HelperThreads.hpp"
#include "algorithms/STFT.hpp"
#include "core/KesmoTensor.hpp"

#include <benchmark/benchmark.h>
#include <cmath>
#include <complex>
#include <random>
#include <sys/resource.h>
#include <vector>

namespace {

using kesmo::index;

// User and system time of every thread of the process so far, in seconds.
double processSeconds()
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

void distanceMatrixJensenShannon(benchmark::State& state)
{
  const index                            rows = state.range(0), bands = state.range(1);
  std::mt19937                           engine(1);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  Eigen::MatrixXd                        mel(rows, bands);
  for (index i = 0; i < mel.size(); ++i) mel.data()[i] = uniform(engine) < 0.05 ? 0.0 : uniform(engine);
  kesmo::algorithm::HelperThreads helpers(state.range(2));
  const double                    cpuBefore = processSeconds();
  for (auto _ : state)
  {
    auto d = kesmo::algorithm::DistanceMatrix(mel, 7, &helpers);
    benchmark::DoNotOptimize(d->data());
  }
  state.counters["threads"] = static_cast<double>(helpers.size());
  // The work of all threads, which other load on the machine hardly changes.
  state.counters["cpu_s"] = (processSeconds() - cpuBefore) / static_cast<double>(state.iterations());
}
// Helpers: 0 for one per usable CPU, 1 for the cost on one core.
BENCHMARK(distanceMatrixJensenShannon)
  ->Args({5000, 64, 0})
  ->Args({5000, 64, 1})
  ->Unit(benchmark::kMillisecond)
  ->UseRealTime()
  ->MinTime(3);

// What one parallel section costs beyond its work: a loop of one trivial
// task per helper, as the many small products of an iterative solver make.
void helperLoopOverhead(benchmark::State& state)
{
  kesmo::algorithm::HelperThreads helpers;
  std::vector<double>             out(static_cast<std::size_t>(helpers.size()) + 1);
  for (auto _ : state)
  {
    helpers.parallelFor(helpers.size(), [&](index i) { out[static_cast<std::size_t>(i)] += 1.0; });
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["threads"] = static_cast<double>(helpers.size());
}
BENCHMARK(helperLoopOverhead)->Unit(benchmark::kMicrosecond)->UseRealTime();

void stftOfOneMinute(benchmark::State& state)
{
  const index         samples = 60 * 44100, window = 2048, hop = 512;
  std::vector<double> audio(static_cast<std::size_t>(samples));
  for (index i = 0; i < samples; ++i)
    audio[static_cast<std::size_t>(i)] =
      std::sin(0.01 * static_cast<double>(i)) * std::cos(1e-5 * static_cast<double>(i));
  kesmo::algorithm::STFT                      stft(window, window, hop, 0);
  kesmo::KesmoTensor<std::complex<double>, 2> spectrum(kesmo::algorithm::STFT::numFrames(samples, hop),
                                                       window / 2 + 1);
  for (auto _ : state)
  {
    stft.process(kesmo::KesmoTensorView<const double, 1>(audio.data(), 0, samples), spectrum);
    benchmark::DoNotOptimize(spectrum.data());
  }
}
BENCHMARK(stftOfOneMinute)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
