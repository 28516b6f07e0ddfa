/*
 * Checks how SCBufferAdaptor reads, reports on and resizes the buffers of a fake server, and in
 * what order the scoped access objects of BufferAdaptor call their target. The tests mostly fill a
 * server record with computed samples, wrap its number or the record itself in an adaptor, and
 * compare sizes, strides and raw data pointers, so a view that copied samples would fail.
 * RecordingAdaptor replaces the server where only the sequence of calls matters. The last test
 * gives one buffer number two different records and checks that an AudioBlockScope on the reading
 * thread decides which of them is seen.
 */
#include "framework/BufferAdaptor.hpp"
#include "host/SCBufferAdaptor.hpp"
#include "support/FakeServer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>

using namespace kesmo::client;
using kesmo::KesmoTensorView;
using kesmo::test::FakeServer;
using Index = kesmo::index;

namespace {

// Sample (f, c) of buffer n holds 100 x n + 2 x f + c / 10.
float sampleValue(int n, int f, int c) { return 100.f * n + 2.f * f + c / 10.f; }

// Samples are interleaved: with 2 channels, frame 5 of channel 1 sits at index 5 x 2 + 1 = 11 and,
// in buffer 1, holds 110.1. The result refers to the record obtained from the server, so tests can
// compare pointers with it.
SndBuf& fillBuffer(FakeServer& server, int n, int frames, int channels, double sampleRate = 44100)
{
  SndBuf& b = server.allocBuffer(n, frames, channels, sampleRate);
  for (int f = 0; f < frames; ++f)
    for (int c = 0; c < channels; ++c) b.data[f * channels + c] = sampleValue(n, f, c);
  return b;
}

} // namespace

TEST(SCBufferAdaptor, ChannelViewsAreClamped)
{
  FakeServer             server;
  SndBuf&                record = fillBuffer(server, 1, 50, 2);
  SCBufferAdaptor        adaptor(1, server.world());
  // Calls through this const reference pick the const overloads, which give views of const float.
  const SCBufferAdaptor& readOnly = adaptor;

  struct Case
  {
    Index start, count, channel;
    // The expected results: firstSample is the index into the interleaved data, firstFrame x 2 +
    // channelRead, so frame 40 of channel 1 gives 81.
    Index size, firstSample, firstFrame, channelRead;
  };
  const Case cases[] = {
    {5, 100, 1, 45, 11, 5, 1},  // count beyond the end
    {-1, -1, 7, 50, 0, 0, 0},   // everything out of range: all of channel 0
    {40, 20, 1, 10, 81, 40, 1}, // start + count beyond the end
    {50, 3, 0, 3, 0, 0, 0},     // start at the end becomes 0
    {10, 0, 1, 0, 21, 10, 1},   // an empty view
    {0, 50, -1, 50, 0, 0, 0},
  };
  for (const Case& c : cases)
  {
    KesmoTensorView<const float, 1> v = readOnly.samps(c.start, c.count, c.channel);
    EXPECT_EQ(v.size(), c.size) << c.start << "," << c.count << "," << c.channel;
    EXPECT_EQ(v.data(), record.data + c.firstSample);
    // Neighbouring frames of one channel lie one whole frame apart, which is 2 samples here; the
    // empty view has to keep that stride too.
    EXPECT_EQ(v.stride(0), 2);
    // An empty view has no element to read: v(0) would be outside it, and c.size - 1 would be -1.
    if (c.size > 0)
    {
      EXPECT_FLOAT_EQ(v(0), sampleValue(1, int(c.firstFrame), int(c.channelRead)));
      EXPECT_FLOAT_EQ(v(c.size - 1), sampleValue(1, int(c.firstFrame + c.size - 1), int(c.channelRead)));
    }
  }

  KesmoTensorView<float, 1> channel1 = adaptor.samps(1);
  EXPECT_EQ(channel1.size(), 50);
  EXPECT_EQ(channel1.data(), record.data + 1);
  channel1(3) = -1.f; // writes reach the server's samples
  // Frame 3 of channel 1 is at 3 x 2 + 1 = 7.
  EXPECT_FLOAT_EQ(record.data[7], -1.f);
}

