#pragma once

#include "algorithms/AnalysisSizes.hpp"
#include "algorithms/HelperThreads.hpp"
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
  if (!fitsInMemory(frames * bins * 2.0 * sizeof(std::complex<double>))) return Error(kSourceTooLong);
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
    if (mModels.takeIfReady([this](Playable& incoming, Playable* putAside) noexcept {
          // The transforms built for the new model's sizes go in use; the
          // ones they replace leave with the model put aside.
          if (!incoming.transforms) return; // the ones in use serve its sizes
          mSTFTProcessor.adopt(incoming.transforms);
          if (putAside) std::swap(putAside->transforms, incoming.transforms);
        }))
    {
      const algorithm::AnalysisSizes sizes = mModels.active()->model->sizes();
      mSTFTSettings.template get<0>().set(sizes.windowSize, sizes.hopSize, sizes.fftSize);
      mModels.retirePutAside();
    }
    std::array<double, NumInfo>    info{};
    std::shared_ptr<BufferAdaptor> buffer = derived().outputBuffer();
    BufferAdaptor::Access          access(buffer.get());
    // Checked here and written only during this block: the buffer the
    // block sees (the server's real-time record) changes only between
    // blocks, so the samples checked are the samples written.
    const KesmoTensorView<float, 1> infoChannel = infoTarget(access);
    Playable* const                 playing = mModels.active();
    Model* const                    model = playing ? playing->model.get() : nullptr;
    if (!model || !model->ready()) return;
    mSTFTProcessor.processOutput(mSTFTSettings, outputs, context,
                                 [&](KesmoTensorView<std::complex<double>, 2> frame) {
                                   derived().hop(*model, frame.row(0), info.data());
                                   if (infoChannel.data()) writeInfo(infoChannel, info);
                                 });
  }

  /// The model playing, null before the first hand-over (tests, and the
  /// audio thread only).
  const Model* activeModel() const
  {
    const Playable* playing = mModels.active();
    return playing ? playing->model.get() : nullptr;
  }

protected:
  /// Non-real-time: the analysis every player runs. Reads the source and
  /// resolves the sizes, refuses a band count below 1, then has `init`
  /// (Model&, const AnalysisInput&) -> Result fill a fresh model, which the
  /// next block takes in. Running out of memory fails this analysis only;
  /// on any failure the playing model and a waiting one stay as they were.
  ///
  /// Threads: the source is copied on the calling thread, and so is the
  /// model handed over. The calling thread (the server's non-real-time
  /// thread) runs at a real-time priority, which the audio thread may wait
  /// for (the parameters' and the hand-over's locks are held there for a
  /// few instructions, never by a thread that can be preempted by normal
  /// threads). The model and its resynthesis transforms are built at the
  /// normal priority, on a helper, while the calling thread waits; `init`
  /// therefore takes no lock that the audio thread may wait for.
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
    std::unique_ptr<Playable> playable;
    StreamingSTFT::Sizes      resynthesis;
    bool                      playableSizes = false;
    Result                    built = algorithm::runOnHelper([&]() -> Result {
      // What the analysis worked in (its copy of the source, a failed
      // model) is freed on the helper too.
      AnalysisInput             analysed = std::move(input);
      std::unique_ptr<Playable> fresh;
      try
      {
        fresh = std::make_unique<Playable>();
        fresh->model = std::make_unique<Model>();
        Result result = init(*fresh->model, analysed);
        if (!result.ok()) return result;
      }
      catch (const std::bad_alloc&)
      {
        return Error(kSourceTooLong);
      }
      if (!fresh->model->ready()) return Error("Analysis failed");
      // Transforms for the sizes that the unit will already hold when it
      // takes this model in are not built again.
      const algorithm::AnalysisSizes sizes = fresh->model->sizes();
      resynthesis = Processor::sizesOf(sizes.windowSize, sizes.hopSize, sizes.fftSize);
      const bool reuse = mTransformsPublished && resynthesis == mPublishedSizes;
      if (!reuse) fresh->transforms = ResynthesisTransforms::build(resynthesis, mSTFTProcessor.outputs());
      playableSizes = reuse || (fresh->transforms && fresh->transforms->built());
      playable = std::move(fresh);
      return OK();
    });
    if (!built.ok()) return built;
    mModels.publish(std::move(playable), [](Playable& fresh, Playable& waiting) noexcept {
      // A model replaced before it played leaves the transforms it brought
      // to the one that replaces it, which relied on them.
      if (!fresh.transforms) std::swap(fresh.transforms, waiting.transforms);
    });
    mPublishedSizes = resynthesis;
    mTransformsPublished = playableSizes;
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
    if (!buffer || !buffer->exists() || buffer->numFrames() != static_cast<index>(NumInfo) ||
        buffer->numChans() < 1)
      return {};
    KesmoTensorView<float, 1> channel = buffer->samps(0);
    if (!channel.data() || channel.size() != static_cast<index>(NumInfo)) return {};
    return channel;
  }

  static void writeInfo(const KesmoTensorView<float, 1>& channel, const std::array<double, NumInfo>& info)
  {
    for (std::size_t i = 0; i < NumInfo; ++i) channel(static_cast<index>(i)) = static_cast<float>(info[i]);
  }

  using Processor = STFTBufferedProcess<STFTParamsSet>;

  /// What one analysis hands to the unit: the model, and the resynthesis
  /// transforms built for its sizes (null when the transforms the unit will
  /// hold by then serve them). Once the model plays, `transforms` holds
  /// nothing; the model put aside carries away the transforms that its
  /// successor's replaced.
  struct Playable
  {
    std::unique_ptr<Model>                 model;
    std::unique_ptr<ResynthesisTransforms> transforms;
  };

  double                  mSampleRate{0};
  STFTParamsSet           mSTFTSettings;
  Processor               mSTFTProcessor;
  ModelHandover<Playable> mModels;
  // The analyses' own record (non-real-time side): the resynthesis sizes of
  // the last model handed over, and whether transforms built for them are
  // on their way to the unit or in its hands.
  StreamingSTFT::Sizes mPublishedSizes;
  bool                 mTransformsPublished{false};
};

} // namespace client
} // namespace kesmo
