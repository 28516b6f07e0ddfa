#pragma once

#include "framework/ParameterDescriptorSet.hpp"
#include "framework/ParameterSet.hpp"

namespace kesmo {
namespace client {

/// A client's own resynthesis settings, from which the streaming STFT takes
/// its sizes: the analysed model's window, hop and FFT size are copied in at
/// each hand-over, and "maxFFTSize" stays at its default. No constraint pass
/// runs over a set of this list.
inline constexpr auto STFTParams =
  defineParameters(FFTParam<1>("fftSettings", "FFT Settings", 1024, -1, -1),
                   LongParam<Fixed<true>>("maxFFTSize", "Maxiumm FFT Size", 16384, Min(4), PowerOfTwo{}));

using STFTParamsDescriptors = std::decay_t<decltype(STFTParams)>;
using STFTParamsSet = ParameterSet<STFTParamsDescriptors>;

} // namespace client
} // namespace kesmo
