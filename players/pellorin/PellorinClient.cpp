#include "players/pellorin/PellorinClient.hpp"

#include <new>
#include <utility>

namespace kesmo {
namespace client {
namespace pellorin {

MessageResult<void> PellorinClient::analyze()
{
  const auto    params = mParams.snapshot();
  AnalysisInput input;
  Result        prepared = prepareAnalysis(params.template get<kSource>(), params.template get<kFFTSettings>(), input);
  if (!prepared.ok()) return prepared;
  const index bands = params.template get<kNumBands>();
  if (bands < 1) return Error("numBands must be at least 1");

  discardStandby();
  algorithm::Pellorin    model;
  KesmoTensor<double, 1> info(4);
  try
  {
    model.init(input.samples, input.sampleRate, input.windowSize, input.fftSize, input.hopSize, bands,
               /* Jensen-Shannon */ 7, params.template get<kThreshold>(), params.template get<kQuantize>() != 0,
               info);
  }
  catch (const std::bad_alloc&)
  {
    return Error("Source too long to analyse with this threshold");
  }
  publish(std::move(model));
  return OK();
}

} // namespace pellorin
} // namespace client
} // namespace kesmo
