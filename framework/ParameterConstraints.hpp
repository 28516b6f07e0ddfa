#pragma once

#include "framework/Result.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace kesmo {
namespace client {

// Every constraint kind has the same shape:
//   static constexpr bool kRelational;  // true: applied in the second round
//   template <std::size_t N, typename Set>
//   void clamp(ValueOfN& value, const Set& set, Result* r) const;
// where N is the index of the constrained parameter in Set (a
// ParameterSetView), so the texts can name it and relational kinds can read
// other parameters. A constraint never fails: it adjusts the value and, when
// r is given and the value changed, sets r to Warning and appends its text.

namespace impl {

/// A value as texts show it: a NaN of either sign prints as "nan".
template <typename U>
U printable(U value)
{
  if constexpr (std::is_floating_point<U>::value)
  {
    if (std::isnan(value)) return std::numeric_limits<U>::quiet_NaN();
  }
  return value;
}

/// Lower bound. An integer bound is widened to the parameter's own type; a
/// NaN stays NaN and, being unequal to itself, is reported.
template <typename T>
struct MinImpl
{
  static_assert(std::is_arithmetic<T>::value, "a bound is a number");
  static constexpr bool kRelational = false;

  T mValue;

  template <std::size_t N, typename Set, typename U>
  void clamp(U& value, const Set& set, Result* r) const
  {
    static_assert(std::is_arithmetic<U>::value, "a minimum applies to a number");
    static_assert(std::is_floating_point<U>::value || std::is_integral<T>::value,
                  "an integer parameter takes an integer bound");
    const U old = value;
    value = std::max(value, static_cast<U>(mValue));
    if (r && !(value == old))
    {
      r->set(Result::Status::kWarning);
      r->addMessage(set.descriptors().template name<N>(), " value, ", printable(old), ", below absolute minimum ",
                    printable(value));
    }
  }
};

/// Upper bound; as MinImpl.
template <typename T>
struct MaxImpl
{
  static_assert(std::is_arithmetic<T>::value, "a bound is a number");
  static constexpr bool kRelational = false;

  T mValue;

  template <std::size_t N, typename Set, typename U>
  void clamp(U& value, const Set& set, Result* r) const
  {
    static_assert(std::is_arithmetic<U>::value, "a maximum applies to a number");
    static_assert(std::is_floating_point<U>::value || std::is_integral<T>::value,
                  "an integer parameter takes an integer bound");
    const U old = value;
    value = std::min(value, static_cast<U>(mValue));
    if (r && !(value == old))
    {
      r->set(Result::Status::kWarning);
      r->addMessage(set.descriptors().template name<N>(), " value (", printable(old), ") above absolute maximum (",
                    printable(value), ")");
    }
  }
};

/// Rounds v up to a power of two: frexp splits v into m x 2^e with m in
/// [0.5, 1); a power of two (m == 0.5) stays, anything else becomes 2^e.
/// The result is a 32-bit signed power of two, so it is at most 2^30: every
/// value above 2^30 gives 2^30.
inline std::int64_t roundUpToPowerOfTwo(std::int64_t v)
{
  int          e = 0;
  const double m = std::frexp(static_cast<double>(v), &e);
  int          exponent = m == 0.5 ? e - 1 : e;
  exponent = std::min(std::max(exponent, 0), 30);
  return static_cast<std::int64_t>(std::int32_t{1} << exponent);
}

/// The value is min(value of parameter I, value): it may not exceed it.
template <std::size_t I>
struct UpperLimitImpl
{
  static constexpr bool kRelational = true;

  template <std::size_t N, typename Set, typename U>
  void clamp(U& value, const Set& set, Result* r) const
  {
    static_assert(I != N, "a parameter cannot limit itself");
    const U old = value;
    const U other = static_cast<U>(set.template get<I>());
    value = std::min(other, value);
    if (r && !(value == old))
    {
      r->set(Result::Status::kWarning);
      r->addMessage(set.descriptors().template name<N>(), " value, ", printable(old), ", above parameter ",
                    set.descriptors().template name<I>(), " (", printable(value), ")");
    }
  }
};

/// The value is max(value of parameter I, value): it may not fall below it.
template <std::size_t I>
struct LowerLimitImpl
{
  static constexpr bool kRelational = true;

  template <std::size_t N, typename Set, typename U>
  void clamp(U& value, const Set& set, Result* r) const
  {
    static_assert(I != N, "a parameter cannot limit itself");
    const U old = value;
    const U other = static_cast<U>(set.template get<I>());
    value = std::max(other, value);
    if (r && !(value == old))
    {
      r->set(Result::Status::kWarning);
      r->addMessage(set.descriptors().template name<N>(), " value (", printable(old), ") below parameter ",
                    set.descriptors().template name<I>(), " (", printable(value), ")");
    }
  }
};

} // namespace impl

/// Rounds an integer parameter up to a power of two (see
/// impl::roundUpToPowerOfTwo).
struct PowerOfTwo
{
  static constexpr bool kRelational = false;

  template <std::size_t N, typename Set>
  void clamp(std::int64_t& value, const Set& set, Result* r) const
  {
    const std::int64_t old = value;
    value = impl::roundUpToPowerOfTwo(value);
    if (r && value != old)
    {
      r->set(Result::Status::kWarning);
      r->addMessage(set.descriptors().template name<N>(), " value (", old, ") adjusted to power of two (", value,
                    ")");
    }
  }
};

/// Builders used in parameter lists: Min(0), Max(1.0), UpperLimit<5>() ...
template <typename T>
constexpr impl::MinImpl<T> Min(T value)
{
  return impl::MinImpl<T>{value};
}

template <typename T>
constexpr impl::MaxImpl<T> Max(T value)
{
  return impl::MaxImpl<T>{value};
}

template <std::size_t I>
constexpr impl::UpperLimitImpl<I> UpperLimit()
{
  return {};
}

template <std::size_t I>
constexpr impl::LowerLimitImpl<I> LowerLimit()
{
  return {};
}

} // namespace client
} // namespace kesmo
