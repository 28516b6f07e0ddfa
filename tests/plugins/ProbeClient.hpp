#pragma once

// A client used only by the tests. Its "model" is the STFT of its source,
// played frame by frame in order and looping, so the streaming output must
// reproduce the source; its analysis can be told to take its time, so the
// instance table and the commands can be raced against it.

#include "algorithms/STFT.hpp"
#include "framework/KesmoContext.hpp"
#include "framework/MessageSet.hpp"
#include "framework/ParameterDescriptorSet.hpp"
#include "framework/ParameterSet.hpp"
#include "framework/PlayerClient.hpp"
#include "framework/Result.hpp"
#include "core/KesmoTensor.hpp"

#include <chrono>
#include <complex>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kesmo {
namespace client {
namespace probe {

inline constexpr auto ProbeParameters = defineParameters(
  InputBufferParam("source", "Source Buffer"), LongParam("delay", "Analysis delay (ms)", 0, Min(0), Max(1000)),
  BufferParam("outputBuffer", "Output buffer"), FFTParam<4>("fftSettings", "FFT Settings", 1024, -1, -1),
  LongParam<Fixed<true>>("maxFFTSize", "Maxiumm FFT Size", 16384, Min(4), PowerOfTwo{}));

/// What the in-process tests watch: the threads on which clients and models
/// are destroyed, and a hook run once inside a per-hop step (while the unit
/// holds its instance). Set the hook before the block is posted to the
/// real-time thread.
struct ProbeWatch
{
  static inline std::mutex                   mutex;
  static inline std::vector<std::thread::id> clientsDestroyed;
  static inline std::vector<std::thread::id> modelsDestroyed;
  static inline std::function<void()>        onHop;
  /// The memory budget held while the last analysis ran.
  static inline double heldDuringAnalysis = 0;

  static void destroyed(std::vector<std::thread::id>& list)
  {
    std::lock_guard<std::mutex> lock(mutex);
    list.push_back(std::this_thread::get_id());
  }
  static std::vector<std::thread::id> take(std::vector<std::thread::id>& list)
  {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(list, {});
  }
};

struct ProbeModel
{
  ProbeModel() = default;
  ProbeModel(const ProbeModel&) = delete;
  ProbeModel& operator=(const ProbeModel&) = delete;
  ~ProbeModel() { ProbeWatch::destroyed(ProbeWatch::modelsDestroyed); }

  index                                mWindowSize{0};
  index                                mHopSize{0};
  index                                mFFTSize{0};
  bool                                 mInitialised{false};
  KesmoTensor<std::complex<double>, 2> mSpectrum;
  index                                mCurrentFrame{0};

  bool                     ready() const { return mInitialised; }
  algorithm::AnalysisSizes sizes() const { return {mWindowSize, mHopSize, mFFTSize}; }
};

class ProbeClient : public PlayerClient<ProbeClient, ProbeModel, 1>
{
  using Base = PlayerClient<ProbeClient, ProbeModel, 1>;

public:
  using ParamDescType = std::decay_t<decltype(ProbeParameters)>;
  using ParamSetViewType = ParameterSetView<ParamDescType>;

  static constexpr const ParamDescType& getParameterDescriptors() { return ProbeParameters; }
  static constexpr auto                 getMessageDescriptors()
  {
    return defineMessages(makeMessage("analyze", &ProbeClient::analyze));
  }

  explicit ProbeClient(ParamSetViewType& params) : Base(params.template get<4>()), mParams(params) {}
  ~ProbeClient() { ProbeWatch::destroyed(ProbeWatch::clientsDestroyed); }
  void setParams(ParamSetViewType& params) { mParams = params; }

  MessageResult<void> analyze()
  {
    const auto params = mParams.snapshot();
    const auto delay = params.template get<1>();
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return analyse(
      params.template get<0>(), params.template get<3>(), 1, [](ProbeModel& model, const AnalysisInput& in) {
        ProbeWatch::heldDuringAnalysis = MemoryBudget::heldBytes();
        algorithm::STFT stft(in.windowSize, in.fftSize, in.hopSize);
        model.mSpectrum.resize(algorithm::STFT::numFrames(in.samples.size(), in.hopSize), stft.numBins());
        stft.process(in.samples, model.mSpectrum);
        model.mWindowSize = in.windowSize;
        model.mHopSize = in.hopSize;
        model.mFFTSize = in.fftSize;
        model.mInitialised = true;
        return OK();
      });
  }

  std::shared_ptr<BufferAdaptor> outputBuffer() { return mParams.template get<2>(); }

  /// Plays the frames in order, looping; the info value is the frame.
  void hop(ProbeModel& model, KesmoTensorView<std::complex<double>, 1> frame, double* info)
  {
    if (ProbeWatch::onHop) std::exchange(ProbeWatch::onHop, nullptr)();
    frame = model.mSpectrum.row(model.mCurrentFrame);
    info[0] = static_cast<double>(model.mCurrentFrame);
    model.mCurrentFrame = (model.mCurrentFrame + 1) % model.mSpectrum.rows();
  }

private:
  ParamSetViewType mParams;
};

} // namespace probe
} // namespace client
} // namespace kesmo