TEST(SCBufferAdaptor, AllFramesIsChannelsByFrames)
{
  FakeServer server;
  fillBuffer(server, 2, 6, 3);
  SCBufferAdaptor adaptor(2, server.world());
  auto            all = adaptor.allFrames();
  EXPECT_EQ(all.extent(0), 3);
  EXPECT_EQ(all.extent(1), 6);
  // The view puts channels first although the data is stored frame by frame, so element (c, f) is
  // at c + 3 f; (2, 4) reads sample 14.
  EXPECT_EQ(all.stride(0), 1);
  EXPECT_EQ(all.stride(1), 3);
  EXPECT_TRUE(all.descriptor().transposed);
  for (int c = 0; c < 3; ++c)
    for (int f = 0; f < 6; ++f) EXPECT_FLOAT_EQ(all(c, f), sampleValue(2, f, c));
  EXPECT_EQ(static_cast<const SCBufferAdaptor&>(adaptor).allFrames().size(), 18);
}

TEST(SCBufferAdaptor, ValidityCountsAndSampleRate)
{
  FakeServer server; // 48 kHz, 4 buffers
  // The stored rate of 0 makes the adaptor fall back on the server's own rate, checked below.
  fillBuffer(server, 0, 10, 1, 0.0);
  fillBuffer(server, 3, 20, 2, 22050.0);

  SCBufferAdaptor zeroRate(0, server.world());
  EXPECT_DOUBLE_EQ(zeroRate.sampleRate(), 48000.0);
  EXPECT_DOUBLE_EQ(server.buffer(0).samplerate, 0.0); // reported, never written into the server's record

  SCBufferAdaptor global(3, server.world());
  EXPECT_TRUE(global.valid());
  EXPECT_EQ(global.numFrames(), 20);
  EXPECT_EQ(global.numChans(), 2);
  EXPECT_DOUBLE_EQ(global.sampleRate(), 22050.0);
  EXPECT_EQ(global.asString(), "3");
  // Inside a Result message the adaptor is written as its buffer number, the same text asString
  // gives.
  EXPECT_EQ(Result(Result::Status::kError, "buffer ", global).message(), "buffer 3");

  // The count shrinks under an adaptor: it reports nothing but still exists.
  server.world()->mNumSndBufs = 3;
  // With a count of 3 only the numbers 0 to 2 remain, so number 3 is now the first one outside.
  EXPECT_FALSE(global.valid());
  EXPECT_TRUE(global.exists());
  EXPECT_EQ(global.numFrames(), 0);
  EXPECT_EQ(global.numChans(), 0);
  EXPECT_DOUBLE_EQ(global.sampleRate(), 0.0);

  // A number outside the table never touches a record.
  SCBufferAdaptor outside(7, server.world());
  EXPECT_FALSE(outside.valid());
  EXPECT_EQ(outside.numFrames(), 0);
  // The request for all frames, which the clamping turns into a full channel on a valid buffer,
  // gives an empty view here.
  EXPECT_EQ(outside.samps(0, -1, 0).size(), 0);
  EXPECT_EQ(outside.allFrames().size(), 0);
  EXPECT_EQ(outside.asString(), "7");

  SndBuf&         localRecord = server.addLocalBuffer(8, 1, 0.0);
  SCBufferAdaptor local(SCBufferAdaptor::Local{}, &localRecord, server.world());
  // The local adaptor is built on the record itself and has no number to compare with the count,
  // which is still 3 at this point.
  EXPECT_TRUE(local.valid());
  EXPECT_TRUE(local.isLocal());
  EXPECT_EQ(local.numFrames(), 8);
  EXPECT_DOUBLE_EQ(local.sampleRate(), 0.0); // a local buffer keeps its rate
}

