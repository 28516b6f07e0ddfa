/*
 * Hands one set of parameter values to the shared analyse(), whose callback runs the looping
 * model's init() with Jensen-Shannon distances.
 */
#include "players/pellorin/PellorinClient.hpp"

#include "algorithms/DistanceFuncs.hpp"

namespace kesmo {
namespace client {
namespace pellorin {

MessageResult<void> PellorinClient::analyze()
{
  // The band count is read twice, for analyse() and for init(); one snapshot keeps both equal.
  const auto params = mParams.snapshot();
  return analyse(params.template get<kSource>(), params.template get<kFFTSettings>(),
                 params.template get<kNumBands>(), [&](algorithm::Pellorin& model, const AnalysisInput& in) {
                   // Room for init()'s four info values, not read afterwards.
                   KesmoTensor<double, 1> info(4);
                   return model.init(
                     in.samples, in.sampleRate, in.windowSize, in.fftSize, in.hopSize,
                     params.template get<kNumBands>(), static_cast<index>(algorithm::Distance::kJensenShannon),
                     params.template get<kThreshold>(), params.template get<kQuantize>() != 0, info);
                 });
}

} // namespace pellorin
} // namespace client
} // namespace kesmo
