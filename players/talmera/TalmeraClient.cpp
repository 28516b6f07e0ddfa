#include "players/talmera/TalmeraClient.hpp"

#include <new>
#include <utility>

namespace kesmo {
namespace client {
namespace talmera {

MessageResult<void> TalmeraClient::analyze()
{
  const auto    params = mParams.snapshot();
  AnalysisInput input;
  Result        prepared = prepareAnalysis(params.template get<kSource>(), params.template get<kFFTSettings>(), input);
  if (!prepared.ok()) return prepared;
  const index bands = params.template get<kNumBands>();
  if (bands < 1) return Error("numBands must be at least 1");

  discardStandby();
  algorithm::Talmera model;
  try
  {
    Result analysed = model.init(input.samples, input.sampleRate, input.windowSize, input.fftSize, input.hopSize,
                                 bands, /* Jensen-Shannon */ 7, params.template get<kThreshold>(),
                                 params.template get<kNClusters>());
    if (!analysed.ok()) return analysed;
  }
  catch (const std::bad_alloc&)
  {
    return Error("Source too long to analyse");
  }
  publish(std::move(model));
  return OK();
}

} // namespace talmera
} // namespace client
} // namespace kesmo
