#pragma once

#include <SC_Graph.h>
#include <SC_Rate.h>
#include <SC_Unit.h>
#include <SC_World.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_set>
#include <vector>

struct InterfaceTable;

namespace kesmo {
namespace test {

/// In-process stand-in for the records of the synthesis server that the host
/// binding reads and for the few services it calls, for unit tests:
///
/// - a World (sample rate, block length, verbosity) with a global buffer
///   table and its non-real-time mirror (separate records, same samples);
/// - a Graph (the synth) with room for local buffers, and one Unit in it;
/// - an InterfaceTable whose fRTAlloc / fRTFree (counted, can be made to
///   fail) and fBufAlloc (allocates zeroed samples, can be made to fail)
///   work. Every other entry is null: a test that needs one assigns it
///   through table() (include <SC_InterfaceTable.h> for that, after the
///   test framework: its macros clash with other headers).
///
/// Samples are owned by the FakeServer and live as long as it does, also
/// after fBufAlloc replaces a record's data. fBufAlloc has no world argument,
/// so it works on the most recently constructed FakeServer still alive.
class FakeServer
{
public:
  struct Options
  {
    std::uint32_t numBuffers = 4;
    double        sampleRate = 48000.0;
    int           blockSize = 64;
    int           verbosity = 0;
  };

  static constexpr int kMaxLocalBuffers = 8;

  FakeServer();
  explicit FakeServer(const Options& options);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  World*          world() { return &mWorld.world; }
  InterfaceTable* table() { return mTable.get(); }
  Graph*          graph() { return &mGraph; }
  Unit*           unit() { return &mUnit; }

  /// Gives global buffer n zeroed samples, in the mirror and in the
  /// real-time table; returns the mirror's record.
  SndBuf& allocBuffer(std::uint32_t n, int frames, int channels, double sampleRate);

  /// The two halves of the server's /b_alloc, for tests that race them
  /// against a playing unit: the non-real-time stage gives the mirror's
  /// record of buffer n new zeroed samples (frames 0 empties it, as
  /// /b_free does); the real-time stage copies the mirror's record into the
  /// real-time table. Old samples stay alive (see above).
  SndBuf& allocMirror(std::uint32_t n, int frames, int channels, double sampleRate);
  void    copyMirrorToRealTime(std::uint32_t n) { mBuffers.at(n) = mMirror.at(n); }

  /// The mirror's record of global buffer n (what analyses read).
  SndBuf& buffer(std::uint32_t n) { return mMirror.at(n); }
  /// The real-time table's record of global buffer n.
  SndBuf& realTimeBuffer(std::uint32_t n) { return mBuffers.at(n); }

  /// Adds a local buffer to the graph (local index = the count before; at
  /// most kMaxLocalBuffers).
  SndBuf& addLocalBuffer(int frames, int channels, double sampleRate);

  /// Makes the unit's inputs the given values, one input buffer of one
  /// sample each; returns the unit's input pointers.
  float** setUnitInputs(const std::vector<float>& values);

  std::size_t rtAllocations() const { return mRTAllocations; }
  std::size_t rtOutstanding() const { return mRTLive.size(); }
  void        failRTAlloc(bool fail) { mFailRTAlloc = fail; }
  void        failBufAlloc(bool fail) { mFailBufAlloc = fail; }

private:
  struct FakeWorld
  {
    World       world; // first, so a World* leads back to the FakeWorld
    FakeServer* owner;
  };

  static FakeServer* fromWorld(World* world);
  static void*       rtAlloc(World* world, std::size_t size);
  static void        rtFree(World* world, void* p);
  static int         bufAlloc(SndBuf* buffer, int channels, int frames, double sampleRate);

  float* newSamples(std::size_t count);
  void   fillRecord(SndBuf& record, float* data, int frames, int channels, double sampleRate);

  FakeWorld                       mWorld{};
  std::unique_ptr<InterfaceTable> mTable;
  Graph                           mGraph{};
  Unit                            mUnit{};
  Rate                            mFullRate{};
  std::vector<SndBuf>             mBuffers;
  std::vector<SndBuf>             mMirror;
  std::vector<SndBuf>             mLocal;
  std::deque<std::vector<float>>  mSamples;
  std::vector<float>              mInputValues;
  std::vector<float*>             mInputPointers;
  std::unordered_set<void*>       mRTLive;
  std::size_t                     mRTAllocations{0};
  bool                            mFailRTAlloc{false};
  bool                            mFailBufAlloc{false};
  FakeServer*                     mPrevious{nullptr};
};

} // namespace test
} // namespace kesmo
