#pragma once

#include <cstdint>

namespace kesmo {

/// Reinterpret the bits of an unsigned 64-bit value as signed (two's
/// complement), with no range check.
constexpr std::int64_t asSigned(std::uint64_t value) noexcept { return static_cast<std::int64_t>(value); }

/// Reinterpret the bits of a signed 64-bit value as unsigned, with no range check.
constexpr std::uint64_t asUnsigned(std::int64_t value) noexcept { return static_cast<std::uint64_t>(value); }

} // namespace kesmo
