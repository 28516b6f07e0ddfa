#pragma once

#include "framework/ParameterDescriptorSet.hpp"

#include <type_traits>

namespace kesmo {
namespace client {
namespace suvasta {

/// The KesmoSuvasta parameters, in the order of the OSC values and the
/// query unit's controls (12 values: the FFT settings take three).
inline constexpr auto SuvastaParameters = defineParameters(
  InputBufferParam("source", "Source Buffer"), LongParam("numBands", "Number of Mel bands", 64),
  FloatParam("threshold", "Threshold", 0.3, Min(0), Max(1)),
  LongParam("minDur", "Min duration (frames)", 10, Min(1)),
  LongParam("minDist", "Min distance (frames)", 10, Min(1)), LongParam("forget", "Forget time (frames)", 1, Min(1)),
  FloatParam("start", "Start point", 0.0, Min(0), Max(1)), BufferParam("outputBuffer", "Actual start/end points"),
  FFTParam<9>("fftSettings", "FFT Settings", 2048, 512, -1),
  LongParam<Fixed<true>>("maxFFTSize", "Maxiumm FFT Size", 16384, Min(4), PowerOfTwo{}));

using SuvastaParameterList = std::decay_t<decltype(SuvastaParameters)>;

enum SuvastaParameterIndex : std::size_t
{
  kSource,
  kNumBands,
  kThreshold,
  kMinDur,
  kMinDist,
  kForget,
  kStart,
  kOutputBuffer,
  kFFTSettings,
  kMaxFFTSize
};

} // namespace suvasta
} // namespace client
} // namespace kesmo
