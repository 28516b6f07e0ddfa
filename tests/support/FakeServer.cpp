/*
 * Builds a small world, synth graph, unit and interface table out of plain members and wires them
 * together with pointers, so host code can walk them like the server's records. Memory calls that
 * carry a World find their FakeServer through the record wrapped around that World, while the
 * buffer allocator uses the most recent instance. Buffer records only point at samples; the
 * samples themselves sit in one growing store that is released with the FakeServer.
 */
#include "support/FakeServer.hpp"

#include <SC_InterfaceTable.h>

#include <cstdlib>
#include <cstring>

namespace kesmo {
namespace test {

namespace {

FakeServer* sCurrent = nullptr;

// Refuse sizes a test would never want, as the server refuses what it
// cannot allocate.
constexpr std::size_t kMaxSamples = std::size_t(1) << 26;

} // namespace

FakeServer::FakeServer() : FakeServer(Options()) {}

FakeServer::FakeServer(const Options& options)
  : mTable(std::make_unique<InterfaceTable>()), mBuffers(options.numBuffers), mMirror(options.numBuffers),
    mLocal(kMaxLocalBuffers)
{
  std::memset(mTable.get(), 0, sizeof(InterfaceTable));
  mTable->fRTAlloc = &FakeServer::rtAlloc;
  mTable->fRTFree = &FakeServer::rtFree;
  mTable->fBufAlloc = &FakeServer::bufAlloc;

  // With 48000 Hz and blocks of 64, mBufDuration is 64 / 48000, about 1.33 ms, mBufRate is 750 and
  // mSlopeFactor is 0.015625. The world receives copies below, so the record must be complete
  // first.
  mFullRate.mSampleRate = options.sampleRate;
  mFullRate.mSampleDur = 1.0 / options.sampleRate;
  mFullRate.mBufLength = options.blockSize;
  mFullRate.mBufDuration = options.blockSize / options.sampleRate;
  mFullRate.mBufRate = options.sampleRate / options.blockSize;
  mFullRate.mSlopeFactor = 1.0 / options.blockSize;

  World& w = mWorld.world;
  mWorld.owner = this;
  w.ft = mTable.get();
  w.mSampleRate = options.sampleRate;
  w.mBufLength = options.blockSize;
  w.mNumSndBufs = options.numBuffers;
  // These pointers stay valid because the buffer vectors keep the size they were constructed with.
  w.mSndBufs = mBuffers.data();
  w.mSndBufsNonRealTimeMirror = mMirror.data();
  w.mFullRate = mFullRate;
  w.mBufRate = mFullRate;
  w.mVerbosity = options.verbosity;
  w.mRealTime = true;
  w.mRunning = true;

  mGraph.mLocalSndBufs = mLocal.data();
  mGraph.localBufNum = 0;
  mGraph.localMaxBufNum = kMaxLocalBuffers;

  mUnit.mWorld = &w;
  mUnit.mParent = &mGraph;
  mUnit.mRate = &mWorld.world.mFullRate;
  mUnit.mBufLength = options.blockSize;

  mPrevious = sCurrent;
  sCurrent = this;
}

FakeServer::~FakeServer()
{
  if (sCurrent == this) sCurrent = mPrevious;
  // Frees the blocks that were allocated through the table and not given back.
  for (void* p : mRTLive) std::free(p);
}

// Valid only for a World that lies inside a FakeWorld; any other pointer would lead to a
// meaningless owner.
FakeServer* FakeServer::fromWorld(World* world)
{
  return world ? reinterpret_cast<FakeWorld*>(world)->owner : nullptr;
}

void* FakeServer::rtAlloc(World* world, std::size_t size)
{
  FakeServer* server = fromWorld(world);
  if (!server || server->mFailRTAlloc) return nullptr;
  // A request for 0 bytes still gets a block, so null means failure and nothing else.
  void* p = std::malloc(size ? size : 1);
  if (!p) return nullptr;
  ++server->mRTAllocations;
  server->mRTLive.insert(p);
  return p;
}

void FakeServer::rtFree(World* world, void* p)
{
  FakeServer* server = fromWorld(world);
  if (!server || !p) return;
  // Only a pointer in the live set is freed; one that is not there is ignored.
  if (server->mRTLive.erase(p)) std::free(p);
}

int FakeServer::bufAlloc(SndBuf* buffer, int channels, int frames, double sampleRate)
{
  FakeServer* server = sCurrent;
  if (!server || !buffer || server->mFailBufAlloc || channels < 1 || frames < 0) return 1;
  // Multiplied as size_t and checked against the limit of 67108864 before fillRecord repeats the
  // product in int, where it then fits.
  const std::size_t count = std::size_t(channels) * std::size_t(frames);
  if (count > kMaxSamples) return 1;
  server->fillRecord(*buffer, server->newSamples(count), frames, channels, sampleRate);
  return 0;
}

// Entries are only ever added, so pointers handed out earlier stay valid. An empty request gets
// one sample, which keeps the pointer non-null.
float* FakeServer::newSamples(std::size_t count)
{
  mSamples.emplace_back(count ? count : 1, 0.f);
  return mSamples.back().data();
}

void FakeServer::fillRecord(SndBuf& record, float* data, int frames, int channels, double sampleRate)
{
  std::memset(&record, 0, sizeof record);
  record.samplerate = sampleRate;
  record.sampledur = sampleRate > 0 ? 1.0 / sampleRate : 0.0;
  record.data = data;
  record.channels = channels;
  record.frames = frames;
  record.samples = frames * channels;
}

// Both records share one sample block. An index outside the table throws std::out_of_range.
SndBuf& FakeServer::allocBuffer(std::uint32_t n, int frames, int channels, double sampleRate)
{
  float* data = newSamples(std::size_t(frames) * std::size_t(channels));
  fillRecord(mMirror.at(n), data, frames, channels, sampleRate);
  fillRecord(mBuffers.at(n), data, frames, channels, sampleRate);
  return mMirror[n];
}

SndBuf& FakeServer::allocMirror(std::uint32_t n, int frames, int channels, double sampleRate)
{
  SndBuf& record = mMirror.at(n);
  if (frames <= 0)
    fillRecord(record, nullptr, 0, 0, 0);
  else
    fillRecord(record, newSamples(std::size_t(frames) * std::size_t(channels)), frames, channels, sampleRate);
  return record;
}

SndBuf& FakeServer::addLocalBuffer(int frames, int channels, double sampleRate)
{
  // Throws once all local slots are taken, before the count changes.
  SndBuf& record = mLocal.at(static_cast<std::size_t>(mGraph.localBufNum));
  ++mGraph.localBufNum;
  fillRecord(record, newSamples(std::size_t(frames) * std::size_t(channels)), frames, channels, sampleRate);
  return record;
}

// The pointers refer to the member copy of the values, so a later call can invalidate those
// returned earlier.
float** FakeServer::setUnitInputs(const std::vector<float>& values)
{
  mInputValues = values;
  mInputPointers.resize(mInputValues.size());
  for (std::size_t i = 0; i < mInputValues.size(); ++i) mInputPointers[i] = &mInputValues[i];
  mUnit.mNumInputs = static_cast<std::uint32_t>(mInputValues.size());
  mUnit.mInBuf = mInputPointers.data();
  return mInputPointers.data();
}

} // namespace test
} // namespace kesmo
