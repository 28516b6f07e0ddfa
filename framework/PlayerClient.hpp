#pragma once

#include "algorithms/AnalysisSizes.hpp"
#include "framework/BufferAdaptor.hpp"
#include "framework/FFTParams.hpp"
#include "framework/KesmoContext.hpp"
#include "framework/MemoryBudget.hpp"
#include "framework/ModelHandover.hpp"
#include "framework/Result.hpp"
#include "framework/STFTBufferedProcess.hpp"
#include "framework/STFTParams.hpp"
#include "framework/SourceBuffer.hpp"
#include "framework/TruncateToInteger.hpp"
#include "core/KesmoIndex.hpp"
#include "core/KesmoTensor.hpp"
#include "core/KesmoTensorView.hpp"

#include <array>
#include <complex>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace kesmo {
namespace client {

/// What an analysis starts from: channel 0 of the source as doubles (and
/// their share of the memory budget), the source's sample rate as a whole
/// number, and the resolved window, hop and FFT size.
struct AnalysisInput
{
  KesmoTensor<double, 1> samples;
  MemoryReservation      samplesReserved;
  index                  sampleRate{0};
  index                  windowSize{0};
  index                  hopSize{0};
  index                  fftSize{0};
};

/// Reads the source and resolves the analysis sizes (a hop of 0 or less is
/// half the window, a negative FFT size the next power of two at or above
/// the window). Refuses a source whose STFT could not be held in memory.
inline Result prepareAnalysis(const std::shared_ptr<const BufferAdaptor>& source, const FFTParams& settings,
                              AnalysisInput& input)
{
  double rate = 0;
  Result read = readSourceChannel(source, input.samples, rate, input.samplesReserved);
  if (!read.ok()) return read;
  input.sampleRate = truncateToInt64(rate);
  input.windowSize = settings.window();
  input.hopSize = settings.hopSize();
  input.fftSize = settings.fftSize();
  if (input.windowSize < 1 || input.hopSize < 1 || input.fftSize < input.windowSize)
    return Error("Invalid FFT settings");
  const double frames = static_cast<double>(input.samples.size()) / static_cast<double>(input.hopSize) + 1.0;
  const double bins = static_cast<double>(input.fftSize) / 2.0 + 1.0;
  if (!fitsInMemory(frames * bins * 2.0 * sizeof(std::complex<double>))) return Error("Source too long to analyse");
  return OK();
}

/// What the three players share around their models: the hand-over of a new
/// analysis to the playing unit, the client's own resynthesis settings (the
/// analysed model's sizes), the streaming STFT, and the per-block info
/// values written to an output buffer of exactly NumInfo frames.
///
/// Derived provides:
///   std::shared_ptr<BufferAdaptor> outputBuffer();   // the output buffer parameter (audio thread)
///   void hop(Model&, KesmoTensorView<std::complex<double>, 1> frame, double* info);  // the per-hop step
/// Model provides ready() (analysed and playable) and sizes() (the window,
/// hop and FFT size it was analysed with).
template <typename Derived, typename Model, std::size_t NumInfo>
class PlayerClient
{
public:
  /// frameCapacity: the instance's maximum FFT size. The streaming buffers
  /// hold their share of the process's memory budget for the client's life.
  /// Throws std::bad_alloc when they do not fit in what the budget has left
  /// or cannot be allocated (the instance is not created).
  explicit PlayerClient(index frameCapacity) : mSTFTSettings(STFTParams), mSTFTProcessor(frameCapacity, 1) {}

  index audioChannelsIn() const { return 0; }
  index audioChannelsOut() const { return 1; }
  index controlChannelsOut() const { return 0; }
  void  sampleRate(double rate) { mSampleRate = rate; }

