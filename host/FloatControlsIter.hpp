#pragma once

#include "host/UnitFields.hpp"
#include "core/KesmoIndex.hpp"

#include <cstddef>

namespace kesmo {
namespace client {

/// Cursor over a unit's parameter controls: count input buffers of which
/// the first sample is the control's value. The array of buffer pointers
/// lies in the synth's memory and may be misaligned (see UnitFields).
class FloatControlsIter
{
public:
  FloatControlsIter() = default;
  FloatControlsIter(float** values, index count) : mValues(values), mCount(count > 0 && values ? count : 0) {}

  /// Back to the first control, over the given input buffers (a unit's
  /// input pointers can change between blocks).
  void reset(float** values)
  {
    mValues = values;
    if (!values) mCount = 0;
    mPos = 0;
  }

  index size() const { return mCount; }
  index position() const { return mPos; }
  index remain() const { return mCount - mPos; }

  /// The next control's value; 0 when none is left.
  float next()
  {
    return mPos < mCount ? impl::loadUnalignedElement<float*>(mValues, static_cast<std::size_t>(mPos++))[0] : 0.f;
  }

private:
  float** mValues{nullptr};
  index   mCount{0};
  index   mPos{0};
};

} // namespace client
} // namespace kesmo
