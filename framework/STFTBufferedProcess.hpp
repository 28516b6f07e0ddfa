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

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <tuple>
#include <vector>

namespace kesmo {
namespace client {

/// Streaming STFT for a client that only produces output. Each block it asks
/// a per-hop step for one complex spectrum frame per hop, inverse-transforms
/// and windows it, overlap-adds it with the squared window into an output
/// ring, and hands out one block divided by the accumulated squared window.
/// It adds no latency of its own.
///
/// STFTParamSet is a parameter set whose entry 0 holds the FFT settings
/// (window, hop, FFT size) that the process plays with; it is read as stored,
/// without a constraint pass.
///
/// The frame capacity (the instance's maximum FFT size when its client is
/// built) fixes the frame buffer and the ring's extra length for life; a
/// window longer than it contributes only its first (frame capacity)
/// samples.
///
/// Real-time use: processOutput allocates only in a block whose window, hop,
/// FFT size or block size differ from the previous block's (rebuilding the
/// transforms, resizing the ring and buffers); every other block allocates
/// nothing. Sizes whose structures would need more than half of the physical
/// memory, or whose allocation fails, are not built: the process then
/// writes silence, without calling the step, until the sizes change.
template <typename STFTParamSet>
class STFTBufferedProcess
{
public:
  using Spectrum = KesmoTensorView<std::complex<double>, 2>;

  /// Index of the FFT settings in the parameter set.
  static constexpr std::size_t kFFTSettings = 0;

  /// Throws std::bad_alloc (and nothing else) when the buffers of this
  /// capacity would not fit in memory or cannot be allocated.
  explicit STFTBufferedProcess(index frameCapacity, index outputs = 1)
    : mOutputs(std::max<index>(outputs, 0)), mFrameCapacity(std::max<index>(frameCapacity, 0)),
      mReadOut(mOutputs + 1, checkedCapacity(mFrameCapacity, mOutputs + 1)), mFrame(mOutputs + 1, 1),
      mBuffered(mFrameCapacity, mOutputs + 1)
  {}

  STFTBufferedProcess(const STFTBufferedProcess&) = delete;
  STFTBufferedProcess& operator=(const STFTBufferedProcess&) = delete;

  /// Brings the transforms and buffers in line with the settings and the
  /// host block size, and returns the window, hop and FFT size as stored in
  /// the set (not the effective ones). Called by processOutput.
  std::tuple<index, index, index> setup(STFTParamSet& settings, index blockSize)
  {
    const FFTParams& fft = settings.template get<kFFTSettings>();
    const index      window = std::max<index>(fft.window(), 0);
    const index      hop = fft.hop() > 0 ? fft.hop() : window / 2;
    const index      fftSize = fft.fftSize();
    const index      rows = mOutputs + 1;

    // Every tracker records its value, whichever of them changed.
    const bool windowChanged = mWindowTracker.changedImpl(window);
    const bool hopChanged = mHopTracker.changedImpl(hop);
    const bool fftChanged = mFFTTracker.changedImpl(fftSize);
    const bool sizesChanged = windowChanged || hopChanged || fftChanged;

    const index n = std::max<index>(blockSize, 0);
    if (mBlockTracker.changedImpl(n))
    {
      mBlockReady = false;
      const index readOutColumns = std::max(n, mFrameCapacity);
      const double bytes = 8.0 * static_cast<double>(rows) *
                           (static_cast<double>(n + mFrameCapacity) + static_cast<double>(readOutColumns));
      if (fitsInMemory(bytes))
      {
        try
        {
          // Allocates on the audio thread: only in the block whose size differs.
          mBuffered.setBlockSize(n);
          if (mReadOut.cols() < readOutColumns) mReadOut.resize(rows, readOutColumns);
          mBlockReady = true;
        }
        catch (const std::bad_alloc&)
        {
        }
      }
    }

    mWindow = window;
    mHop = hop;
    mFFTSize = fftSize;
    if (sizesChanged) mSizesFailed = false;
    if ((sizesChanged || !mSTFT || !mInverse) && !mSizesFailed) rebuild(window, hop, fftSize, rows);

    return std::make_tuple(fft.window(), fft.hop(), fft.fft());
  }

