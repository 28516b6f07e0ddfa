#pragma once

#include "framework/ParameterDescriptorSet.hpp"

#include <type_traits>

namespace kesmo {
namespace client {
namespace talmera {

/// The KesmoTalmera parameters, in the order of the OSC values and the
/// query unit's controls (13 values: the FFT settings take three).
inline constexpr auto TalmeraParameters = defineParameters(
  InputBufferParam("source", "Source Buffer"), LongParam("numBands", "Number of Mel bands", 64),
  FloatParam("threshold", "Threshold", 0.3, Min(0), Max(1.0)),
  LongParam("nClusters", "Number of clusters", 10, Min(0), Max(50)),
  LongParam("forgetfulness", "Forgetfulness", 100, Min(0)),
  FloatParam("randomness", "Randomness", 0.1, Min(0), Max(1.0)),
  EnumParam("phase", "Phase generation", 1, "Original", "RTPGHI"),
  FloatParam("start", "Start point", 0.0, Min(0), Max(1)), BufferParam("outputBuffer", "Output buffer"),
  FFTParam<10>("fftSettings", "FFT Settings", 2048, 512, -1),
  LongParam<Fixed<true>>("maxFFTSize", "Maxiumm FFT Size", 16384, Min(4), PowerOfTwo{}));

using TalmeraParameterList = std::decay_t<decltype(TalmeraParameters)>;

enum TalmeraParameterIndex : std::size_t
{
  kSource,
  kNumBands,
  kThreshold,
  kNClusters,
  kForgetfulness,
  kRandomness,
  kPhase,
  kStart,
  kOutputBuffer,
  kFFTSettings,
  kMaxFFTSize
};

} // namespace talmera
} // namespace client
} // namespace kesmo
