#pragma once

#include "core/KesmoIndex.hpp"
#include "core/KesmoSink.hpp"
#include "core/KesmoTensor.hpp"
#include "core/KesmoTensorView.hpp"
#include "core/Slice.hpp"
#include "framework/KesmoContext.hpp"

#include <algorithm>

namespace kesmo {
namespace client {

/// Hop scheduler of an output-only overlap-add process. Once per hop a frame
/// function fills the output frame buffer, and its first L = min(window,
/// frame capacity) samples of every row are added into the output ring. The
/// hop clock runs on across blocks: hops fall every `hop` samples of output
/// whatever the block size, and a frame made at position p of a block adds
/// its sample i to output sample p + i counted from that block's start. No
/// latency is added.
///
/// Rows: one per output channel, plus whatever rows the owner adds (the
/// streaming STFT's normalisation row). Real-time use: only setBlockSize
/// allocates.
class BufferedProcess
{
public:
  /// Block sizes up to this one find their room in the ring made at
  /// construction: the server's first block allocates and frees nothing.
  static constexpr index kReservedBlockSize = 1024;

  /// Frame buffer rows x frameCapacity; ring rows x frameCapacity (block size
  /// 0), with room for blocks up to kReservedBlockSize. Allocates; throws
  /// only std::bad_alloc.
  BufferedProcess(index frameCapacity, index rows)
    : mFrameCapacity(std::max<index>(frameCapacity, 0)), mRows(std::max<index>(rows, 1)),
      mFrameBuffer(mRows, mFrameCapacity), mSink(mRows, mFrameCapacity, kReservedBlockSize)
  {}

  /// Re-sizes the ring to rows x (blockSize + frame capacity) and clears it,
  /// dropping any overlap tails; the frame position is kept. Allocates only
  /// for a block size beyond any the ring had room for: call it only in the
  /// block whose size differs. Throws only std::bad_alloc and then leaves the
  /// ring as it was.
  void setBlockSize(index blockSize)
  {
    const index n = std::max<index>(blockSize, 0);
    mSink.reset(n, mRingClean); // a ring nothing was added to is not swept again
    mRingClean = true;
    mBlockSize = n;
  }

  /// The hops of one block. frame(view) fills a rows x L view of the frame
  /// buffer; its rows are then overlap-added into the ring. A hop below 1 is
  /// taken as 1, so the clock always moves. With a task in the context its
  /// progress is updated after every hop, and a set cancel flag ends the
  /// block's hops at once. Allocates nothing.
  template <typename FrameFunction>
  void processOutput(index windowSize, index hopSize, KesmoContext& context, FrameFunction&& frame, index rows)
  {
    const index                frameLength = std::clamp<index>(windowSize, 0, mFrameCapacity);
    const index                hop = std::max<index>(hopSize, 1);
    const index                used = std::clamp<index>(rows, 0, mRows);
    const index                n = mBlockSize;
    const index                length = mSink.length();
    KesmoTensorView<double, 2> frameView = mFrameBuffer(Slice(0, used), Slice(0, frameLength));
    double*                    ring = mSink.buffer().data();
    if (mFramePosition < n) mRingClean = false;

    while (mFramePosition < n)
    {
      frame(frameView);

      // p < block size and L <= frame capacity, so the frame always fits in
      // the ring; it may wrap round its end.
      if (mFramePosition + frameLength <= length)
      {
        index start = mSink.readCounter() + mFramePosition;
        if (start >= length) start -= length;
        const index first = std::min(frameLength, length - start);
        for (index r = 0; r < used; ++r)
        {
          const double* source = mFrameBuffer.data() + r * mFrameCapacity;
          double*       row = ring + r * length;
          for (index i = 0; i < first; ++i) row[start + i] += source[i];
          for (index i = first; i < frameLength; ++i) row[i - first] += source[i];
        }
      }

      mFramePosition += hop;

      if (KesmoTask* task = context.task())
      {
        const double passes = task->passCount;
        task->setProgress(static_cast<double>(std::min(mFramePosition, n)) / (static_cast<double>(n) * passes) +
                          task->passIndex / passes);
        if (task->cancel.load()) return;
      }
    }
    mFramePosition -= n;
  }

  /// Hands out the next `blockSize` samples of every row into the first
  /// columns of `out` and clears them in the ring, in two parts when the
  /// range passes the ring's end. Allocates nothing.
  void readOut(KesmoTensor<double, 2>& out, index blockSize)
  {
    const index length = mSink.length();
    const index n = std::min({blockSize, length, out.cols()});
    if (n <= 0 || length <= 0) return;
    index start = mSink.readCounter();
    if (start >= length) start -= length;
    const index first = std::min(n, length - start);
    const Slice rows(0, mRows);
    mSink.outAndZero(out(rows, Slice(0, first)), start, first, rows, true);
    if (first < n) mSink.outAndZero(out(rows, Slice(first, n - first)), 0, n - first, rows, true);
  }

  index                    framePosition() const { return mFramePosition; }
  index                    blockSize() const { return mBlockSize; }
  index                    frameCapacity() const { return mFrameCapacity; }
  index                    rows() const { return mRows; }
  const KesmoSink<double>& sink() const { return mSink; }

private:
  index                  mFramePosition{0};
  index                  mBlockSize{0};
  bool                   mRingClean{true}; // nothing added since it was made or cleared
  index                  mFrameCapacity;
  index                  mRows;
  KesmoTensor<double, 2> mFrameBuffer;
  KesmoSink<double>      mSink;
};

} // namespace client
} // namespace kesmo
