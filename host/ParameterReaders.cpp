/*
 * Turns buffer numbers into adaptor handles, with an empty handle for a number that names no
 * buffer or an adaptor that cannot be allocated. Numbers from a unit's controls pass through
 * ControlBuffer::resolve, which separates global from local buffers; those from OSC are checked
 * against the global count alone. BufferControls compares each resolved target with the slot at
 * mNext and reuses that slot's adaptor on a match, so a block's reads must follow a rewind and
 * keep their order.
 */
#include "host/ParameterReaders.hpp"

#include "host/UnitFields.hpp"

#include <SC_Graph.h>
#include <SC_World.h>

#include <iostream>
#include <new>
#include <utility>

namespace kesmo {
namespace client {
namespace impl {

namespace {

/// A new adaptor behind a new shared handle, or the empty handle when memory
/// runs out (a reader never fails).
template <typename... Args>
std::shared_ptr<SCBufferAdaptor> makeAdaptor(Args&&... args)
{
  try
  {
    return std::make_shared<SCBufferAdaptor>(std::forward<Args>(args)...);
  }
  catch (const std::bad_alloc&)
  {
    return {};
  }
}

std::shared_ptr<SCBufferAdaptor> newAdaptor(const ControlBuffer& target, World* world,
                                            std::shared_ptr<const SynthLifetime> synth = {})
{
  switch (target.kind)
  {
  case ControlBuffer::Kind::kGlobal:
    return makeAdaptor(target.number, world);
  case ControlBuffer::Kind::kLocal:
    return makeAdaptor(SCBufferAdaptor::Local{}, target.local, world, std::move(synth));
  case ControlBuffer::Kind::kNone:
    break;
  }
  return {};
}

} // namespace

std::shared_ptr<BufferAdaptor> ParamReader<OSCArgReader>::fetchBuffer(std::int64_t bufnum, World* world)
{
  if (!world) return {};
  if (bufnum >= static_cast<std::int64_t>(world->mNumSndBufs))
  {
    std::cout << "ERROR: bufnum " << bufnum << " is invalid for global buffers\n";
    return {};
  }
  if (bufnum < 0) return {};
  return makeAdaptor(bufnum, world);
}

ControlBuffer ControlBuffer::resolve(std::int64_t bufnum, Unit* unit)
{
  ControlBuffer target;
  World*        world = unit ? UnitFields(unit).world() : nullptr;
  if (!world || bufnum < 0) return target;
  const std::int64_t globalCount = static_cast<std::int64_t>(world->mNumSndBufs);
  if (bufnum < globalCount)
  {
    target.kind = Kind::kGlobal;
    target.number = bufnum;
    return target;
  }
  // With 1024 global buffers, number 1026 becomes local index 2, which needs a localBufNum of at
  // least 3.
  const std::int64_t local = bufnum - globalCount;
  Graph*             parent = UnitFields(unit).parent();
  if (parent && parent->mLocalSndBufs && local < parent->localBufNum)
  {
    target.kind = Kind::kLocal;
    target.number = bufnum;
    // operator== compares this pointer too, so the same number over moved local storage counts as
    // another buffer.
    target.local = parent->mLocalSndBufs + local;
  }
  return target;
}

std::shared_ptr<BufferAdaptor> ParamReader<FloatControlsIter>::fetchBuffer(std::int64_t bufnum, Unit* unit)
{
  return newAdaptor(ControlBuffer::resolve(bufnum, unit), unit ? UnitFields(unit).world() : nullptr);
}

std::shared_ptr<SCBufferAdaptor> BufferControls::adaptorFor(const ControlBuffer& target, Unit* unit)
{
  World* world = unit ? UnitFields(unit).world() : nullptr;
  // Global adaptors are made without the synth's lifetime, so synthFreed() does not touch them.
  if (target.kind != ControlBuffer::Kind::kLocal) return newAdaptor(target, world);
  if (!mSynth)
  {
    // Once per unit, with its first local buffer (allocates).
    try
    {
      mSynth = std::make_shared<SynthLifetime>();
    }
    catch (const std::bad_alloc&)
    {
      // mSynth stays null here, so a later fetch() tries again to make it.
      return {};
    }
  }
  return newAdaptor(target, world, mSynth);
}

std::shared_ptr<BufferAdaptor> BufferControls::fetch(std::int64_t bufnum, Unit* unit)
{
  const ControlBuffer target = ControlBuffer::resolve(bufnum, unit);
  if (mNext >= mSlots.size()) // more buffer parameters than slots: a new adaptor every time
    return adaptorFor(target, unit);
  Slot& slot = mSlots[mNext++];
  // An empty handle is the right result for kNone and causes no rebuild; for the other kinds it
  // marks a failed allocation, which the next block retries.
  if (slot.target != target || (target.kind != ControlBuffer::Kind::kNone && !slot.handle))
  {
    // Allocates; only when the control names another buffer (or the last
    // allocation failed). The old adaptor lives on while others hold it.
    slot.handle = adaptorFor(target, unit);
    slot.target = target;
  }
  return slot.handle;
}

void BufferControls::synthFreed()
{
  // Null as long as no local buffer has been asked for.
  if (mSynth) mSynth->end();
}

bool BufferControls::isLocalHandle(const BufferAdaptor* adaptor) const
{
  if (!adaptor) return false;
  // Comparing addresses is enough: a slot owns its adaptor, so no other live adaptor can have the
  // same address.
  for (const Slot& slot : mSlots)
    if (slot.target.kind == ControlBuffer::Kind::kLocal && slot.handle.get() == adaptor) return true;
  return false;
}

void printFewerParameters(const char* pluginName)
{
  // Streaming a null character pointer is undefined, so a null name prints as nothing.
  std::cout << "WARNING: " << (pluginName ? pluginName : "") << " received fewer parameters than expected\n";
}

} // namespace impl
} // namespace client
} // namespace kesmo
