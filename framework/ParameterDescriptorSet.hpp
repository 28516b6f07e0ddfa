#pragma once

#include "framework/FFTParams.hpp"
#include "framework/ParameterConstraints.hpp"
#include "framework/ParameterTypes.hpp"
#include "core/KesmoIndex.hpp"

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>

namespace kesmo {
namespace client {

/// One entry of a parameter list: the descriptor (its kind), the Fixed flag
/// and the constraints, applied in the order given.
template <typename Kind, typename IsFixed, typename... Constraints>
class ParameterDescriptor
{
public:
  using KindType = Kind;
  using type = typename Kind::type;
  using ConstraintTuple = std::tuple<Constraints...>;
  static constexpr bool  kFixed = IsFixed::value;
  static constexpr index kNumValues = Kind::kNumValues;

  constexpr ParameterDescriptor(Kind kind, Constraints... constraints) : mKind(kind), mConstraints(constraints...)
  {}

  constexpr const Kind&            kind() const { return mKind; }
  constexpr const ConstraintTuple& constraints() const { return mConstraints; }

private:
  Kind            mKind;
  ConstraintTuple mConstraints;
};

/// A client's ordered, constant list of parameters. Parameters are addressed
/// by position (index 0 first); the value types, counts and constraint kinds
/// are part of the type, the texts and defaults are data.
template <typename... Entries>
class ParameterDescriptorSet
{
public:
  using EntryTuple = std::tuple<Entries...>;
  using ValueTuple = std::tuple<typename Entries::type...>;
  using ValuePointerTuple = std::tuple<typename Entries::type*...>;

  template <std::size_t N>
  using Entry = std::tuple_element_t<N, EntryTuple>;
  template <std::size_t N>
  using KindType = typename Entry<N>::KindType;
  template <std::size_t N>
  using ValueType = typename Entry<N>::type;

  /// Number of parameters.
  static constexpr std::size_t size() { return sizeof...(Entries); }

  /// Number of OSC arguments or unit controls a full list of values takes
  /// (the FFT settings take three).
  static constexpr index totalValues() { return (index{0} + ... + Entries::kNumValues); }

  template <std::size_t N>
  static constexpr index numValues()
  {
    return Entry<N>::kNumValues;
  }

  template <std::size_t N>
  static constexpr bool isFixed()
  {
    return Entry<N>::kFixed;
  }

  constexpr explicit ParameterDescriptorSet(Entries... entries) : mEntries(entries...) {}

  template <std::size_t N>
  constexpr const Entry<N>& entry() const
  {
    return std::get<N>(mEntries);
  }

  template <std::size_t N>
  constexpr const KindType<N>& kind() const
  {
    return std::get<N>(mEntries).kind();
  }

  template <std::size_t N>
  constexpr const char* name() const
  {
    return kind<N>().name();
  }

  template <std::size_t N>
  constexpr const char* displayName() const
  {
    return kind<N>().displayName();
  }

  template <std::size_t N>
  ValueType<N> defaultValue() const
  {
    return kind<N>().defaultValue();
  }

  /// Option count and texts of an EnumT parameter.
  template <std::size_t N>
  constexpr index numOptions() const
  {
    static_assert(std::is_same<KindType<N>, EnumT>::value, "only a choice has options");
    return kind<N>().numOptions();
  }

  template <std::size_t N>
  constexpr const char* option(index i) const
  {
    static_assert(std::is_same<KindType<N>, EnumT>::value, "only a choice has options");
    return kind<N>().option(i);
  }

  /// Every parameter's default, in list order.
  ValueTuple defaults() const { return defaults(std::index_sequence_for<Entries...>()); }

private:
  template <std::size_t... N>
  ValueTuple defaults(std::index_sequence<N...>) const
  {
    return ValueTuple(defaultValue<N>()...);
  }

  EntryTuple mEntries;
};

/// Builds a list from its entries; meant for one readable table per client:
///
///   inline constexpr auto MyParams = defineParameters(
///     InputBufferParam("source", "Source Buffer"),
///     FloatParam("threshold", "Threshold", 0.3, Min(0), Max(1.0)),
///     EnumParam("phase", "Phase generation", 1, "Original", "RTPGHI"),
///     FFTParam<3>("fftSettings", "FFT Settings", 2048, 512, -1),
///     LongParam<Fixed<true>>("maxFFTSize", "Maxiumm FFT Size", 16384, Min(4), PowerOfTwo{}));
template <typename... Entries>
constexpr ParameterDescriptorSet<Entries...> defineParameters(Entries... entries)
{
  return ParameterDescriptorSet<Entries...>(entries...);
}

// Entry builders. The Fixed flag is an optional first template argument;
// the constraints follow the default, in the order they apply.

template <typename IsFixed = Fixed<false>, typename... Constraints>
constexpr auto LongParam(const char* name, const char* displayName, std::int64_t defaultValue,
                         Constraints... constraints)
{
  return ParameterDescriptor<LongT, IsFixed, Constraints...>(LongT(name, displayName, defaultValue),
                                                             constraints...);
}

template <typename IsFixed = Fixed<false>, typename... Constraints>
constexpr auto FloatParam(const char* name, const char* displayName, double defaultValue,
                          Constraints... constraints)
{
  return ParameterDescriptor<FloatT, IsFixed, Constraints...>(FloatT(name, displayName, defaultValue),
                                                              constraints...);
}

/// A choice among the given option texts; it always carries the choice
/// range constraint.
template <typename IsFixed = Fixed<false>, typename... Options>
constexpr auto EnumParam(const char* name, const char* displayName, std::int64_t defaultIndex, Options... options)
{
  return ParameterDescriptor<EnumT, IsFixed, EnumT::EnumConstraint>(
    EnumT(name, displayName, defaultIndex, options...), EnumT::EnumConstraint{});
}

template <typename IsFixed = Fixed<false>>
constexpr auto BufferParam(const char* name, const char* displayName)
{
  return ParameterDescriptor<BufferT, IsFixed>(BufferT(name, displayName));
}

template <typename IsFixed = Fixed<false>>
constexpr auto InputBufferParam(const char* name, const char* displayName)
{
  return ParameterDescriptor<InputBufferT, IsFixed>(InputBufferT(name, displayName));
}

/// FFT settings tied to the maximum FFT size held by parameter MaxFFTIndex.
template <std::size_t MaxFFTIndex, typename IsFixed = Fixed<false>>
constexpr auto FFTParam(const char* name, const char* displayName, std::int64_t window, std::int64_t hop,
                        std::int64_t fft)
{
  using Constraint = FFTParams::FFTSettingsConstraint<MaxFFTIndex>;
  return ParameterDescriptor<FFTParamsT, IsFixed, Constraint>(
    FFTParamsT(name, displayName, FFTParams(window, hop, fft)), Constraint{});
}

} // namespace client
} // namespace kesmo
