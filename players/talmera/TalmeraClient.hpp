#pragma once

#include "players/talmera/Talmera.hpp"
#include "players/talmera/TalmeraParameters.hpp"
#include "framework/MessageSet.hpp"
#include "framework/ParameterSet.hpp"
#include "framework/PlayerClient.hpp"
#include "framework/Result.hpp"

#include <complex>
#include <memory>

namespace kesmo {
namespace client {
namespace talmera {

/// KesmoTalmera: walks a graph of similar frames, cut at onsets and between
/// spectral clusters, with randomness and forgetting, in stored or rebuilt
/// phases.
class TalmeraClient : public PlayerClient<TalmeraClient, algorithm::Talmera, 2>
{
  using Base = PlayerClient<TalmeraClient, algorithm::Talmera, 2>;

public:
  using ParamDescType = TalmeraParameterList;
  using ParamSetViewType = ParameterSetView<ParamDescType>;

  static constexpr const ParamDescType& getParameterDescriptors() { return TalmeraParameters; }
  static constexpr auto                 getMessageDescriptors()
  {
    return defineMessages(makeMessage("analyze", &TalmeraClient::analyze));
  }

  explicit TalmeraClient(ParamSetViewType& params) : Base(params.template get<kMaxFFTSize>()), mParams(params) {}
  void setParams(ParamSetViewType& params) { mParams = params; }

  /// Non-real-time: analyses channel 0 of the source into a new model that
  /// the next block takes in.
  MessageResult<void> analyze();

  std::shared_ptr<BufferAdaptor> outputBuffer() { return mParams.template get<kOutputBuffer>(); }

  void hop(algorithm::Talmera& model, KesmoTensorView<std::complex<double>, 1> frame, double* info)
  {
    model.step(mParams.template get<kThreshold>(), mParams.template get<kForgetfulness>(),
               mParams.template get<kRandomness>(), mParams.template get<kPhase>(), mParams.template get<kStart>(),
               frame, info);
  }

private:
  ParamSetViewType mParams;
};

} // namespace talmera
} // namespace client
} // namespace kesmo
