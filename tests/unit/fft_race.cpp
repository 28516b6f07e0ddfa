// Threads that make setups, transform and look the tables up at the same
// time, including the very first plan of each size and the first use of
// each table, which happen inside the threads.

#include "algorithms/DistanceFuncs.hpp"
#include "algorithms/FFT.hpp"
#include "algorithms/WindowFuncs.hpp"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using Index = kesmo::index;
using kesmo::algorithm::DistanceFuncs;
using kesmo::algorithm::FFT;
using kesmo::algorithm::IFFT;
using kesmo::algorithm::WindowFuncs;

TEST(FFTRace, SetupsAndTransformsOnManyThreadsAtOnce)
{
  constexpr int            kThreads = 8;
  std::atomic<bool>        go{false};
  std::atomic<int>         failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
  {
    threads.emplace_back([t, &go, &failures]() {
      while (!go.load()) std::this_thread::yield();
      if (WindowFuncs::map().size() != 5 || DistanceFuncs::map().size() != 8) ++failures;
      for (int round = 0; round < 20; ++round)
      {
        // Sizes overlap between threads, so the same size is planned by one
        // and found by the others.
        const Index         n = Index(1) << (1 + (t + round) % 12);
        FFT                 forward(n);
        IFFT                inverse(n);
        std::vector<double> x(static_cast<std::size_t>(n));
        for (Index m = 0; m < n; ++m) x[static_cast<std::size_t>(m)] = std::sin(0.1 * static_cast<double>(m + t));
        const auto y = inverse.process(forward.process(x.data(), n));
        for (Index m = 0; m < n; ++m)
          if (std::abs(y(m) / static_cast<double>(n) - x[static_cast<std::size_t>(m)]) > 1e-12) ++failures;
      }
    });
  }
  go.store(true);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}
