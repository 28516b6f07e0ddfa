#pragma once

#include "algorithms/STFT.hpp"
#include "core/KesmoIndex.hpp"
#include "core/KesmoTensor.hpp"
#include "core/KesmoTensorView.hpp"
#include "framework/BufferedProcess.hpp"
#include "framework/FFTParams.hpp"
#include "framework/InverseSTFT.hpp"
#include "framework/KesmoContext.hpp"
#include "framework/MemoryBudget.hpp"
#include "framework/ParameterTrackChanges.hpp"

#include <complex>
#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>
#include <vector>

namespace kesmo {
namespace client {

/// Streaming STFT for a client that only produces output. Each block it asks
/// a per-hop step for one complex spectrum frame per hop, inverse-transforms
/// and windows it, overlap-adds it with the squared window into an output
/// ring, and hands out one block divided by the accumulated squared window.
/// It adds no latency of its own.
///
/// The frame capacity (the instance's maximum FFT size when its client is
/// built) fixes the frame buffer and the ring's extra length for life; a
/// window longer than it contributes only its first (frame capacity)
/// samples.
///
/// Memory: the process holds a share of the memory budget (MemoryBudget)
/// for its buffers and another for its transforms, each of their real size,
/// for as long as they exist. Sizes whose structures do not fit in what the
/// budget has left, or whose allocation fails, are not built: the process
/// then writes silence, without calling the step, until the sizes change.
///
/// Real-time use: processOutput allocates only in a block whose window, hop,
/// FFT size or block size differ from the previous block's (rebuilding the
/// transforms, resizing the ring and buffers); every other block allocates
/// nothing. Transforms that new sizes replace are handed off the audio
/// thread to be freed (DeferredRelease).
///
/// This is the part that does not depend on where the sizes come from; the
/// clients use it through STFTBufferedProcess, which reads them from their
/// resynthesis settings.
class StreamingSTFT
{
public:
  using Spectrum = KesmoTensorView<std::complex<double>, 2>;
  /// The per-hop step: fills row k of the frame for each output channel k.
  using Step = void (*)(void* state, Spectrum frame);

  /// Throws std::bad_alloc (and nothing else) when the buffers of this
  /// capacity do not fit in the memory budget or cannot be allocated.
  explicit StreamingSTFT(index frameCapacity, index outputs = 1);
  ~StreamingSTFT();

  StreamingSTFT(const StreamingSTFT&) = delete;
  StreamingSTFT& operator=(const StreamingSTFT&) = delete;

  /// Brings the transforms and buffers in line with the sizes (a window
  /// below 0 is 0, a hop below 1 half the window, the FFT size as resolved
  /// by FFTParams) and the host block size.
  void setup(index windowSize, index hopSize, index fftSize, index blockSize);

  /// One block: the hops that fall in it, then the read-out. The block size
  /// is the length of the first output view; output k receives channel k
  /// (an output view without data is skipped). step(state, frame) is called
  /// once per hop with a view of the spectrum frame, (outputs + 1) rows x
  /// (effective FFT size / 2 + 1) bins in the plain DFT scale.
  void processOutput(index windowSize, index hopSize, index fftSize,
                     std::vector<KesmoTensorView<float, 1>>& outputs, KesmoContext& context, Step step,
                     void* state);

  index frameCapacity() const { return mFrameCapacity; }
  index outputs() const { return mOutputs; }
  /// Effective sizes of the last block.
  index windowSize() const { return mWindow; }
  index hopSize() const { return mHop; }
  index fftSize() const { return mFFTSize; }
  /// Whether the transforms of the current sizes exist (false when they could
  /// not be built; the process is then silent).
  bool  ready() const { return mTransformsReady && mBlockReady; }
  index framePosition() const { return mBuffered.framePosition(); }
  /// Bytes of the budget held now (buffers and transforms).
  double reservedBytes() const { return mBuffersReserved.bytes() + mTransformsReserved.bytes(); }

private:
  static index  checkedCapacity(index capacity, index rows, MemoryReservation& reserved);
  static double buffersBytes(index rows, index frameCapacity, index blockSize);
  static double transformsBytes(index window, index fftSize, index rows);

