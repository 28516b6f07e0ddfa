#include "players/talmera/TalmeraClient.hpp"

#include "algorithms/DistanceFuncs.hpp"

namespace kesmo {
namespace client {
namespace talmera {

MessageResult<void> TalmeraClient::analyze()
{
  const auto params = mParams.snapshot();
  return analyse(params.template get<kSource>(), params.template get<kFFTSettings>(),
                 params.template get<kNumBands>(), [&](algorithm::Talmera& model, const AnalysisInput& in) {
                   // Too few frames for the cluster count comes back as the solver's text.
                   return model.init(in.samples, in.sampleRate, in.windowSize, in.fftSize, in.hopSize,
                                     params.template get<kNumBands>(),
                                     static_cast<index>(algorithm::Distance::kJensenShannon),
                                     params.template get<kNClusters>());
                 });
}

} // namespace talmera
} // namespace client
} // namespace kesmo
