#pragma once

#include "framework/Result.hpp"
#include "core/KesmoIndex.hpp"
#include "core/KesmoTensorView.hpp"

#include <ostream>
#include <string>

namespace kesmo {
namespace client {

/// A sample buffer as clients see it: channels of 32-bit floats, used inside
/// a scoped ReadAccess or Access. The adaptor does not own the samples.
class BufferAdaptor
{
public:
  class ReadAccess;
  class Access;

  virtual ~BufferAdaptor() = default;

  /// May the buffer be used now; every acquire is paired with a release.
  virtual bool acquire() const = 0;
  virtual void release() const = 0;
  virtual bool valid() const = 0;
  virtual bool exists() const = 0;
  /// Non-real-time only.
  virtual Result      resize(index frames, index channels, double sampleRate) = 0;
  virtual std::string asString() const = 0;

  /// One channel over all frames.
  virtual KesmoTensorView<float, 1> samps(index channel) = 0;
  /// One channel from a start frame; out-of-range arguments are clamped.
  virtual KesmoTensorView<float, 1>       samps(index start, index count, index channel) = 0;
  virtual KesmoTensorView<const float, 1> samps(index channel) const = 0;
  virtual KesmoTensorView<const float, 1> samps(index start, index count, index channel) const = 0;
  /// channels x frames over the whole buffer.
  virtual KesmoTensorView<float, 2>       allFrames() = 0;
  virtual KesmoTensorView<const float, 2> allFrames() const = 0;

  virtual index  numFrames() const = 0;
  virtual index  numChans() const = 0;
  virtual double sampleRate() const = 0;

  /// Called after writing; nothing to do by default.
  virtual void refresh() {}
};

/// Holds an adaptor for reading during a scope: only when the pointer is not
/// null and acquire() succeeds; the end of the scope releases it.
class BufferAdaptor::ReadAccess
{
public:
  explicit ReadAccess(const BufferAdaptor* adaptor) : mHeld(adaptor && adaptor->acquire() ? adaptor : nullptr) {}

  ReadAccess(const ReadAccess&) = delete;
  ReadAccess& operator=(const ReadAccess&) = delete;

  ~ReadAccess()
  {
    if (mHeld) mHeld->release();
  }

  /// Whether the adaptor is held.
  explicit             operator bool() const { return mHeld != nullptr; }
  const BufferAdaptor* get() const { return mHeld; }
  const BufferAdaptor* operator->() const { return mHeld; }

private:
  const BufferAdaptor* mHeld;
};

/// A ReadAccess that also writes: the write target is the given pointer,
/// kept even when the acquire failed. The end of the scope calls refresh()
/// on the target (when not null), then release() on the held adaptor.
class BufferAdaptor::Access : public ReadAccess
{
public:
  explicit Access(BufferAdaptor* adaptor) : ReadAccess(adaptor), mTarget(adaptor) {}

  ~Access()
  {
    if (mTarget) mTarget->refresh();
  }

  /// The adaptor for writing while it is held, else null.
  BufferAdaptor* get() const { return ReadAccess::get() ? mTarget : nullptr; }
  BufferAdaptor* operator->() const { return get(); }

private:
  BufferAdaptor* mTarget;
};

/// Streams an adaptor as its asString() text (how result texts name one).
inline std::ostream& operator<<(std::ostream& out, const BufferAdaptor& adaptor)
{
  return out << adaptor.asString();
}

inline std::ostream& operator<<(std::ostream& out, const BufferAdaptor* adaptor)
{
  return adaptor ? out << *adaptor : out;
}

} // namespace client
} // namespace kesmo
