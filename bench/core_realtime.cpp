// Cost of the tensor-core and k-d tree operations that run on the audio
// thread: handing out one block from the output ring, and the single-nearest
// loop-candidate query against the general k-nearest query it replaces.

#include "algorithms/KDTree.hpp"
#include "core/KesmoSink.hpp"

#include <benchmark/benchmark.h>
#include <random>

namespace {

using kesmo::index;

kesmo::algorithm::KDTree candidateTree(index n)
{
  // Loop candidates are [start frame, end frame] pairs of whole numbers.
  std::mt19937                       engine(1);
  std::uniform_int_distribution<int> frame(0, 5000);
  kesmo::KesmoDataSet                set(2);
  double                             point[2];
  for (index i = 0; set.size() < n; ++i)
  {
    point[0] = frame(engine);
    point[1] = point[0] + frame(engine) % 400;
    set.add(std::to_string(i), kesmo::KesmoTensorView<const double, 1>(point, 0, 2));
  }
  return kesmo::algorithm::KDTree(set);
}

void outAndZeroBlock(benchmark::State& state)
{
  kesmo::KesmoSink<double> sink(1, 16384);
  sink.reset(64);
  kesmo::KesmoTensor<double, 2> out(1, 64);
  for (auto _ : state)
  {
    sink.outAndZero(out, 0, 64, kesmo::Slice(0, 1), true);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(outAndZeroBlock);

void nearestCandidate(benchmark::State& state)
{
  const auto tree = candidateTree(state.range(0));
  double     s = 0;
  for (auto _ : state)
  {
    s = s > 5000 ? 0 : s + 37;
    benchmark::DoNotOptimize(tree.nearest(s, s + 150).row);
  }
}
BENCHMARK(nearestCandidate)->Arg(1000)->Arg(100000);

void kNearestOne(benchmark::State& state)
{
  const auto tree = candidateTree(state.range(0));
  double     q[2] = {0, 0};
  for (auto _ : state)
  {
    q[0] = q[0] > 5000 ? 0 : q[0] + 37;
    q[1] = q[0] + 150;
    benchmark::DoNotOptimize(tree.kNearest(kesmo::KesmoTensorView<const double, 1>(q, 0, 2), 1, 0));
  }
}
BENCHMARK(kNearestOne)->Arg(1000)->Arg(100000);

} // namespace

BENCHMARK_MAIN();
