#include "host/SCBufferAdaptor.hpp"

#include <SC_InterfaceTable.h>
#include <SC_World.h>

#include <limits>

namespace kesmo {
namespace client {

SCBufferAdaptor::SCBufferAdaptor(index bufnum, World* world) : mBufnum(bufnum), mWorld(world)
{
  if (!world || !world->mSndBufsNonRealTimeMirror || bufnum < 0 ||
      bufnum >= static_cast<index>(world->mNumSndBufs))
    return;
  mBuffer = world->mSndBufsNonRealTimeMirror + bufnum;
  if (mBuffer->samplerate == 0) mBuffer->samplerate = world->mSampleRate;
}

SCBufferAdaptor::SCBufferAdaptor(Local, SndBuf* record, World* world)
  : mBuffer(record), mWorld(world), mLocal(true)
{}

bool SCBufferAdaptor::valid() const
{
  if (mLocal) return mBuffer != nullptr;
  return mBuffer && mWorld && mBufnum >= 0 && mBufnum < static_cast<index>(mWorld->mNumSndBufs);
}

index SCBufferAdaptor::numFrames() const { return valid() ? mBuffer->frames : 0; }
index SCBufferAdaptor::numChans() const { return valid() ? mBuffer->channels : 0; }
double SCBufferAdaptor::sampleRate() const { return valid() ? mBuffer->samplerate : 0; }

std::string SCBufferAdaptor::asString() const
{
  return mLocal ? std::string("local") : std::to_string(mBufnum);
}

Result SCBufferAdaptor::resize(index frames, index channels, double sampleRate)
{
  if (mLocal)
  {
    if (!mBuffer || mBuffer->frames < frames || mBuffer->channels < channels)
      return Result(Result::Status::kError, "Local buffer must be presized adequetly, need ", frames, " frames, ",
                    channels, " channels.");
    return Result();
  }
  // The host takes int sizes; sizes it cannot take fail as a refused
  // allocation would, rather than being cut to 32 bits.
  constexpr index kMaxInt = std::numeric_limits<int>::max();
  const bool representable = frames >= 0 && frames <= kMaxInt && channels >= 0 && channels <= kMaxInt;
  InterfaceTable* ft = mWorld ? mWorld->ft : nullptr;
  if (!mBuffer || !representable || !ft || !ft->fBufAlloc ||
      ft->fBufAlloc(mBuffer, static_cast<int>(channels), static_cast<int>(frames), sampleRate) != 0)
    return Result(Result::Status::kError, "Resize on buffer ", mBufnum, " failed. (Requested ", frames,
                  " frames, ", channels, "channels)");
  return Result();
}

KesmoTensorSlice<1> SCBufferAdaptor::channelSlice(index start, index count, index channel) const
{
  KesmoTensorSlice<1> s;
  if (!mBuffer || !mBuffer->data) return s;
  const index frames = mBuffer->frames > 0 ? mBuffer->frames : 0;
  const index channels = mBuffer->channels > 0 ? mBuffer->channels : 0;
  if (start < 0 || start >= frames) start = 0;
  if (count < 0 || count > frames || start + count > frames) count = frames - start;
  if (channel < 0 || channel >= channels) channel = 0;
  s.size = count;
  s.start = start * channels + channel;
  s.extents[0] = count;
  s.strides[0] = channels;
  return s;
}

KesmoTensorSlice<2> SCBufferAdaptor::allFramesSlice() const
{
  KesmoTensorSlice<2> s;
  if (!mBuffer || !mBuffer->data) return s;
  const index frames = mBuffer->frames > 0 ? mBuffer->frames : 0;
  const index channels = mBuffer->channels > 0 ? mBuffer->channels : 0;
  // The transpose of the frames x channels row-major layout.
  s.size = frames * channels;
  s.transposed = true;
  s.extents = {channels, frames};
  s.strides = {1, channels};
  return s;
}

KesmoTensorView<float, 1> SCBufferAdaptor::samps(index channel)
{
  return KesmoTensorView<float, 1>(data(), channelSlice(0, -1, channel));
}

KesmoTensorView<float, 1> SCBufferAdaptor::samps(index start, index count, index channel)
{
  return KesmoTensorView<float, 1>(data(), channelSlice(start, count, channel));
}

KesmoTensorView<const float, 1> SCBufferAdaptor::samps(index channel) const
{
  return KesmoTensorView<const float, 1>(data(), channelSlice(0, -1, channel));
}

KesmoTensorView<const float, 1> SCBufferAdaptor::samps(index start, index count, index channel) const
{
  return KesmoTensorView<const float, 1>(data(), channelSlice(start, count, channel));
}

KesmoTensorView<float, 2> SCBufferAdaptor::allFrames()
{
  return KesmoTensorView<float, 2>(data(), allFramesSlice());
}

KesmoTensorView<const float, 2> SCBufferAdaptor::allFrames() const
{
  return KesmoTensorView<const float, 2>(data(), allFramesSlice());
}

} // namespace client
} // namespace kesmo
