#pragma once

#include "framework/BufferAdaptor.hpp"
#include "framework/TruncateToInteger.hpp"
#include "host/FloatControlsIter.hpp"
#include "host/OSCArgReader.hpp"
#include "host/SCBufferAdaptor.hpp"

#include <SC_SndBuf.h>
#include <SC_Unit.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

struct World;

namespace kesmo {
namespace client {
namespace impl {

/// Turns a buffer number read from ArgSource into a buffer handle.
template <typename ArgSource>
struct ParamReader;

/// Buffer numbers from OSC name global buffers only: a number at or above
/// the server's count prints an error and gives the empty handle, a
/// negative one the empty handle silently. Allocates (real-time thread).
template <>
struct ParamReader<OSCArgReader>
{
  static std::shared_ptr<BufferAdaptor> fetchBuffer(std::int64_t bufnum, World* world);
};

template <>
struct ParamReader<sc_msg_iter> : ParamReader<OSCArgReader>
{};

/// What a buffer number read from a unit's control names: a global buffer,
/// one of the local buffers of the unit's synth (numbers at or above the
/// global count, as the server's own units count them), or nothing.
struct ControlBuffer
{
  enum class Kind
  {
    kNone,
    kGlobal,
    kLocal
  };

  Kind         kind{Kind::kNone};
  std::int64_t number{-1};
  SndBuf*      local{nullptr};

  static ControlBuffer resolve(std::int64_t bufnum, Unit* unit);

  bool operator==(const ControlBuffer& other) const
  {
    return kind == other.kind && number == other.number && local == other.local;
  }
  bool operator!=(const ControlBuffer& other) const { return !(*this == other); }
};

/// Buffer numbers from controls, as a new adaptor each call (allocates).
template <>
struct ParamReader<FloatControlsIter>
{
  static std::shared_ptr<BufferAdaptor> fetchBuffer(std::int64_t bufnum, Unit* unit);
};

/// The adaptors of a unit's buffer controls, one per buffer parameter in
/// list order, kept from block to block. A block whose controls name the
/// buffers they named before hands the parameters the same handles and
/// allocates nothing; a control that names another buffer gets a new
/// adaptor (an analysis may still be reading through the old one, which
/// therefore is never changed). Rewind before each block's reading.
///
/// The adaptors of the synth's local buffers share one SynthLifetime, made
/// with the first of them; synthFreed() ends it when the unit goes.
class BufferControls
{
public:
  static constexpr std::size_t kCapacity = 4;

  void rewind() { mNext = 0; }

  /// The handle for the next buffer control of this block.
  std::shared_ptr<BufferAdaptor> fetch(std::int64_t bufnum, Unit* unit);

  /// The unit's synth, and its local buffers, are going: every adaptor of
  /// them made here gives no access from now on, wherever it is held.
  void synthFreed();

  /// Whether `adaptor` (not null) is a handle to a local buffer that the
  /// last block handed out.
  bool isLocalHandle(const BufferAdaptor* adaptor) const;

private:
  std::shared_ptr<SCBufferAdaptor> adaptorFor(const ControlBuffer& target, Unit* unit);

  struct Slot
  {
    ControlBuffer                    target;
    std::shared_ptr<SCBufferAdaptor> handle;
  };

  std::array<Slot, kCapacity>    mSlots{};
  std::size_t                    mNext{0};
  std::shared_ptr<SynthLifetime> mSynth;
};

void printFewerParameters(const char* pluginName);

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
///   set.setParameterValuesRTImpl<ControlSetter>(results, pluginName, unit, controls, buffers);
/// Integers and buffer numbers are the control values truncated toward zero
/// (NaN gives 0, out-of-range values saturate); buffer handles come from
/// the unit's BufferControls.
struct ControlSetter
{
  static bool hasValue(const char*, Unit*, FloatControlsIter& controls, BufferControls&)
  {
    return controls.remain() > 0;
  }
  static void reportMissing(const char* pluginName, Unit*, FloatControlsIter&, BufferControls&)
  {
    printFewerParameters(pluginName);
  }
  static std::int64_t readInteger(const char*, Unit*, FloatControlsIter& controls, BufferControls&)
  {
    return truncateToInt64(controls.next());
  }
  static double readFloat(const char*, Unit*, FloatControlsIter& controls, BufferControls&)
  {
    return controls.next();
  }
  static std::shared_ptr<BufferAdaptor> readBuffer(const char*, Unit* unit, FloatControlsIter& controls,
                                                   BufferControls& buffers)
  {
    return buffers.fetch(truncateToInt64(controls.next()), unit);
  }
};

} // namespace impl
} // namespace client
} // namespace kesmo
