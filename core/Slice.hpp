#pragma once

#include "core/KesmoIndex.hpp"

namespace kesmo {

/// Selection along one dimension: `count` elements from `start`, `stride`
/// apart. A negative count selects everything from start to the end. How a
/// selection that does not fit is clamped is up to the shape it is applied to
/// (KesmoTensorSlice::select).
struct Slice
{
  index start;
  index count = -1;
  index stride = 1;

  constexpr Slice(index start, index count = -1, index stride = 1) : start(start), count(count), stride(stride) {}
};

} // namespace kesmo
