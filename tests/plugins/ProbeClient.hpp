#pragma once

// A client used only by the tests: its analysis reads the source buffer (and
// can be told to take its time), so the instance table, the commands and the
// query unit can be exercised without a real player.

#include "framework/KesmoContext.hpp"
#include "framework/MessageSet.hpp"
#include "framework/ParameterDescriptorSet.hpp"
#include "framework/ParameterSet.hpp"
#include "framework/Result.hpp"
#include "framework/SourceBuffer.hpp"
#include "core/KesmoTensor.hpp"

#include <chrono>
#include <thread>
#include <vector>

namespace kesmo {
namespace client {
namespace probe {

inline constexpr auto ProbeParameters = defineParameters(
  InputBufferParam("source", "Source Buffer"),
  LongParam("delay", "Analysis delay (ms)", 0, Min(0), Max(1000)),
  BufferParam("outputBuffer", "Output buffer"),
  FFTParam<4>("fftSettings", "FFT Settings", 1024, -1, -1),
  LongParam<Fixed<true>>("maxFFTSize", "Maxiumm FFT Size", 16384, Min(4), PowerOfTwo{}));

class ProbeClient
{
public:
  using ParamDescType = std::decay_t<decltype(ProbeParameters)>;
  using ParamSetViewType = ParameterSetView<ParamDescType>;

  static constexpr const ParamDescType& getParameterDescriptors() { return ProbeParameters; }
  static constexpr auto getMessageDescriptors() { return defineMessages(makeMessage("analyze", &ProbeClient::analyze)); }

  explicit ProbeClient(ParamSetViewType& params) : mParams(params) {}
  void setParams(ParamSetViewType& params) { mParams = params; }

  index audioChannelsIn() const { return 0; }
  index audioChannelsOut() const { return 1; }
  index controlChannelsOut() const { return 0; }
  void  sampleRate(double rate) { mSampleRate = rate; }

  MessageResult<void> analyze()
  {
    const auto params = mParams.snapshot();
    const auto delay = params.template get<1>();
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    const auto&            source = params.template get<0>();
    KesmoTensor<double, 1> samples;
    double                 rate = 0;
    Result                 read = readSourceChannel(source, samples, rate);
    if (!read.ok()) return read;
    mFrames = samples.size();
    return OK();
  }

  void process(std::vector<KesmoTensorView<float, 1>>&, std::vector<KesmoTensorView<float, 1>>&, KesmoContext&) {}

private:
  ParamSetViewType mParams;
  double           mSampleRate{0};
  index            mFrames{0};
};

} // namespace probe
} // namespace client
} // namespace kesmo
