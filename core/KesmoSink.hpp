#pragma once

#include "core/KesmoIndex.hpp"
#include "core/KesmoTensor.hpp"
#include "core/KesmoTensorView.hpp"
#include "core/Slice.hpp"

#include <algorithm>

namespace kesmo {

/// Overlap-add output ring: channels x (host block size + extra) frames that
/// the streaming STFT adds its frames into and reads finished blocks from.
template <typename T>
class KesmoSink
{
public:
  /// channels x extra frames (block size 0), with room for block sizes up
  /// to maxBlockSize, so that reset does not allocate (nor free the old
  /// storage) for them.
  KesmoSink(index channels, index extra, index maxBlockSize = 0) : mExtra(extra), mChannels(channels)
  {
    mBuffer.reserve(channels * (std::max<index>(maxBlockSize, 0) + extra));
    mBuffer.resize(channels, extra);
  }

  /// Re-sizes the ring for a new host block size and clears it. It
  /// allocates only beyond the room made for it at construction; its owner
  /// calls it only when the block size changes. An owner that knows the ring
  /// holds nothing but zeros says so (knownZero), and then only the added
  /// frames are written: a ring of a large extra length is not swept again.
  void reset(index blockSize, bool knownZero = false)
  {
    mBuffer.resize(mChannels, blockSize + mExtra); // added frames are zeros
    if (!knownZero) mBuffer.fill(T{0});
    mReadCounter = 0;
    mBlockSize = blockSize;
  }

  KesmoTensor<T, 2>&       buffer() { return mBuffer; }
  const KesmoTensor<T, 2>& buffer() const { return mBuffer; }
  index                    readCounter() const { return mReadCounter; }
  index                    blockSize() const { return mBlockSize; }
  index                    extra() const { return mExtra; }
  index                    channels() const { return mChannels; }
  index                    length() const { return mBlockSize + mExtra; }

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
  index             mExtra;
  index             mChannels;
  index             mReadCounter = 0;
  index             mBlockSize = 0;
};

} // namespace kesmo
