/*
 * Analyses the source into a graph model; threshold and jump settings are left out because hop()
 * passes them live.
 */
#include "players/suvasta/SuvastaClient.hpp"

#include "algorithms/DistanceFuncs.hpp"

namespace kesmo {
namespace client {
namespace suvasta {

MessageResult<void> SuvastaClient::analyze()
{
  const auto params = mParams.snapshot();
  return analyse(params.template get<kSource>(), params.template get<kFFTSettings>(),
                 params.template get<kNumBands>(), [&](algorithm::Suvasta& model, const AnalysisInput& in) {
                   model.init(in.samples, in.sampleRate, in.windowSize, in.fftSize, in.hopSize,
                              params.template get<kNumBands>(),
                              static_cast<index>(algorithm::Distance::kJensenShannon));
                   // init() returns nothing and throws std::bad_alloc when its memory share is
                   // refused, so this is reached only without an exception.
                   return OK();
                 });
}

} // namespace suvasta
} // namespace client
} // namespace kesmo
