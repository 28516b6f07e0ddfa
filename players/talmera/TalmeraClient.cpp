#include "players/talmera/TalmeraClient.hpp"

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
                                     params.template get<kNumBands>(), /* Jensen-Shannon */ 7,
                                     params.template get<kThreshold>(), params.template get<kNClusters>());
                 });
}

} // namespace talmera
} // namespace client
} // namespace kesmo
