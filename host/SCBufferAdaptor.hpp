#pragma once

#include "framework/BufferAdaptor.hpp"
#include "framework/Result.hpp"
#include "core/KesmoIndex.hpp"
#include "core/KesmoTensorView.hpp"

#include <SC_SndBuf.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

struct World;

namespace kesmo {
namespace client {

/// Marks the calling thread, for the scope's length, as the one running a
/// unit's block. A global buffer resolved on that thread meanwhile is the
/// record of the server's real-time buffer table, which only that thread
/// changes, and only between blocks; resolved anywhere else (the analyses,
/// the command stages) it is the record of the non-real-time mirror, which
/// only the non-real-time thread changes. The server runs every block on
/// its one audio thread, so scopes never overlap on two threads; nested
/// scopes on one thread are fine.
class AudioBlockScope
{
public:
  AudioBlockScope();
  ~AudioBlockScope();
  AudioBlockScope(const AudioBlockScope&) = delete;
  AudioBlockScope& operator=(const AudioBlockScope&) = delete;

  /// Whether the calling thread is inside a scope.
  static bool active();

private:
  std::thread::id mPrevious;
};

/// Whether the synth that holds a unit's local buffers still exists. The
/// unit ends it when it is destroyed, on the audio thread, in the block in
/// which the server frees the synth (and with it the local buffers); the
/// adaptors of those buffers, wherever they are held, give no access from
/// then on.
class SynthLifetime
{
public:
  bool alive() const { return mAlive.load(std::memory_order_acquire); }
  void end() { mAlive.store(false, std::memory_order_release); }

private:
  std::atomic<bool> mAlive{true};
};

/// A server buffer seen as a BufferAdaptor: a global buffer, by number, or
/// one of the local buffers of the synth that holds the unit. It never owns
/// the samples, and it keeps no global record: every access resolves the
/// record anew for the thread that makes it (see AudioBlockScope), so one
/// adaptor serves the block and the analysis alike. Local buffers belong to
/// the synth's graph and are used as they are, while the synth's lifetime
/// (when one is given) has not ended: after that the adaptor is invalid, is
/// not acquired and has no record.
class SCBufferAdaptor : public BufferAdaptor
{
public:
  struct Local
  {};

  /// Global buffer bufnum. A number outside the server's table gives an
  /// adaptor without a record (no frames, no channels, empty views).
  SCBufferAdaptor(index bufnum, World* world);

  /// One of the parent graph's local buffers, usable while `synth` (when
  /// not null) is alive.
  SCBufferAdaptor(Local, SndBuf* record, World* world, std::shared_ptr<const SynthLifetime> synth = {});

  bool acquire() const override { return !mIsLocal || valid(); }
  void release() const override {}
  bool valid() const override;
  bool exists() const override { return true; }
  /// Non-real-time only: reallocates the mirror's record.
  Result      resize(index frames, index channels, double sampleRate) override;
  std::string asString() const override;

  KesmoTensorView<float, 1>       samps(index channel) override;
  KesmoTensorView<float, 1>       samps(index start, index count, index channel) override;
  KesmoTensorView<const float, 1> samps(index channel) const override;
  KesmoTensorView<const float, 1> samps(index start, index count, index channel) const override;
  KesmoTensorView<float, 2>       allFrames() override;
  KesmoTensorView<const float, 2> allFrames() const override;

  index numFrames() const override;
  index numChans() const override;
  /// A global record whose rate is 0 reports the server's rate (the record
  /// itself is left as it is).
  double sampleRate() const override;

  bool isLocal() const { return mIsLocal; }
  /// The global number (-1 for a local buffer) and the local record (null
  /// for a global buffer) the adaptor was made for.
  index         bufnum() const { return mBufnum; }
  const SndBuf* localRecord() const { return mLocal; }

private:
  /// The record the calling thread may use now, or null.
  SndBuf* record() const;

  SndBuf*                              mLocal{nullptr};
  index                                mBufnum{-1};
  World*                               mWorld{nullptr};
  bool                                 mIsLocal{false};
  std::shared_ptr<const SynthLifetime> mSynth;
};

} // namespace client
} // namespace kesmo
