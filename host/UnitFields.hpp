#pragma once

#include <SC_Unit.h>
#include <SC_Wire.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

struct Graph;
struct World;

namespace kesmo {
namespace client {
namespace impl {

// The server lays a synth's unit records out one after another behind the
// synth's float controls, so a record (and the pointer arrays behind it) may
// sit at an address aligned to 4 bytes only: with an odd number of controls
// every record of the synth does. Its fields are therefore copied in and
// out, never read through a reference to the record.

template <typename T>
T loadUnaligned(const void* from)
{
  T value;
  std::memcpy(&value, from, sizeof value);
  return value;
}

template <typename T>
void storeUnaligned(void* to, const T& value)
{
  std::memcpy(to, &value, sizeof value);
}

/// Element i of an array of T that may be misaligned.
template <typename T>
T loadUnalignedElement(const void* array, std::size_t i)
{
  return loadUnaligned<T>(static_cast<const char*>(array) + i * sizeof(T));
}

/// The fields of a unit record, read without assuming its alignment.
class UnitFields
{
public:
  explicit UnitFields(const Unit* unit) : mRecord(reinterpret_cast<const char*>(unit)) {}

  World*        world() const { return field<World*>(offsetof(Unit, mWorld)); }
  Graph*        parent() const { return field<Graph*>(offsetof(Unit, mParent)); }
  std::uint32_t numInputs() const { return field<std::uint32_t>(offsetof(Unit, mNumInputs)); }
  std::uint32_t numOutputs() const { return field<std::uint32_t>(offsetof(Unit, mNumOutputs)); }
  std::int16_t  specialIndex() const { return field<std::int16_t>(offsetof(Unit, mSpecialIndex)); }
  int           bufLength() const { return field<int>(offsetof(Unit, mBufLength)); }

  /// The unit's input and output buffer arrays (possibly misaligned).
  float** inBuf() const { return field<float**>(offsetof(Unit, mInBuf)); }
  float** outBuf() const { return field<float**>(offsetof(Unit, mOutBuf)); }

  float* input(std::size_t i) const { return loadUnalignedElement<float*>(inBuf(), i); }
  float* output(std::size_t j) const { return loadUnalignedElement<float*>(outBuf(), j); }

  /// The calculation rate of the wire feeding input i.
  std::int32_t inputRate(std::size_t i) const
  {
    const Wire* wire = loadUnalignedElement<Wire*>(field<Wire**>(offsetof(Unit, mInput)), i);
    return loadUnaligned<std::int32_t>(reinterpret_cast<const char*>(wire) + offsetof(Wire, mCalcRate));
  }

  static void setCalcFunction(Unit* unit, UnitCalcFunc function)
  {
    storeUnaligned(reinterpret_cast<char*>(unit) + offsetof(Unit, mCalcFunc), function);
  }

private:
  template <typename T>
  T field(std::size_t offset) const
  {
    return loadUnaligned<T>(mRecord + offset);
  }

  const char* mRecord;
};

} // namespace impl
} // namespace client
} // namespace kesmo
