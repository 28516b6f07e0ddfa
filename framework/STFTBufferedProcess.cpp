#include "framework/STFTBufferedProcess.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

namespace kesmo {
namespace client {

std::unique_ptr<ResynthesisTransforms> ResynthesisTransforms::build(Sizes sizes, index outputs) noexcept
{
  const index                            rows = std::max<index>(outputs, 0) + 1;
  std::unique_ptr<ResynthesisTransforms> transforms(new (std::nothrow)
                                                      ResynthesisTransforms(sizes, std::max<index>(outputs, 0)));
  if (!transforms) return transforms;
  const double bytes = bytesNeeded(sizes, outputs);
  // Also bounds the sizes when the system does not report its memory.
  if (!(bytes <= 0.25 * static_cast<double>(PTRDIFF_MAX))) return transforms;
  transforms->mReserved = MemoryReservation::take(bytes);
  if (!transforms->mReserved) return transforms; // not built: silent for these sizes
  try
  {
    transforms->mInverse = std::make_unique<InverseSTFT>(sizes.windowSize, sizes.hopSize, sizes.fftSize);
    transforms->mFrame.resize(rows, sizes.fftSize / 2 + 1); // zeros
  }
  catch (const std::bad_alloc&)
  {
    transforms->mInverse.reset();
    transforms->mFrame = KesmoTensor<std::complex<double>, 2>();
    transforms->mReserved.reset();
  }
  return transforms;
}

double ResynthesisTransforms::bytesNeeded(Sizes sizes, index outputs)
{
  const double rows = static_cast<double>(std::max<index>(outputs, 0) + 1);
  const double bins = static_cast<double>(std::max<index>(sizes.fftSize, 0) / 2 + 1);
  // The inverse object and the spectrum frame.
  return InverseSTFT::bytesNeeded(sizes.windowSize, sizes.fftSize) + 16.0 * rows * bins;
}

StreamingSTFT::StreamingSTFT(index frameCapacity, index outputs)
  : mOutputs(std::max<index>(outputs, 0)), mFrameCapacity(std::max<index>(frameCapacity, 0)),
    mReadOut(mOutputs + 1, checkedCapacity(mFrameCapacity, mOutputs + 1, mBuffersReserved)),
    mBuffered(mFrameCapacity, mOutputs + 1)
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

StreamingSTFT::Sizes StreamingSTFT::effectiveSizes(index windowSize, index hopSize, index fftSize)
{
  const index window = std::max<index>(windowSize, 0);
  return Sizes{window, hopSize > 0 ? hopSize : window / 2, fftSize};
}

void StreamingSTFT::adopt(TransformsPointer& transforms) noexcept
{
  if (!transforms) return;
  if (mTransforms)
  {
    KesmoTensor<std::complex<double>, 2>& inUse = mTransforms->mFrame;
    KesmoTensor<std::complex<double>, 2>& fresh = transforms->mFrame;
    // Tensors exchange their storage: nothing is allocated or freed.
    if (!transforms->built() || (fresh.rows() == inUse.rows() && fresh.cols() == inUse.cols()))
      std::swap(inUse, fresh);
  }
  std::swap(mTransforms, transforms);
  mTransformsReady = false; // checked against the next block's sizes
}

void StreamingSTFT::setup(index windowSize, index hopSize, index fftSize, index blockSize)
{
  const Sizes sizes = effectiveSizes(windowSize, hopSize, fftSize);
  const index rows = mOutputs + 1;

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

  mWindow = sizes.windowSize;
  mHop = sizes.hopSize;
  mFFTSize = sizes.fftSize;
  // Nothing is built here: sizes without transforms of their own are silent.
  mTransformsReady =
    mTransforms && mTransforms->built() && mTransforms->sizes() == sizes && mTransforms->outputs() == mOutputs;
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
        step(state, mTransforms->mFrame.view());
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
  const index  length = frameOut.cols();
  InverseSTFT& inverse = *mTransforms->mInverse;
  for (index k = 0; k < mOutputs; ++k) inverse.processFrame(mTransforms->mFrame.row(k), frameOut.row(k));
  // The analysis window is the periodic Hann window of the window size, the
  // synthesis window's own values: their product is its square.
  const KesmoTensorView<const double, 1> window = inverse.window();
  const index                            count = std::min(length, window.extent(0));
  for (index i = 0; i < count; ++i) frameOut(mOutputs, i) = window(i) * window(i);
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
