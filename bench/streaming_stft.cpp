// Cost of the streaming STFT on the audio thread: one 64-sample block at
// 48 kHz with window 2048, hop 512 and FFT 2048, against the real-time
// budget of such a block (64 / 48000 s). One block in eight holds a hop (the
// inverse transform and overlap-add); the others only read out.

#include "algorithms/STFT.hpp"
#include "core/KesmoTensor.hpp"
#include "framework/FFTParams.hpp"
#include "framework/KesmoContext.hpp"
#include "framework/STFTBufferedProcess.hpp"
#include "framework/STFTParams.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace {

using kesmo::index;
using Complex = std::complex<double>;
using Process = kesmo::client::STFTBufferedProcess<kesmo::client::STFTParamsSet>;

constexpr index  kWindow = 2048;
constexpr index  kHop = 512;
constexpr index  kFFT = 2048;
constexpr index  kBlock = 64;
constexpr double kBudgetSeconds = 64.0 / 48000.0;

/// Frames of a second of noise, replayed in order by the step as a player
/// replays stored frames.
kesmo::KesmoTensor<Complex, 2> storedFrames()
{
  std::mt19937                     engine(7);
  std::uniform_real_distribution<> noise(-0.5, 0.5);
  std::vector<double>              sound(48000);
  for (double& s : sound) s = noise(engine);
  kesmo::algorithm::STFT         stft(kWindow, kFFT, kHop, 0);
  const index                    frames = kesmo::algorithm::STFT::numFrames(48000, kHop);
  kesmo::KesmoTensor<Complex, 2> spectrum(frames, kFFT / 2 + 1);
  stft.process(kesmo::KesmoTensorView<const double, 1>(sound.data(), 0, 48000), spectrum);
  return spectrum;
}

struct Rig
{
  kesmo::client::STFTParamsSet                  settings{kesmo::client::STFTParams};
  Process                                       process{16384};
  kesmo::client::KesmoContext                   context;
  std::vector<float>                            block = std::vector<float>(kBlock);
  std::vector<kesmo::KesmoTensorView<float, 1>> outputs{kesmo::KesmoTensorView<float, 1>(block.data(), 0, kBlock)};
  kesmo::KesmoTensor<Complex, 2>                frames = storedFrames();
  index                                         next = 0;

  Rig()
  {
    settings.set<0>(kesmo::client::FFTParams(kWindow, kHop, kFFT));
    // The transforms are built off the audio thread, as an analysis does.
    auto transforms = kesmo::client::ResynthesisTransforms::build(Process::sizesOf(kWindow, kHop, kFFT), 1);
    process.adopt(transforms);
    run(); // sizes the ring
  }

  void run()
  {
    process.processOutput(settings, outputs, context, [this](kesmo::KesmoTensorView<Complex, 2> frame) {
      const Complex* source = frames.data() + next * frames.cols();
      for (index k = 0; k < frame.cols(); ++k) frame(0, k) = source[k];
      next = next + 1 < frames.rows() ? next + 1 : 0;
    });
  }
};

/// Percent of the real-time budget of one block (64 / 48000 s) that a block
/// costs, from the seconds measured over `blocks` blocks.
void setBudgetPercent(benchmark::State& state, double seconds, double blocks)
{
  state.counters["budget_pct"] = blocks > 0 ? 100.0 * seconds / (blocks * kBudgetSeconds) : 0.0;
}

/// Mean cost of a block over the hop cycle.
void streamingBlock(benchmark::State& state)
{
  Rig    rig;
  double seconds = 0.0;
  for (auto _ : state)
  {
    const auto start = std::chrono::steady_clock::now();
    rig.run();
    const auto   stop = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(stop - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    benchmark::DoNotOptimize(rig.block.data());
  }
  setBudgetPercent(state, seconds, static_cast<double>(state.iterations()));
}
BENCHMARK(streamingBlock)->UseManualTime()->Unit(benchmark::kMicrosecond);

/// Cost of the block that holds the hop, the worst block of the cycle.
void streamingHopBlock(benchmark::State& state)
{
  Rig    rig;
  double seconds = 0.0;
  while (rig.process.framePosition() != 0) rig.run(); // the next block starts with a hop
  for (auto _ : state)
  {
    const auto start = std::chrono::steady_clock::now();
    rig.run();
    const auto   stop = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(stop - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    for (index b = 1; b < kHop / kBlock; ++b) rig.run();
    benchmark::DoNotOptimize(rig.block.data());
  }
  setBudgetPercent(state, seconds, static_cast<double>(state.iterations()));
}
BENCHMARK(streamingHopBlock)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