TEST(SCBufferAdaptor, Resize)
{
  FakeServer server;
  fillBuffer(server, 1, 10, 1);
  SCBufferAdaptor global(1, server.world());

  Result ok = global.resize(100, 2, 44100);
  EXPECT_TRUE(ok.ok());
  // The buffer began as 10 frames of 1 channel, so both values must come from the resize.
  EXPECT_EQ(global.numFrames(), 100);
  EXPECT_EQ(global.numChans(), 2);
  EXPECT_EQ(global.samps(1).size(), 100);

  // Messages are compared whole, so their spacing and wording matter as much as the numbers.
  const std::string failure = "Resize on buffer 1 failed. (Requested 100 frames, 2channels)";
  server.failBufAlloc(true);
  // This asks for the size the buffer already has; the refusal shows that a global resize goes to
  // the server's allocator even then.
  Result refused = global.resize(100, 2, 44100);
  EXPECT_EQ(refused.status(), Result::Status::kError);
  EXPECT_EQ(refused.message(), failure);
  server.failBufAlloc(false);
  // The allocator works again, so only the size can cause this failure. 2^40 needs more than 32
  // bits, and the message must show it in full.
  Result tooLarge = global.resize(std::int64_t(1) << 40, 1, 44100);
  EXPECT_EQ(tooLarge.message(), "Resize on buffer 1 failed. (Requested 1099511627776 frames, 1channels)");
  EXPECT_EQ(global.numFrames(), 100); // untouched by the failures

  SndBuf&         localRecord = server.addLocalBuffer(64, 2, 48000);
  SCBufferAdaptor local(SCBufferAdaptor::Local{}, &localRecord, server.world());
  // A local buffer accepts a resize as long as the request fits the 64 frames of 2 channels it was
  // made with; the next line asks for less.
  EXPECT_TRUE(local.resize(64, 2, 48000).ok());
  EXPECT_TRUE(local.resize(10, 1, 48000).ok());
  // One frame more than the buffer has; the call after this one tries one channel more.
  Result small = local.resize(65, 2, 48000);
  EXPECT_EQ(small.status(), Result::Status::kError);
  EXPECT_EQ(small.message(), "Local buffer must be presized adequetly, need 65 frames, 2 channels.");
  EXPECT_EQ(local.resize(64, 3, 48000).message(),
            "Local buffer must be presized adequetly, need 64 frames, 3 channels.");
  // The accepted request for 10 frames did not shrink the record.
  EXPECT_EQ(local.numFrames(), 64);
}

namespace {

// Records what the scoped accesses call.
class RecordingAdaptor : public BufferAdaptor
{
public:
  explicit RecordingAdaptor(bool acquirable) : mAcquirable(acquirable) {}

  // The call is logged even when it is refused, so the log tells a failed acquire from one that
  // was never made.
  bool acquire() const override
  {
    mLog += "acquire ";
    return mAcquirable;
  }
  void                            release() const override { mLog += "release "; }
  void                            refresh() override { mLog += "refresh "; }
  // From here on the overrides give fixed answers, because the test using this class looks only at
  // the log and at the pointer from get().
  bool                            valid() const override { return true; }
  bool                            exists() const override { return true; }
  Result                          resize(Index, Index, double) override { return Result(); }
  std::string                     asString() const override { return "recording"; }
  KesmoTensorView<float, 1>       samps(Index) override { return {}; }
  KesmoTensorView<float, 1>       samps(Index, Index, Index) override { return {}; }
  KesmoTensorView<const float, 1> samps(Index) const override { return {}; }
  KesmoTensorView<const float, 1> samps(Index, Index, Index) const override { return {}; }
  KesmoTensorView<float, 2>       allFrames() override { return {}; }
  KesmoTensorView<const float, 2> allFrames() const override { return {}; }
  Index                           numFrames() const override { return 0; }
  Index                           numChans() const override { return 0; }
  double                          sampleRate() const override { return 0; }

  // Mutable because acquire and release are const. Each entry ends in a space, so the calls read
  // as one string in the order they came.
  mutable std::string mLog;

private:
  bool mAcquirable;
};

} // namespace

