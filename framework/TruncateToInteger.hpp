#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace kesmo {
namespace client {

/// Truncates toward zero like a cast, but defined for every input: NaN gives
/// 0 and values beyond the target range (infinities included) saturate at
/// its ends. A plain cast of such values is undefined behaviour.
inline std::int64_t truncateToInt64(double value)
{
  if (std::isnan(value)) return 0;
  // -2^63 and 2^63 are exact doubles; everything strictly between them
  // truncates into range.
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (value < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

/// As truncateToInt64, into 32 bits.
inline std::int32_t truncateToInt32(double value)
{
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483649.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

} // namespace client
} // namespace kesmo
