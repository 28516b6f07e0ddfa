#pragma once

#include "framework/BufferAdaptor.hpp"
#include "framework/Result.hpp"
#include "core/KesmoIndex.hpp"
#include "core/KesmoTensorView.hpp"

#include <SC_SndBuf.h>

struct World;

#include <string>

namespace kesmo {
namespace client {

/// A server buffer record seen as a BufferAdaptor: a global buffer (entry of
/// the server's non-real-time mirror of the buffer table) or one of the local
/// buffers of the synth that holds the unit. It never owns the samples.
class SCBufferAdaptor : public BufferAdaptor
{
public:
  struct Local
  {};

  /// Global buffer bufnum. A record with sample rate 0 takes the server's.
  /// A number outside the server's table gives an adaptor without a record
  /// (no frames, no channels, empty views).
  SCBufferAdaptor(index bufnum, World* world);

  /// One of the parent graph's local buffers; its sample rate is left as is.
  SCBufferAdaptor(Local, SndBuf* record, World* world);

  bool        acquire() const override { return true; }
  void        release() const override {}
  bool        valid() const override;
  bool        exists() const override { return true; }
  Result      resize(index frames, index channels, double sampleRate) override;
  std::string asString() const override;

  KesmoTensorView<float, 1>       samps(index channel) override;
  KesmoTensorView<float, 1>       samps(index start, index count, index channel) override;
  KesmoTensorView<const float, 1> samps(index channel) const override;
  KesmoTensorView<const float, 1> samps(index start, index count, index channel) const override;
  KesmoTensorView<float, 2>       allFrames() override;
  KesmoTensorView<const float, 2> allFrames() const override;

  index  numFrames() const override;
  index  numChans() const override;
  double sampleRate() const override;

  bool isLocal() const { return mLocal; }

private:
  KesmoTensorSlice<1> channelSlice(index start, index count, index channel) const;
  KesmoTensorSlice<2> allFramesSlice() const;
  float*              data() const { return mBuffer ? mBuffer->data : nullptr; }

  SndBuf* mBuffer{nullptr};
  index   mBufnum{-1};
  World*  mWorld{nullptr};
  bool    mLocal{false};
};

} // namespace client
} // namespace kesmo
