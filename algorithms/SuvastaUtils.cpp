#include "algorithms/SuvastaUtils.hpp"

#include <chrono>
#include <exception>

namespace kesmo {
namespace algorithm {

namespace {

std::mt19937::result_type deviceSeed()
{
  try
  {
    std::random_device device("default");
    return device();
  }
  catch (const std::exception&)
  {
    // No usable random device: a model must still be buildable, and it is
    // only the seed of per-hop choices, so the clock will do.
    return static_cast<std::mt19937::result_type>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count());
  }
}

} // namespace

SuvastaUtils::SuvastaUtils() : SuvastaUtils(deviceSeed()) {}

SuvastaUtils::SuvastaUtils(std::mt19937::result_type seed) : mRandomEngine(seed) { mMedianFilter.init(5); }

} // namespace algorithm
} // namespace kesmo
