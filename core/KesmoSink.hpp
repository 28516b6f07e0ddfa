#pragma once

#include "core/KesmoIndex.hpp"
#include "core/KesmoTensor.hpp"
#include "core/KesmoTensorView.hpp"
#include "core/Slice.hpp"

namespace kesmo {

/// Overlap-add output ring: channels x (host block size + extra) frames that
/// the streaming STFT adds its frames into and reads finished blocks from.
template <typename T>
class KesmoSink
{
public:
  KesmoSink(index channels, index extra) : mBuffer(channels, extra), mExtra(extra), mChannels(channels) {}

  /// Re-sizes the ring for a new host block size and clears it. This may
  /// allocate; its owner calls it only when the block size changes.
  void reset(index blockSize)
  {
    mBuffer.resize(mChannels, blockSize + mExtra);
    mBuffer.fill(T{0});
    mReadCounter = 0;
    mBlockSize = blockSize;
  }

  KesmoTensor<T, 2>& buffer() { return mBuffer; }
  const KesmoTensor<T, 2>& buffer() const { return mBuffer; }
  index readCounter() const { return mReadCounter; }
  index blockSize() const { return mBlockSize; }
  index extra() const { return mExtra; }
  index channels() const { return mChannels; }
  index length() const { return mBlockSize + mExtra; }

  /// Copies frames [start, start + length) of the selected channels to out
  /// and clears them; a region running past the ring is cut at its end, so
  /// the caller splits a wrapping read in two. Real-time safe: allocates nothing.
  void outAndZero(KesmoTensorView<T, 2> out, index start, index length, Slice channels, bool advance)
  {
    if (length == 0) return;
    KesmoTensorView<T, 2> region = mBuffer(channels, Slice(start, length, 1));
    out = region;
    region = T{0};
    if (advance) mReadCounter = start + length;
  }

private:
  KesmoTensor<T, 2> mBuffer;
  index mExtra;
  index mChannels;
  index mReadCounter = 0;
  index mBlockSize = 0;
};

} // namespace kesmo