  /// One block (audio thread): take a waiting model in, then, while the
  /// model playing is analysed, the streaming STFT runs the player's step
  /// once per hop and the info values go to the output buffer.
  void process(std::vector<KesmoTensorView<float, 1>>&, std::vector<KesmoTensorView<float, 1>>& outputs,
               KesmoContext& context)
  {
    if (mModels.takeIfReady())
    {
      const algorithm::AnalysisSizes sizes = mModels.active()->sizes();
      mSTFTSettings.template get<0>().set(sizes.windowSize, sizes.hopSize, sizes.fftSize);
      mModels.retirePutAside();
    }
    std::array<double, NumInfo> info{};
    std::shared_ptr<BufferAdaptor> buffer = derived().outputBuffer();
    BufferAdaptor::Access          access(buffer.get());
    // Checked here and written only during this block: the buffer the
    // block sees (the server's real-time record) changes only between
    // blocks, so the samples checked are the samples written.
    const KesmoTensorView<float, 1> infoChannel = infoTarget(access);
    Model* const                    model = mModels.active();
    if (!model || !model->ready()) return;
    mSTFTProcessor.processOutput(mSTFTSettings, outputs, context,
                                 [&](KesmoTensorView<std::complex<double>, 2> frame) {
                                   derived().hop(*model, frame.row(0), info.data());
                                   if (infoChannel.data()) writeInfo(infoChannel, info);
                                 });
  }

  /// The model playing, null before the first hand-over (tests, and the
  /// audio thread only).
  const Model* activeModel() const { return mModels.active(); }

protected:
  /// Non-real-time: the analysis every player runs. Reads the source and
  /// resolves the sizes, refuses a band count below 1, then has `init`
  /// (Model&, const AnalysisInput&) -> Result fill a fresh model, which the
  /// next block takes in. Running out of memory fails this analysis only;
  /// on any failure the playing model and a waiting one stay as they were.
  template <typename Init>
  Result analyse(const std::shared_ptr<const BufferAdaptor>& source, const FFTParams& settings, index numBands,
                 Init&& init)
  {
    AnalysisInput input;
    Result        prepared = prepareAnalysis(source, settings, input);
    if (!prepared.ok()) return prepared;
    if (numBands < 1) return Error("numBands must be at least 1");
    // The model the last hand-over put aside goes first, so that an
    // analysis never holds three models at once.
    mModels.discardStandby();
    std::unique_ptr<Model> model;
    try
    {
      model = std::make_unique<Model>();
      Result analysed = init(*model, input);
      if (!analysed.ok()) return analysed;
    }
    catch (const std::bad_alloc&)
    {
      return Error("Source too long to analyse");
    }
    if (!model->ready()) return Error("Analysis failed");
    mModels.publish(std::move(model));
    return OK();
  }

  double sampleRate() const { return mSampleRate; }

private:
  Derived& derived() { return static_cast<Derived&>(*this); }

  /// Channel 0 of the output buffer when it holds exactly NumInfo frames,
  /// else an empty view (no samples to write).
  static KesmoTensorView<float, 1> infoTarget(const BufferAdaptor::Access& access)
  {
    BufferAdaptor* const buffer = access.get();
    if (!buffer || !buffer->exists() || buffer->numFrames() != static_cast<index>(NumInfo) || buffer->numChans() < 1)
      return {};
    KesmoTensorView<float, 1> channel = buffer->samps(0);
    if (!channel.data() || channel.size() != static_cast<index>(NumInfo)) return {};
    return channel;
  }

  static void writeInfo(const KesmoTensorView<float, 1>& channel, const std::array<double, NumInfo>& info)
  {
    for (std::size_t i = 0; i < NumInfo; ++i) channel(static_cast<index>(i)) = static_cast<float>(info[i]);
  }

  double                             mSampleRate{0};
  STFTParamsSet                      mSTFTSettings;
  STFTBufferedProcess<STFTParamsSet> mSTFTProcessor;
  ModelHandover<Model>               mModels;
};

} // namespace client
} // namespace kesmo