  void rebuild(index window, index hop, index fftSize, index rows);
  void releaseTransforms();
  /// The frame function of one hop: the inverse transform of each output
  /// row, then the squared window as the normalisation row.
  void synthesise(KesmoTensorView<double, 2> frameOut);
  void writeSilence(std::vector<KesmoTensorView<float, 1>>& outputs, index n);

  using Tracker = ParameterTrackChanges<index>;

  index             mOutputs;
  index             mFrameCapacity;
  MemoryReservation mBuffersReserved; // frame buffer, ring and read-out buffer
  MemoryReservation mTransformsReserved;
  // Effective window, hop and FFT size, and the host block size.
  Tracker                              mWindowTracker;
  Tracker                              mHopTracker;
  Tracker                              mFFTTracker;
  Tracker                              mBlockTracker;
  KesmoTensor<double, 2>               mReadOut; // (outputs + 1) x at least max(block size, capacity)
  KesmoTensor<std::complex<double>, 2> mFrame;   // (outputs + 1) x bins; the step writes it
  std::unique_ptr<algorithm::STFT>     mSTFT;    // only its window is used, as the analysis window
  std::unique_ptr<InverseSTFT>         mInverse;
  BufferedProcess                      mBuffered; // hop clock, frame buffer and output ring

  index mWindow{0};
  index mHop{0};
  index mFFTSize{0};
  bool  mBlockReady{true};
  bool  mTransformsReady{false};
  bool  mSizesFailed{false};
};

/// The streaming STFT of a client, playing the sizes of its resynthesis
/// settings: STFTParamSet is a parameter set whose entry 0 holds the FFT
/// settings (window, hop, FFT size), read as stored, without a constraint
/// pass.
template <typename STFTParamSet>
class STFTBufferedProcess
{
public:
  using Spectrum = StreamingSTFT::Spectrum;

  /// Index of the FFT settings in the parameter set.
  static constexpr std::size_t kFFTSettings = 0;

  /// Throws std::bad_alloc (and nothing else) when the buffers of this
  /// capacity do not fit in the memory budget or cannot be allocated.
  explicit STFTBufferedProcess(index frameCapacity, index outputs = 1) : mProcess(frameCapacity, outputs) {}

  /// Brings the transforms and buffers in line with the settings and the
  /// host block size, and returns the window, hop and FFT size as stored in
  /// the set (not the effective ones). Called by processOutput.
  std::tuple<index, index, index> setup(STFTParamSet& settings, index blockSize)
  {
    const FFTParams& fft = settings.template get<kFFTSettings>();
    mProcess.setup(fft.window(), fft.hop(), fft.fftSize(), blockSize);
    return std::make_tuple(fft.window(), fft.hop(), fft.fft());
  }

  /// One block (see StreamingSTFT::processOutput); step(frame) fills row k
  /// of the spectrum frame for each output channel k.
  template <typename Step>
  void processOutput(STFTParamSet& settings, std::vector<KesmoTensorView<float, 1>>& outputs, KesmoContext& context,
                     Step&& step)
  {
    using StepType = std::remove_reference_t<Step>;
    const FFTParams& fft = settings.template get<kFFTSettings>();
    mProcess.processOutput(
      fft.window(), fft.hop(), fft.fftSize(), outputs, context,
      [](void* state, Spectrum frame) { (*static_cast<StepType*>(state))(frame); },
      const_cast<void*>(static_cast<const void*>(&step)));
  }

  index  frameCapacity() const { return mProcess.frameCapacity(); }
  index  outputs() const { return mProcess.outputs(); }
  index  windowSize() const { return mProcess.windowSize(); }
  index  hopSize() const { return mProcess.hopSize(); }
  index  fftSize() const { return mProcess.fftSize(); }
  bool   ready() const { return mProcess.ready(); }
  index  framePosition() const { return mProcess.framePosition(); }
  double reservedBytes() const { return mProcess.reservedBytes(); }

private:
  StreamingSTFT mProcess;
};

} // namespace client
} // namespace kesmo
