#pragma once

#include "algorithms/AnalysisSizes.hpp"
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

/// What the streaming STFT needs for one set of sizes besides its buffers:
/// the inverse transform with its synthesis window, and the spectrum frame
/// that the per-hop step writes. Building them for a large FFT size takes
/// from milliseconds to seconds (FFT set-up, buffers, zero-filling), so they
/// are built off the audio thread, before they are needed, and the streaming
/// STFT only adopts them (a pointer exchange).
///
/// The object holds its share of the memory budget (MemoryBudget) for its
/// life, wherever it goes: the reservation leaves with the transforms when
/// they are handed off the audio thread to be freed.
class ResynthesisTransforms
{
public:
  using Sizes = algorithm::AnalysisSizes;

  /// Off the audio thread: the transforms of these sizes (as the streaming
  /// STFT resolves them, see StreamingSTFT::effectiveSizes) for `outputs`
  /// output channels. Sizes whose transforms do not fit in what the budget
  /// has left, or whose allocation fails, give an object that is not built
  /// (built() false: the streaming STFT stays silent with it); null only
  /// when not even that object could be allocated. Throws nothing.
  static std::unique_ptr<ResynthesisTransforms> build(Sizes sizes, index outputs) noexcept;

  /// Bytes that transforms of these sizes hold, for the budget.
  static double bytesNeeded(Sizes sizes, index outputs);

  bool   built() const { return mInverse != nullptr; }
  Sizes  sizes() const { return mSizes; }
  index  outputs() const { return mOutputs; }
  double reservedBytes() const { return mReserved.bytes(); }

private:
  friend class StreamingSTFT;

  ResynthesisTransforms(Sizes sizes, index outputs) : mSizes(sizes), mOutputs(outputs) {}

  Sizes                                mSizes;
  index                                mOutputs;
  MemoryReservation                    mReserved;
  std::unique_ptr<InverseSTFT>         mInverse; // null when not built
  KesmoTensor<std::complex<double>, 2> mFrame;   // (outputs + 1) x bins, zeros; the step writes it
};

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
/// The transforms of a set of sizes are built beforehand, off the audio
/// thread (ResynthesisTransforms::build), and adopted: the process plays
/// the sizes of each block only when the transforms it holds are built for
/// them, and writes silence, without calling the step, otherwise (sizes
/// that nobody built transforms for, or whose transforms did not fit in
/// the memory budget).
///
/// Memory: the process holds a share of the memory budget (MemoryBudget)
/// for its buffers, of their real size, for as long as they exist; the
/// transforms hold their own.
///
/// Real-time use: processOutput allocates only in a block whose block size
/// differs from the previous block's (resizing the ring and buffers); every
/// other block, new window, hop and FFT sizes included, allocates and frees
/// nothing. adopt() only exchanges pointers.
///
/// This is the part that does not depend on where the sizes come from; the
/// clients use it through STFTBufferedProcess, which reads them from their
/// resynthesis settings.
class StreamingSTFT
{
public:
  using Spectrum = KesmoTensorView<std::complex<double>, 2>;
  using Sizes = algorithm::AnalysisSizes;
  using TransformsPointer = std::unique_ptr<ResynthesisTransforms>;
  /// The per-hop step: fills row k of the frame for each output channel k.
  using Step = void (*)(void* state, Spectrum frame);

  /// Throws std::bad_alloc (and nothing else) when the buffers of this
  /// capacity do not fit in the memory budget or cannot be allocated.
  explicit StreamingSTFT(index frameCapacity, index outputs = 1);
  ~StreamingSTFT();

  StreamingSTFT(const StreamingSTFT&) = delete;
  StreamingSTFT& operator=(const StreamingSTFT&) = delete;

  /// The sizes a block plays for a window, hop and FFT size as given: a
  /// window below 0 is 0, a hop below 1 half the window, the FFT size as
  /// given (resolved by FFTParams). Transforms are built for these.
  static Sizes effectiveSizes(index windowSize, index hopSize, index fftSize);

  /// Real-time: puts `transforms` in use and gives back, in the same
  /// pointer, the ones it held (null when none), for the caller to have them
  /// freed off the audio thread. Pointer moves only: allocates and frees
  /// nothing. A null pointer changes nothing. The spectrum frame in use
  /// carries over to the new transforms when they have its shape, and to
  /// transforms that are not built, so that its values are what they would
  /// have been had the transforms been rebuilt in place.
  void adopt(TransformsPointer& transforms) noexcept;

  /// Brings the block's sizes in line with the ones given (a window below 0
  /// is 0, a hop below 1 half the window, the FFT size as resolved by
  /// FFTParams) and the buffers with the host block size.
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
  /// Whether the transforms held are built for the sizes of the last block
  /// (false otherwise: the process is then silent).
  bool  ready() const { return mTransformsReady && mBlockReady; }
  index framePosition() const { return mBuffered.framePosition(); }
  /// Bytes of the budget held now (buffers and the transforms held).
  double reservedBytes() const
  {
    return mBuffersReserved.bytes() + (mTransforms ? mTransforms->reservedBytes() : 0.0);
  }

private:
  static index  checkedCapacity(index capacity, index rows, MemoryReservation& reserved);
  static double buffersBytes(index rows, index frameCapacity, index blockSize);

  /// The frame function of one hop: the inverse transform of each output
  /// row, then the squared window as the normalisation row.
  void synthesise(KesmoTensorView<double, 2> frameOut);
  void writeSilence(std::vector<KesmoTensorView<float, 1>>& outputs, index n);

  using Tracker = ParameterTrackChanges<index>;

  index                  mOutputs;
  index                  mFrameCapacity;
  MemoryReservation      mBuffersReserved; // frame buffer, ring and read-out buffer
  Tracker                mBlockTracker;    // the host block size
  KesmoTensor<double, 2> mReadOut;         // (outputs + 1) x at least max(block size, capacity)
  TransformsPointer      mTransforms;      // null until the first adoption
  BufferedProcess        mBuffered;        // hop clock, frame buffer and output ring

  index mWindow{0};
  index mHop{0};
  index mFFTSize{0};
  bool  mBlockReady{true};
  bool  mTransformsReady{false};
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

  /// The sizes a block plays for a window, hop and FFT size as a set
  /// stores them: the ones to build transforms for (see
  /// ResynthesisTransforms::build).
  static StreamingSTFT::Sizes sizesOf(index window, index hop, index fft)
  {
    const FFTParams stored(window, hop, fft);
    return StreamingSTFT::effectiveSizes(stored.window(), stored.hop(), stored.fftSize());
  }

  /// Real-time: see StreamingSTFT::adopt.
  void adopt(StreamingSTFT::TransformsPointer& transforms) noexcept { mProcess.adopt(transforms); }

  /// Brings the block's sizes and buffers in line with the settings and the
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
