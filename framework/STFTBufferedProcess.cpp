#include "framework/STFTBufferedProcess.hpp"

#include "framework/DeferredRelease.hpp"

#include <algorithm>
#include <cstdint>
#include <new>

namespace kesmo {
namespace client {

StreamingSTFT::StreamingSTFT(index frameCapacity, index outputs)
  : mOutputs(std::max<index>(outputs, 0)), mFrameCapacity(std::max<index>(frameCapacity, 0)),
    mReadOut(mOutputs + 1, checkedCapacity(mFrameCapacity, mOutputs + 1, mBuffersReserved)),
    mFrame(mOutputs + 1, 1), mBuffered(mFrameCapacity, mOutputs + 1)
{}

StreamingSTFT::~StreamingSTFT() = default;

index StreamingSTFT::checkedCapacity(index capacity, index rows, MemoryReservation& reserved)
{
  // Frame buffer, ring and read-out buffer, each rows x capacity doubles.
  const double bytes = buffersBytes(rows, capacity, 0);
  // Also bounds the sizes when the system does not report its memory.
  if (bytes > 0.25 * static_cast<double>(PTRDIFF_MAX)) throw std::bad_alloc();
  reserved = MemoryReservation::take(bytes);
  if (!reserved) throw std::bad_alloc();
  return capacity;
}

double StreamingSTFT::buffersBytes(index rows, index frameCapacity, index blockSize)
{
  const double r = static_cast<double>(rows);
  const double capacity = static_cast<double>(frameCapacity);
  const double n = static_cast<double>(blockSize);
  // The frame buffer; the ring of block size + capacity; the read-out
  // buffer of at least both.
  return 8.0 * r * (capacity + (n + capacity) + std::max(n, capacity));
}

double StreamingSTFT::transformsBytes(index window, index fftSize, index rows)
{
  const double w = static_cast<double>(window);
  const double f = static_cast<double>(fftSize);
  const double bins = static_cast<double>(fftSize / 2 + 1);
  // Forward STFT: window, scratch frame, FFT buffers and setup; the
  // inverse object; the spectrum frame.
  return 16.0 * w + 32.0 * bins + 16.0 * f + InverseSTFT::bytesNeeded(window, fftSize) + 16.0 * rows * bins;
}

void StreamingSTFT::setup(index windowSize, index hopSize, index fftSize, index blockSize)
{
  const index window = std::max<index>(windowSize, 0);
  const index hop = hopSize > 0 ? hopSize : window / 2;
  const index rows = mOutputs + 1;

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
    const index keptColumns = std::max(readOutColumns, mReadOut.cols());
    if (mBuffersReserved.resize(buffersBytes(rows, mFrameCapacity, n) +
                                8.0 * rows * (keptColumns - readOutColumns)))
    {
      try
      {
        // Allocates on the audio thread: only in the block whose size differs.
        mBuffered.setBlockSize(n);
        if (mReadOut.cols() < readOutColumns) mReadOut.resize(rows, readOutColumns);
        mBlockReady = true;
      }
      catch (const std::bad_alloc&)
      {}
    }
    if (!mBlockReady)
    {
      // Hold what is really there: the ring as it is and the read-out buffer.
      const double held =
        8.0 * (static_cast<double>(rows) * static_cast<double>(mFrameCapacity) +
               static_cast<double>(mBuffered.sink().buffer().size()) + static_cast<double>(mReadOut.size()));
      mBuffersReserved.resize(std::min(held, mBuffersReserved.bytes()));
    }
  }

  mWindow = window;
  mHop = hop;
  mFFTSize = fftSize;
  if (sizesChanged) mSizesFailed = false;
  if ((sizesChanged || !mSTFT || !mInverse) && !mSizesFailed) rebuild(window, hop, fftSize, rows);
}

void StreamingSTFT::releaseTransforms()
{
  // Large for large FFT sizes: freed off the audio thread where possible.
  if (!DeferredRelease::handOver(mSTFT)) mSTFT.reset();
  if (!DeferredRelease::handOver(mInverse)) mInverse.reset();
  mTransformsReserved.reset();
}

void StreamingSTFT::rebuild(index window, index hop, index fftSize, index rows)
{
  mTransformsReady = false;
  // The old objects go first, so their share of the budget is free for the
  // new ones.
  releaseTransforms();
  const index bins = fftSize / 2 + 1;
  mTransformsReserved = MemoryReservation::take(transformsBytes(window, fftSize, rows));
  if (mTransformsReserved)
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
      releaseTransforms();
    }
  }
  // Not retried until the sizes change.
  mSizesFailed = !mTransformsReady;
}

void StreamingSTFT::processOutput(index windowSize, index hopSize, index fftSize,
                                  std::vector<KesmoTensorView<float, 1>>& outputs, KesmoContext& context, Step step,
                                  void* state)
{
  if (outputs.empty()) return;
  const index n = outputs[0].extent(0);
  setup(windowSize, hopSize, fftSize, n);
  if (!mBlockReady)
  {
    writeSilence(outputs, n);
    return;
  }

  if (mTransformsReady)
  {
    mBuffered.processOutput(
      mWindow, mHop, context,
      [this, step, state](KesmoTensorView<double, 2> frameOut) {
        step(state, mFrame.view());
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

void StreamingSTFT::synthesise(KesmoTensorView<double, 2> frameOut)
{
  const index length = frameOut.cols();
  for (index k = 0; k < mOutputs; ++k) mInverse->processFrame(mFrame.row(k), frameOut.row(k));
  const KesmoTensorView<const double, 1> analysis = mSTFT->window();
  const KesmoTensorView<const double, 1> synthesis = mInverse->window();
  const index                            count = std::min({length, analysis.extent(0), synthesis.extent(0)});
  for (index i = 0; i < count; ++i) frameOut(mOutputs, i) = analysis(i) * synthesis(i);
  for (index i = count; i < length; ++i) frameOut(mOutputs, i) = 0.0;
}

void StreamingSTFT::writeSilence(std::vector<KesmoTensorView<float, 1>>& outputs, index n)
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

} // namespace client
} // namespace kesmo
