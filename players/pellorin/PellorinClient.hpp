#pragma once

#include "players/pellorin/Pellorin.hpp"
#include "players/pellorin/PellorinParameters.hpp"
#include "framework/MessageSet.hpp"
#include "framework/ParameterSet.hpp"
#include "framework/PlayerClient.hpp"
#include "framework/Result.hpp"

#include <complex>
#include <memory>

namespace kesmo {
namespace client {
namespace pellorin {

/// KesmoPellorin: loops the analysed frames between the loop candidate
/// nearest to the user's start and end points.
class PellorinClient : public PlayerClient<PellorinClient, algorithm::Pellorin, 4>
{
  using Base = PlayerClient<PellorinClient, algorithm::Pellorin, 4>;

public:
  using ParamDescType = PellorinParameterList;
  using ParamSetViewType = ParameterSetView<ParamDescType>;

  static constexpr const ParamDescType& getParameterDescriptors() { return PellorinParameters; }
  static constexpr auto                 getMessageDescriptors()
  {
    return defineMessages(makeMessage("analyze", &PellorinClient::analyze));
  }

  explicit PellorinClient(ParamSetViewType& params) : Base(params.template get<kMaxFFTSize>()), mParams(params) {}
  void setParams(ParamSetViewType& params) { mParams = params; }

  /// Non-real-time: analyses channel 0 of the source into a new model that
  /// the next block takes in.
  MessageResult<void> analyze();

  std::shared_ptr<BufferAdaptor> outputBuffer() { return mParams.template get<kOutputBuffer>(); }

  void hop(algorithm::Pellorin& model, KesmoTensorView<std::complex<double>, 1> frame, double* info)
  {
    model.step(mParams.template get<kStart>(), mParams.template get<kEnd>(), frame, info);
  }

private:
  ParamSetViewType mParams;
};

} // namespace pellorin
} // namespace client
} // namespace kesmo
