#pragma once

#include "players/suvasta/Suvasta.hpp"
#include "players/suvasta/SuvastaParameters.hpp"
#include "framework/MessageSet.hpp"
#include "framework/ParameterSet.hpp"
#include "framework/PlayerClient.hpp"
#include "framework/Result.hpp"

#include <complex>
#include <memory>

namespace kesmo {
namespace client {
namespace suvasta {

/// KesmoSuvasta: plays the analysed frames in order for a minimum number of
/// hops, then jumps at random to a graph neighbour far enough away whose
/// transition has not been taken recently.
class SuvastaClient : public PlayerClient<SuvastaClient, algorithm::Suvasta, 2>
{
  using Base = PlayerClient<SuvastaClient, algorithm::Suvasta, 2>;

public:
  using ParamDescType = SuvastaParameterList;
  using ParamSetViewType = ParameterSetView<ParamDescType>;

  static constexpr const ParamDescType& getParameterDescriptors() { return SuvastaParameters; }
  static constexpr auto                 getMessageDescriptors()
  {
    return defineMessages(makeMessage("analyze", &SuvastaClient::analyze));
  }

  explicit SuvastaClient(ParamSetViewType& params) : Base(params.template get<kMaxFFTSize>()), mParams(params) {}
  void setParams(ParamSetViewType& params) { mParams = params; }

  /// Non-real-time: analyses channel 0 of the source into a new model that
  /// the next block takes in.
  MessageResult<void> analyze();

  std::shared_ptr<BufferAdaptor> outputBuffer() { return mParams.template get<kOutputBuffer>(); }

  /// The per-hop step, with the parameters as they stand this block.
  void hop(algorithm::Suvasta& model, KesmoTensorView<std::complex<double>, 1> frame, double* info)
  {
    model.step(mParams.template get<kThreshold>(), mParams.template get<kMinDur>(),
               mParams.template get<kMinDist>(), mParams.template get<kForget>(), mParams.template get<kStart>(),
               frame, info);
  }

private:
  ParamSetViewType mParams;
};

} // namespace suvasta
} // namespace client
} // namespace kesmo
