#include "players/suvasta/SuvastaClient.hpp"

#include <new>
#include <utility>

namespace kesmo {
namespace client {
namespace suvasta {

MessageResult<void> SuvastaClient::analyze()
{
  const auto    params = mParams.snapshot();
  AnalysisInput input;
  Result        prepared = prepareAnalysis(params.template get<kSource>(), params.template get<kFFTSettings>(), input);
  if (!prepared.ok()) return prepared;
  const index bands = params.template get<kNumBands>();
  if (bands < 1) return Error("numBands must be at least 1");

  discardStandby();
  algorithm::Suvasta model;
  try
  {
    model.init(input.samples, input.sampleRate, input.windowSize, input.fftSize, input.hopSize, bands,
               /* Jensen-Shannon */ 7, params.template get<kThreshold>());
  }
  catch (const std::bad_alloc&)
  {
    return Error("Source too long to analyse");
  }
  if (!model.mInitialised) return Error("Analysis failed");
  publish(std::move(model));
  return OK();
}

} // namespace suvasta
} // namespace client
} // namespace kesmo
