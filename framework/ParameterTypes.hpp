#pragma once

#include "framework/FFTParams.hpp"
#include "framework/Result.hpp"
#include "core/KesmoIndex.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kesmo {
namespace client {

class BufferAdaptor;

/// Marks a parameter whose value counts only when its client is built.
/// Nothing reads or constrains a fixed parameter differently.
template <bool IsFixed>
struct Fixed
{
  static constexpr bool value = IsFixed;
};

// Descriptor kinds. Each names the type of value it holds (`type`), how many
// OSC arguments or unit controls a value takes (`kNumValues`) and carries the
// name (what warning texts print), the display text and the default.

/// A signed 64-bit integer.
class LongT
{
public:
  using type = std::int64_t;
  static constexpr index kNumValues = 1;

  constexpr LongT(const char* name, const char* displayName, type defaultValue)
    : mName(name), mDisplayName(displayName), mDefault(defaultValue)
  {}

  constexpr const char* name() const { return mName; }
  constexpr const char* displayName() const { return mDisplayName; }
  constexpr index       numValues() const { return kNumValues; }
  constexpr type        defaultValue() const { return mDefault; }

private:
  const char* mName;
  const char* mDisplayName;
  type        mDefault;
};

/// A 64-bit float.
class FloatT
{
public:
  using type = double;
  static constexpr index kNumValues = 1;

  constexpr FloatT(const char* name, const char* displayName, type defaultValue)
    : mName(name), mDisplayName(displayName), mDefault(defaultValue)
  {}

  constexpr const char* name() const { return mName; }
  constexpr const char* displayName() const { return mDisplayName; }
  constexpr index       numValues() const { return kNumValues; }
  constexpr type        defaultValue() const { return mDefault; }

private:
  const char* mName;
  const char* mDisplayName;
  type        mDefault;
};

/// An index into up to 16 option texts.
class EnumT
{
public:
  using type = std::int64_t;
  static constexpr index       kNumValues = 1;
  static constexpr std::size_t kMaxOptions = 16;

  /// Keeps the index within [0, option count - 1]; writes no text.
  struct EnumConstraint
  {
    static constexpr bool kRelational = false;

    template <std::size_t N, typename Set>
    void clamp(type& value, const Set& set, Result*) const
    {
      const index last = set.descriptors().template kind<N>().numOptions() - 1;
      value = std::max<type>(std::min<type>(value, last), 0);
    }
  };

  template <typename... Options>
  constexpr EnumT(const char* name, const char* displayName, type defaultValue, Options... options)
    : mName(name), mDisplayName(displayName), mOptions{}, mNumOptions(sizeof...(Options)), mDefault(defaultValue)
  {
    static_assert(sizeof...(Options) >= 1 && sizeof...(Options) <= kMaxOptions, "1 to 16 options");
    const char* given[] = {options...};
    for (std::size_t i = 0; i < kMaxOptions; ++i) mOptions[i] = i < sizeof...(Options) ? given[i] : "";
  }

  constexpr const char* name() const { return mName; }
  constexpr const char* displayName() const { return mDisplayName; }
  constexpr index       numValues() const { return kNumValues; }
  constexpr type        defaultValue() const { return mDefault; }
  constexpr index       numOptions() const { return mNumOptions; }

  /// Option text i; "" for a slot past the option count or out of range.
  constexpr const char* option(index i) const
  {
    return i >= 0 && i < static_cast<index>(kMaxOptions) ? mOptions[static_cast<std::size_t>(i)] : "";
  }

private:
  const char*                          mName;
  const char*                          mDisplayName;
  std::array<const char*, kMaxOptions> mOptions;
  index                                mNumOptions;
  type                                 mDefault;
};

/// A shared handle to a writable buffer; the default is the empty handle.
class BufferT
{
public:
  using type = std::shared_ptr<BufferAdaptor>;
  static constexpr index kNumValues = 1;

  constexpr BufferT(const char* name, const char* displayName) : mName(name), mDisplayName(displayName) {}

  constexpr const char* name() const { return mName; }
  constexpr const char* displayName() const { return mDisplayName; }
  constexpr index       numValues() const { return kNumValues; }
  type                  defaultValue() const { return type(); }

private:
  const char* mName;
  const char* mDisplayName;
};

/// A shared handle to a read-only buffer; the default is the empty handle.
class InputBufferT
{
public:
  using type = std::shared_ptr<const BufferAdaptor>;
  static constexpr index kNumValues = 1;

  constexpr InputBufferT(const char* name, const char* displayName) : mName(name), mDisplayName(displayName) {}

  constexpr const char* name() const { return mName; }
  constexpr const char* displayName() const { return mDisplayName; }
  constexpr index       numValues() const { return kNumValues; }
  type                  defaultValue() const { return type(); }

private:
  const char* mName;
  const char* mDisplayName;
};

/// STFT settings: window, hop and FFT size, three values.
class FFTParamsT
{
public:
  using type = FFTParams;
  static constexpr index kNumValues = 3;

  constexpr FFTParamsT(const char* name, const char* displayName, type defaultValue)
    : mName(name), mDisplayName(displayName), mDefault(defaultValue)
  {}

  constexpr const char* name() const { return mName; }
  constexpr const char* displayName() const { return mDisplayName; }
  constexpr index       numValues() const { return kNumValues; }
  constexpr type        defaultValue() const { return mDefault; }

private:
  const char* mName;
  const char* mDisplayName;
  type        mDefault;
};

} // namespace client
} // namespace kesmo
