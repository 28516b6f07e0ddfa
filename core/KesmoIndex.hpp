#pragma once

#include <cstddef>

namespace kesmo {

/// Signed 64-bit element count, offset and stride of the tensor core.
using index = std::ptrdiff_t;

} // namespace kesmo
