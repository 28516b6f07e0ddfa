#pragma once

#include "framework/BufferAdaptor.hpp"
#include "framework/TruncateToInteger.hpp"
#include "host/FloatControlsIter.hpp"
#include "host/OSCArgReader.hpp"
#include "host/SCBufferAdaptor.hpp"

#include <SC_Graph.h>
#include <SC_Unit.h>
#include <SC_World.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <new>

namespace kesmo {
namespace client {
namespace impl {

/// A new adaptor behind a new shared handle, or the empty handle when memory
/// runs out (a reader never fails).
template <typename... Args>
std::shared_ptr<BufferAdaptor> makeBufferHandle(Args&&... args)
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

/// Turns a buffer number read from ArgSource into a buffer handle.
template <typename ArgSource>
struct ParamReader;

/// Buffer numbers from OSC name global buffers only.
template <>
struct ParamReader<OSCArgReader>
{
  static std::shared_ptr<BufferAdaptor> fetchBuffer(std::int64_t bufnum, World* world)
  {
    if (!world) return {};
    if (bufnum >= static_cast<std::int64_t>(world->mNumSndBufs))
    {
      std::cout << "ERROR: bufnum " << bufnum << " is invalid for global buffers\n";
      return {};
    }
    if (bufnum < 0) return {};
    return makeBufferHandle(bufnum, world); // allocates (real-time thread)
  }
};

template <>
struct ParamReader<sc_msg_iter> : ParamReader<OSCArgReader>
{};

/// Buffer numbers from controls at or above the global count name the local
/// buffers of the unit's synth, as the server's own units count them.
template <>
struct ParamReader<FloatControlsIter>
{
  static std::shared_ptr<BufferAdaptor> fetchBuffer(std::int64_t bufnum, Unit* unit)
  {
    World* world = unit ? unit->mWorld : nullptr;
    if (!world) return {};
    const std::int64_t globalCount = static_cast<std::int64_t>(world->mNumSndBufs);
    if (bufnum >= globalCount)
    {
      const std::int64_t local = bufnum - globalCount;
      Graph*             parent = unit->mParent;
      if (parent && parent->mLocalSndBufs && local < parent->localBufNum)
        return makeBufferHandle(SCBufferAdaptor::Local{}, parent->mLocalSndBufs + local, world); // allocates
      return {};
    }
    if (bufnum < 0) return {};
    return makeBufferHandle(bufnum, world); // allocates (real-time thread)
  }
};

inline void printFewerParameters(const char* pluginName)
{
  std::cout << "WARNING: " << (pluginName ? pluginName : "") << " received fewer parameters than expected\n";
}

/// Reader policy over the arguments of an OSC command, for
///   set.setParameterValuesRTImpl<ParamsFromOSC>(results, pluginName, world, args);
/// with args an OSCArgReader positioned after the instance identifier.
struct ParamsFromOSC
{
  static bool hasValue(const char*, World*, OSCArgReader& args) { return args.argsRemain(); }
  static void reportMissing(const char* pluginName, World*, OSCArgReader&) { printFewerParameters(pluginName); }
  static std::int64_t readInteger(const char*, World*, OSCArgReader& args) { return args.geti(0); }
  static double       readFloat(const char*, World*, OSCArgReader& args) { return args.getf(0.f); }
  static std::shared_ptr<BufferAdaptor> readBuffer(const char*, World* world, OSCArgReader& args)
  {
    return ParamReader<OSCArgReader>::fetchBuffer(args.geti(-1), world);
  }
};

/// Reader policy over a unit's parameter controls, for
///   set.setParameterValuesRTImpl<ControlSetter>(results, pluginName, unit, controls);
/// Integers and buffer numbers are the control values truncated toward zero
/// (NaN gives 0, out-of-range values saturate).
struct ControlSetter
{
  static bool hasValue(const char*, Unit*, FloatControlsIter& controls) { return controls.remain() > 0; }
  static void reportMissing(const char* pluginName, Unit*, FloatControlsIter&) { printFewerParameters(pluginName); }
  static std::int64_t readInteger(const char*, Unit*, FloatControlsIter& controls)
  {
    return truncateToInt64(controls.next());
  }
  static double readFloat(const char*, Unit*, FloatControlsIter& controls) { return controls.next(); }
  static std::shared_ptr<BufferAdaptor> readBuffer(const char*, Unit* unit, FloatControlsIter& controls)
  {
    return ParamReader<FloatControlsIter>::fetchBuffer(truncateToInt64(controls.next()), unit);
  }
};

} // namespace impl
} // namespace client
} // namespace kesmo
