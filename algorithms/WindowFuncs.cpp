/*
 * Fills arrays with analysis windows and looks the fill functions up by key. Callers get a plain
 * function pointer from one of the two lookups, both of which end in the same static table, and
 * then call it with a length and an output array they own. The fill functions keep no state.
 */
#include "algorithms/WindowFuncs.hpp"

#include <cmath>

namespace kesmo {
namespace algorithm {

namespace {

constexpr double kPi = 3.14159265358979323846;

// For n = 4 this gives 0, 0.5, 1, 0.5: the closing zero would be sample n, which is not written.
// With n = 0 the loop never runs, so nothing is divided by zero.
void hann(index n, double* out)
{
  const double size = static_cast<double>(n);
  for (index i = 0; i < n; ++i) out[i] = 0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / size);
}

// The slope of hann() per sample, not per second: differentiating its cosine by i brings out 2 pi
// / n, halved by the 0.5.
void hannDerivative(index n, double* out)
{
  const double size = static_cast<double>(n);
  for (index i = 0; i < n; ++i) out[i] = (kPi / size) * std::sin(2.0 * kPi * static_cast<double>(i) / size);
}

void hamming(index n, double* out)
{
  const double size = static_cast<double>(n);
  for (index i = 0; i < n; ++i) out[i] = 0.54 - 0.46 * std::cos(2.0 * kPi * static_cast<double>(i) / size);
}

void blackmanHarris(index n, double* out)
{
  const double size = static_cast<double>(n);
  for (index i = 0; i < n; ++i)
  {
    const double x = static_cast<double>(i);
    out[i] = 0.35875 - 0.48829 * std::cos(2.0 * kPi * x / size) + 0.14128 * std::cos(4.0 * kPi * x / size) -
             0.01168 * std::cos(6.0 * kPi * x / size);
  }
}

void gaussian(index n, double* out)
{
  if (n < 1) return;
  const index h = (n - 1) / 2;
  // Integer division: n = 8 gives h = 3 and t = 2, so out[3] is 1 and out[0] and out[6] are exp(-9
  // / 8), about 0.325.
  const index t = n / 3;
  for (index j = -h; j <= h; ++j)
  {
    // The centre is 1 whatever the width; for N < 3 (t = 0) it is the only
    // sample and would otherwise be exp(-0 / 0).
    out[h + j] = j == 0 ? 1.0 : std::exp(-static_cast<double>(j * j) / static_cast<double>(2 * t * t));
  }
}

} // namespace

const WindowFuncs::MapType& WindowFuncs::map()
{
  // A new window needs an entry here as well as its enum value, or find() returns empty for it.
  static const MapType table{{WindowTypes::kHann, &hann},
                             {WindowTypes::kHannDerivative, &hannDerivative},
                             {WindowTypes::kHamming, &hamming},
                             {WindowTypes::kBlackmanHarris, &blackmanHarris},
                             {WindowTypes::kGaussian, &gaussian}};
  return table;
}

std::optional<WindowFuncs::WindowFuncType> WindowFuncs::find(WindowTypes type)
{
  const MapType& table = map();
  const auto     entry = table.find(type);
  if (entry == table.end()) return std::nullopt;
  return entry->second;
}

std::optional<WindowFuncs::WindowFuncType> WindowFuncs::find(index type)
{
  // A type beyond the key type's range cannot name an entry; converting it
  // could otherwise alias a valid key.
  if (type < INT32_MIN || type > INT32_MAX) return std::nullopt;
  // The enum's underlying type is fixed, so an unlisted value such as 7 converts validly and
  // simply misses in the table.
  return find(static_cast<WindowTypes>(static_cast<std::int32_t>(type)));
}

} // namespace algorithm
} // namespace kesmo