TEST(BufferAccess, ScopesAcquireReleaseAndRefresh)
{
  {
    // Null targets must be accepted by both kinds of access. The enclosing braces end their lives
    // here, so their destructors are run with no target as well.
    BufferAdaptor::ReadAccess none(nullptr);
    BufferAdaptor::Access     noTarget(nullptr);
    EXPECT_FALSE(none);
    EXPECT_FALSE(noTarget);
    EXPECT_EQ(noTarget.get(), nullptr);
  }
  struct Case
  {
    bool        write, acquirable;
    std::string log;
  };
  const Case cases[] = {
    {false, true, "acquire release "},
    {false, false, "acquire "},
    {true, true, "acquire refresh release "},
    {true, false, "acquire refresh "}, // the write target is kept without the acquire
  };
  for (const Case& c : cases)
  {
    // A new adaptor for each case, so the log starts empty.
    RecordingAdaptor adaptor(c.acquirable);
    if (c.write)
    {
      BufferAdaptor::Access access(&adaptor);
      EXPECT_EQ(static_cast<bool>(access), c.acquirable);
      EXPECT_EQ(access.get(), c.acquirable ? &adaptor : nullptr);
    }
    else
    {
      BufferAdaptor::ReadAccess access(&adaptor);
      EXPECT_EQ(access.get(), c.acquirable ? &adaptor : nullptr);
    }
    // The access has been destroyed by now. Checked inside the branches above, the log would still
    // lack the release.
    EXPECT_EQ(adaptor.mLog, c.log);
  }
}

TEST(SCBufferAdaptor, ABlockSeesTheRealTimeTableAndEveryoneElseTheMirror)
{
  // The two tables of one buffer as they stand while /b_alloc runs: the
  // mirror already holds the new record, the real-time table the old one
  // until its stage on the audio thread.
  FakeServer server;
  fillBuffer(server, 1, 2, 1);
  SndBuf& mirror = server.buffer(1);
  float   newSamples[3] = {7.f, 8.f, 9.f};
  // Only the mirror is changed. The real-time record keeps 2 frames, its own samples and 44100 Hz,
  // so every value read below tells which table it came from.
  mirror.data = newSamples;
  mirror.frames = 3;
  mirror.samples = 3;
  // A rate of 0 makes a read of the mirror report the server's 48000.
  mirror.samplerate = 0;
  const SndBuf& realTime = server.realTimeBuffer(1);

  const SCBufferAdaptor adaptor(1, server.world());
  // Runs on the main thread before and after the block and on a second thread during it; its first
  // check makes sure that the thread calling it has no scope active.
  auto                  expectMirror = [&] {
    EXPECT_FALSE(AudioBlockScope::active());
    EXPECT_EQ(adaptor.numFrames(), 3);
    EXPECT_EQ(adaptor.samps(0).data(), newSamples);
    EXPECT_DOUBLE_EQ(adaptor.sampleRate(), 48000.0);
    EXPECT_EQ(adaptor.allFrames().size(), 3);
  };
  expectMirror();
  {
    AudioBlockScope block;
    {
      // The end of the inner scope must not end the outer one, which the check after these braces
      // confirms.
      AudioBlockScope nested;
      EXPECT_TRUE(AudioBlockScope::active());
    }
    EXPECT_TRUE(AudioBlockScope::active());
    EXPECT_EQ(adaptor.numFrames(), 2);
    EXPECT_EQ(adaptor.samps(0, -1, 0).data(), realTime.data);
    EXPECT_DOUBLE_EQ(adaptor.sampleRate(), 44100.0);
    // Another thread meanwhile (an analysis) still reads the mirror.
    std::thread other(expectMirror);
    // Joined while the block is still open, so all reads of the other thread happen during this
    // thread's scope.
    other.join();
  }
  expectMirror();

  // A local buffer is the synth's own record wherever it is read.
  SndBuf&               localRecord = server.addLocalBuffer(5, 1, 48000);
  const SCBufferAdaptor local(SCBufferAdaptor::Local{}, &localRecord, server.world());
  EXPECT_EQ(local.numFrames(), 5);
  // This scope lasts to the end of the test, so the same local record is read once outside a scope
  // and then inside one.
  AudioBlockScope block;
  EXPECT_EQ(local.numFrames(), 5);
  EXPECT_EQ(local.samps(0).data(), localRecord.data);
}