  /// One block: the hops that fall in it, then the read-out. The block size
  /// is the length of the first output view; output k receives channel k
  /// (an output view without data is skipped). step(frame) is called once
  /// per hop with a view of the spectrum frame, (outputs + 1) rows x
  /// (effective FFT size / 2 + 1) bins in the plain DFT scale, and fills row
  /// k for each output channel k.
  template <typename Step>
  void processOutput(STFTParamSet& settings, std::vector<KesmoTensorView<float, 1>>& outputs, KesmoContext& context,
                     Step&& step)
  {
    if (outputs.empty()) return;
    const index n = outputs[0].extent(0);
    setup(settings, n);
    if (!mBlockReady)
    {
      writeSilence(outputs, n);
      return;
    }

    if (mTransformsReady)
    {
      mBuffered.processOutput(
        mWindow, mHop, context,
        [this, &step](KesmoTensorView<double, 2> frameOut) {
          step(mFrame.view());
          synthesise(frameOut);
        },
        mOutputs + 1);
    }

    mBuffered.readOut(mReadOut, n);

    const double* normalisation = mReadOut.data() + mOutputs * mReadOut.cols();
    const index   channels = std::min<index>(mOutputs, static_cast<index>(outputs.size()));
    for (index k = 0; k < channels; ++k)
    {
      KesmoTensorView<float, 1>& out = outputs[static_cast<std::size_t>(k)];
      if (!out.data()) continue;
      const double* samples = mReadOut.data() + k * mReadOut.cols();
      const index   count = std::min(n, out.extent(0));
      for (index i = 0; i < count; ++i)
      {
        double v = samples[i];
        // A NaN is not 0 and is divided too; a sample no window reached keeps
        // its raw sum.
        if (v != 0.0 && normalisation[i] > 0.0) v /= normalisation[i];
        out(i) = static_cast<float>(v);
      }
    }
  }

  index frameCapacity() const { return mFrameCapacity; }
  index outputs() const { return mOutputs; }
  /// Effective sizes of the last block.
  index windowSize() const { return mWindow; }
  index hopSize() const { return mHop; }
  index fftSize() const { return mFFTSize; }
  /// Whether the transforms of the current sizes exist (false when they could
  /// not be built; the process is then silent).
  bool ready() const { return mTransformsReady && mBlockReady; }
  index framePosition() const { return mBuffered.framePosition(); }

private:
  static index checkedCapacity(index capacity, index rows)
  {
    // Frame buffer, ring and read-out buffer, each rows x capacity doubles.
    const double bytes = 3.0 * 8.0 * static_cast<double>(rows) * static_cast<double>(capacity);
    requireMemory(bytes);
    // Also bounds the sizes when the system does not report its memory.
    if (bytes > 0.25 * static_cast<double>(PTRDIFF_MAX)) throw std::bad_alloc();
    return capacity;
  }

  static double bytesFor(index window, index fftSize, index rows)
  {
    const double w = static_cast<double>(window);
    const double f = static_cast<double>(fftSize);
    const double bins = static_cast<double>(fftSize / 2 + 1);
    // Forward STFT: window, scratch frame, FFT buffers and setup; the
    // inverse object; the spectrum frame.
    return 16.0 * w + 32.0 * bins + 16.0 * f + InverseSTFT::bytesNeeded(window, fftSize) + 16.0 * rows * bins;
  }

  void rebuild(index window, index hop, index fftSize, index rows)
  {
    mTransformsReady = false;
    // The old objects go first, so their memory is free for the new ones.
    mSTFT.reset();
    mInverse.reset();
    const index bins = fftSize / 2 + 1;
    if (fitsInMemory(bytesFor(window, fftSize, rows)))
    {
      try
      {
        // Allocates on the audio thread: only in the block that sees new sizes.
        mSTFT = std::make_unique<algorithm::STFT>(window, fftSize, std::max<index>(hop, 1), 0);
        mInverse = std::make_unique<InverseSTFT>(window, hop, fftSize);
        if (mFrame.cols() != bins || mFrame.rows() != rows)
        {
          mFrame.resize(rows, bins);
          mFrame.fill(std::complex<double>());
        }
        mTransformsReady = true;
      }
      catch (const std::bad_alloc&)
      {
        mSTFT.reset();
        mInverse.reset();
      }
    }
    // Not retried until the sizes change.
    mSizesFailed = !mTransformsReady;
  }

  /// The frame function of one hop: the inverse transform of each output
  /// row, then the squared window as the normalisation row.
  void synthesise(KesmoTensorView<double, 2> frameOut)
  {
    const index length = frameOut.cols();
    for (index k = 0; k < mOutputs; ++k) mInverse->processFrame(mFrame.row(k), frameOut.row(k));
    const KesmoTensorView<const double, 1> analysis = mSTFT->window();
    const KesmoTensorView<const double, 1> synthesis = mInverse->window();
    const index                            count = std::min({length, analysis.extent(0), synthesis.extent(0)});
    for (index i = 0; i < count; ++i) frameOut(mOutputs, i) = analysis(i) * synthesis(i);
    for (index i = count; i < length; ++i) frameOut(mOutputs, i) = 0.0;
  }

  void writeSilence(std::vector<KesmoTensorView<float, 1>>& outputs, index n)
  {
    const index channels = std::min<index>(mOutputs, static_cast<index>(outputs.size()));
    for (index k = 0; k < channels; ++k)
    {
      KesmoTensorView<float, 1>& out = outputs[static_cast<std::size_t>(k)];
      if (!out.data()) continue;
      const index count = std::min(n, out.extent(0));
      for (index i = 0; i < count; ++i) out(i) = 0.0f;
    }
  }

  using Tracker = ParameterTrackChanges<index>;

  index mOutputs;
  index mFrameCapacity;
  // Effective window, hop and FFT size, and the host block size.
  Tracker mWindowTracker;
  Tracker mHopTracker;
  Tracker mFFTTracker;
  Tracker mBlockTracker;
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

} // namespace client
} // namespace kesmo
