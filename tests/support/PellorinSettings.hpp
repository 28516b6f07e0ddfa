#pragma once

// The analysis that the looping player's tests and benchmark run: the
// player's default settings (window 1024, its hop and FFT size, 64 mel
// bands) on sound at 44.1 kHz, under the Jensen-Shannon distance.

#include "algorithms/DistanceFuncs.hpp"
#include "core/KesmoIndex.hpp"

namespace kesmo {
namespace test {
namespace pellorin {

constexpr index kWindow = 1024;
constexpr index kHop = 512;
constexpr index kFFT = 1024;
constexpr index kBins = kFFT / 2 + 1;
constexpr index kBands = 64;
constexpr index kRate = 44100;
constexpr index kJensenShannon = static_cast<index>(algorithm::Distance::kJensenShannon);

} // namespace pellorin
} // namespace test
} // namespace kesmo
