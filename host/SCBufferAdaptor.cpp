/*
 * Gives buffer clients frame counts, rates and strided views over interleaved server samples. The
 * accessors go through record(), which first asks valid() and then picks the local record or one
 * of the server's two buffer tables, depending on whether the calling thread is inside an
 * AudioBlockScope. The two slice helpers turn that record into offsets and strides, so the views
 * point straight at the server's samples and copy nothing. A null record flows through as zero
 * sizes and empty views. Resizing a global buffer bypasses record() and works on the mirror table.
 */
#include "host/SCBufferAdaptor.hpp"

#include <SC_InterfaceTable.h>
#include <SC_World.h>

#include <atomic>
#include <limits>
#include <utility>

namespace kesmo {
namespace client {

namespace {

// The thread inside a block scope, or no thread. Only that thread writes
// it; any other thread reads either value and finds that it is not in a
// block, so relaxed ordering is enough.
std::atomic<std::thread::id> sBlockThread{};

// Out-of-range arguments are replaced, not rejected: a bad start or channel becomes 0, and a
// negative or overlong count becomes the frames left after start. With 100 frames of 2 channels,
// start 10, count -1 and channel 1 give size 90, offset 21 and stride 2; start 98 with count 5
// gives size 2.
KesmoTensorSlice<1> channelSlice(const SndBuf* record, index start, index count, index channel)
{
  KesmoTensorSlice<1> s;
  if (!record || !record->data) return s;
  const index frames = record->frames > 0 ? record->frames : 0;
  const index channels = record->channels > 0 ? record->channels : 0;
  if (start < 0 || start >= frames) start = 0;
  // Start must already be corrected here, since the remaining length is measured from it.
  if (count < 0 || count > frames || start + count > frames) count = frames - start;
  if (channel < 0 || channel >= channels) channel = 0;
  s.size = count;
  s.start = start * channels + channel;
  s.extents[0] = count;
  s.strides[0] = channels;
  return s;
}

KesmoTensorSlice<2> allFramesSlice(const SndBuf* record)
{
  KesmoTensorSlice<2> s;
  if (!record || !record->data) return s;
  const index frames = record->frames > 0 ? record->frames : 0;
  const index channels = record->channels > 0 ? record->channels : 0;
  // The transpose of the frames x channels row-major layout.
  s.size = frames * channels;
  s.transposed = true;
  // Rows are channels. For 3 frames of 2 channels the extents are {2, 3} and the strides {1, 2},
  // so channel 1 of frame 2 is sample 1 + 2 * 2 = 5.
  s.extents = {channels, frames};
  s.strides = {1, channels};
  return s;
}

float* samples(const SndBuf* record) { return record ? record->data : nullptr; }

} // namespace

AudioBlockScope::AudioBlockScope() : mPrevious(sBlockThread.load(std::memory_order_relaxed))
{
  sBlockThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

// Restoring the saved id, not clearing it, keeps an outer scope active after a nested one ends.
AudioBlockScope::~AudioBlockScope() { sBlockThread.store(mPrevious, std::memory_order_relaxed); }

bool AudioBlockScope::active()
{
  return sBlockThread.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

SCBufferAdaptor::SCBufferAdaptor(index bufnum, World* world) : mBufnum(bufnum), mWorld(world) {}

SCBufferAdaptor::SCBufferAdaptor(Local, SndBuf* record, World* world, std::shared_ptr<const SynthLifetime> synth)
  : mLocal(record), mWorld(world), mIsLocal(true), mSynth(std::move(synth))
{}

bool SCBufferAdaptor::valid() const
{
  // A local buffer given no lifetime counts as valid for as long as its record pointer is
  // non-null.
  if (mIsLocal) return mLocal != nullptr && (!mSynth || mSynth->alive());
  return mWorld && mBufnum >= 0 && mBufnum < static_cast<index>(mWorld->mNumSndBufs);
}

SndBuf* SCBufferAdaptor::record() const
{
  if (!valid()) return nullptr;
  if (mIsLocal) return mLocal;
  SndBuf* table = AudioBlockScope::active() ? mWorld->mSndBufs : mWorld->mSndBufsNonRealTimeMirror;
  return table ? table + mBufnum : nullptr;
}

index SCBufferAdaptor::numFrames() const
{
  const SndBuf* r = record();
  return r ? r->frames : 0;
}

index SCBufferAdaptor::numChans() const
{
  const SndBuf* r = record();
  return r ? r->channels : 0;
}

double SCBufferAdaptor::sampleRate() const
{
  const SndBuf* r = record();
  if (!r) return 0;
  // A non-null record of a global buffer implies that valid() passed, so mWorld can be
  // dereferenced here.
  if (!mIsLocal && r->samplerate == 0) return mWorld->mSampleRate;
  return r->samplerate;
}

std::string SCBufferAdaptor::asString() const { return mIsLocal ? std::string("local") : std::to_string(mBufnum); }

Result SCBufferAdaptor::resize(index frames, index channels, double sampleRate)
{
  if (mIsLocal)
  {
    // Local memory is never reallocated: the request succeeds if the record is already large
    // enough in both dimensions, and the requested sample rate is ignored.
    const SndBuf* local = record();
    if (!local || local->frames < frames || local->channels < channels)
      return Result(Result::Status::kError, "Local buffer must be presized adequetly, need ", frames, " frames, ",
                    channels, " channels.");
    return Result();
  }
  // The host takes int sizes; sizes it cannot take fail as a refused
  // allocation would, rather than being cut to 32 bits.
  constexpr index kMaxInt = std::numeric_limits<int>::max();
  const bool      representable = frames >= 0 && frames <= kMaxInt && channels >= 0 && channels <= kMaxInt;
  SndBuf*         mirror =
    valid() && mWorld->mSndBufsNonRealTimeMirror ? mWorld->mSndBufsNonRealTimeMirror + mBufnum : nullptr;
  InterfaceTable* ft = mWorld ? mWorld->ft : nullptr;
  // The tests short-circuit, so the allocator runs only with a mirror record, sizes that fit an
  // int and a function to call. It takes channels before frames, the reverse of this method's
  // order.
  if (!mirror || !representable || !ft || !ft->fBufAlloc ||
      ft->fBufAlloc(mirror, static_cast<int>(channels), static_cast<int>(frames), sampleRate) != 0)
    return Result(Result::Status::kError, "Resize on buffer ", mBufnum, " failed. (Requested ", frames, " frames, ",
                  channels, "channels)");
  return Result();
}

KesmoTensorView<float, 1> SCBufferAdaptor::samps(index channel) { return samps(0, -1, channel); }

KesmoTensorView<float, 1> SCBufferAdaptor::samps(index start, index count, index channel)
{
  // Resolved once per call, so the sample pointer and the slice describe the same record.
  const SndBuf* r = record();
  return KesmoTensorView<float, 1>(samples(r), channelSlice(r, start, count, channel));
}

KesmoTensorView<const float, 1> SCBufferAdaptor::samps(index channel) const { return samps(0, -1, channel); }

KesmoTensorView<const float, 1> SCBufferAdaptor::samps(index start, index count, index channel) const
{
  const SndBuf* r = record();
  return KesmoTensorView<const float, 1>(samples(r), channelSlice(r, start, count, channel));
}

KesmoTensorView<float, 2> SCBufferAdaptor::allFrames()
{
  const SndBuf* r = record();
  return KesmoTensorView<float, 2>(samples(r), allFramesSlice(r));
}

KesmoTensorView<const float, 2> SCBufferAdaptor::allFrames() const
{
  const SndBuf* r = record();
  return KesmoTensorView<const float, 2>(samples(r), allFramesSlice(r));
}

} // namespace client
} // namespace kesmo
