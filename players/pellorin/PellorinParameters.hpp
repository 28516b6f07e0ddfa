#pragma once

#include "framework/ParameterDescriptorSet.hpp"

#include <type_traits>

namespace kesmo {
namespace client {
namespace pellorin {

/// The KesmoPellorin parameters, in the order of the OSC values and the
/// query unit's controls (11 values: the FFT settings take three). The start
/// point never passes the end point: the second round of every constraint
/// pass lowers it to the end.
inline constexpr auto PellorinParameters = defineParameters(
  InputBufferParam("source", "Source Buffer"), LongParam("numBands", "Number of Mel bands", 64),
  FloatParam("threshold", "Threshold", 0.3, Min(0), Max(1.0)), EnumParam("quantize", "Quantize", 0, "No", "Yes"),
  FloatParam("start", "start point", 0.0, Min(0), Max(1), UpperLimit<5>()),
  FloatParam("end", "end point", 1.0, Min(0), Max(1), LowerLimit<4>()),
  BufferParam("outputBuffer", "Actual start/end points"), FFTParam<8>("fftSettings", "FFT Settings", 1024, -1, -1),
  LongParam<Fixed<true>>("maxFFTSize", "Maxiumm FFT Size", 16384, Min(4), PowerOfTwo{}));

using PellorinParameterList = std::decay_t<decltype(PellorinParameters)>;

enum PellorinParameterIndex : std::size_t
{
  kSource,
  kNumBands,
  kThreshold,
  kQuantize,
  kStart,
  kEnd,
  kOutputBuffer,
  kFFTSettings,
  kMaxFFTSize
};

} // namespace pellorin
} // namespace client
} // namespace kesmo
