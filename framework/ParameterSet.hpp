#pragma once

#include "framework/FFTParams.hpp"
#include "framework/ParameterDescriptorSet.hpp"
#include "framework/ParameterTypes.hpp"
#include "framework/Result.hpp"
#include "framework/SpinLock.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kesmo {
namespace client {

template <typename DescriptorSetT>
class ParameterSet;

/// Typed access to one client's parameter values, which live elsewhere.
/// Copying or assigning a view makes it refer to the same values; it never
/// copies them. The referenced values must outlive the view.
///
/// Reader policies for setParameterValuesRTImpl<Reader>(results, args...)
/// are types with these static functions, all called with args...:
///   bool hasValue(args...);          // is a value left?
///   void reportMissing(args...);     // a value is missing (print its line)
///   std::int64_t readInteger(args...);   // next value as an integer; 0 when none is left
///   double readFloat(args...);           // next value as a float
///   std::shared_ptr<BufferAdaptor> readBuffer(args...); // next value as a buffer handle
template <typename DescriptorSetT>
class ParameterSetView
{
public:
  using DescriptorSetType = DescriptorSetT;
  using ValueTuple = typename DescriptorSetT::ValueTuple;
  using ValuePointerTuple = typename DescriptorSetT::ValuePointerTuple;
  using ResultArray = std::array<Result, DescriptorSetT::size()>;

  template <std::size_t N>
  using ValueType = typename DescriptorSetT::template ValueType<N>;
  template <std::size_t N>
  using KindType = typename DescriptorSetT::template KindType<N>;

  static constexpr std::size_t size() { return DescriptorSetT::size(); }
  static constexpr index       totalValues() { return DescriptorSetT::totalValues(); }

  ParameterSetView(const DescriptorSetT& descriptors, ValueTuple& values, bool constrainOnStore = false,
                   impl::SpinLock* lock = nullptr)
    : mDescriptors(&descriptors), mConstrainOnStore(constrainOnStore), mValues(pointersTo(values)), mLock(lock)
  {}

  ParameterSetView(const ParameterSetView&) = default;
  ParameterSetView& operator=(const ParameterSetView&) = default;

  const DescriptorSetT& descriptors() const { return *mDescriptors; }

  /// When set, every store through set() and the readers first applies the
  /// parameter's constraints.
  bool constrainOnStore() const { return mConstrainOnStore; }
  void setConstrainOnStore(bool constrain) { mConstrainOnStore = constrain; }

  template <std::size_t N>
  ValueType<N>& get()
  {
    return *std::get<N>(mValues);
  }

  template <std::size_t N>
  const ValueType<N>& get() const
  {
    return *std::get<N>(mValues);
  }

  template <std::size_t N>
  const char* name() const
  {
    return descriptors().template name<N>();
  }

  template <std::size_t N>
  const char* displayName() const
  {
    return descriptors().template displayName<N>();
  }

  template <std::size_t N>
  ValueType<N> defaultValue() const
  {
    return descriptors().template defaultValue<N>();
  }

  /// Stores a value of parameter N. The optional Result is reset first and
  /// receives the constraint texts when the set constrains on store. For the
  /// FFT settings only window, hop and FFT size are taken from the argument;
  /// the stored trackers stay (as the constraint leaves them).
  template <std::size_t N, typename T>
  void set(T&& value, Result* r = nullptr)
  {
    if (r) r->reset();
    using Kind = KindType<N>;
    if constexpr (std::is_same<Kind, FFTParamsT>::value)
    {
      const FFTParams& given = value;
      FFTParams        proposal = get<N>();
      proposal.set(given.window(), given.hop(), given.fft());
      if (mConstrainOnStore) constrainValue<N>(proposal, r);
      get<N>() = proposal;
    }
    else if constexpr (std::is_same<Kind, BufferT>::value || std::is_same<Kind, InputBufferT>::value)
    {
      // Buffers have no constraints.
      get<N>() = std::forward<T>(value);
    }
    else
    {
      static_assert(std::is_arithmetic<std::decay_t<T>>::value, "a number");
      static_assert(std::is_floating_point<ValueType<N>>::value || std::is_integral<std::decay_t<T>>::value,
                    "an integer parameter is set from an integer (see truncateToInt64)");
      ValueType<N> stored = static_cast<ValueType<N>>(value);
      if (mConstrainOnStore) constrainValue<N>(stored, r);
      get<N>() = stored;
    }
  }

  /// Non-real-time pass: constrains every value and returns one Result per
  /// parameter, each starting Ok with an empty text.
  ResultArray constrainParameterValuesImpl()
  {
    ResultArray results;
    constrainParameterValuesRTImpl(results.data());
    return results;
  }

  /// Real-time pass: the same adjustments in the same order. With results
  /// (one per parameter) the texts are appended to what they hold; without,
  /// no text is made. Round one applies every parameter's own bounds in list
  /// order; round two the limits between parameters.
  void constrainParameterValuesRTImpl(Result* results)
  {
    constrainRound<false>(results, std::make_index_sequence<size()>());
    constrainRound<true>(results, std::make_index_sequence<size()>());
  }

  /// Reads every parameter in list order through the Reader policy (see the
  /// class comment): a missing value is reported and takes its default; each
  /// value then goes through set() with its Result, when results are given.
  template <typename Reader, typename... Args>
  void setParameterValuesRTImpl(Result* results, Args&&... args)
  {
    readAll<Reader>(results, std::make_index_sequence<size()>(), args...);
  }

  // An instance's values are written on the real-time thread (every block of
  // a playing unit, and by updates) while an analysis reads them on the
  // non-real-time thread. The writers hold the values' lock for the length
  // of their writes; the analysis copies them under it. The unit only tries
  // the lock: when it is busy the controls reach the values a block later.

  /// A copy of every value, taken under the lock (non-real-time side).
  ParameterSet<DescriptorSetT> snapshot() const;

  /// Runs `write` under the lock, waiting for the few instructions of a
  /// snapshot that may hold it.
  template <typename Write>
  void update(Write&& write)
  {
    if (!mLock) return write();
    impl::SpinLockGuard guard(*mLock);
    write();
  }

  /// Runs `write` under the lock only if it is free; false when it was not.
  template <typename Write>
  bool tryUpdate(Write&& write)
  {
    if (!mLock) return write(), true;
    if (!mLock->tryLock()) return false;
    write();
    mLock->unlock();
    return true;
  }

protected:
  /// Re-points the view at other values (used by ParameterSet).
  void bindTo(ValueTuple& values, impl::SpinLock* lock)
  {
    mValues = pointersTo(values);
    mLock = lock;
  }

  ValueTuple valuesCopy() const { return valuesCopy(std::make_index_sequence<size()>()); }

private:
  static ValuePointerTuple pointersTo(ValueTuple& values)
  {
    return pointersTo(values, std::make_index_sequence<size()>());
  }

  template <std::size_t... N>
  static ValuePointerTuple pointersTo(ValueTuple& values, std::index_sequence<N...>)
  {
    return ValuePointerTuple(&std::get<N>(values)...);
  }

  template <std::size_t N, bool Relational, typename Constraint, typename T>
  void applyIfInRound(const Constraint& constraint, T& value, Result* r) const
  {
    if constexpr (Constraint::kRelational == Relational) constraint.template clamp<N>(value, *this, r);
  }

  template <std::size_t N, bool Relational, typename T>
  void constrainRoundOne(T& value, Result* r) const
  {
    std::apply([&](const auto&... constraint) { (applyIfInRound<N, Relational>(constraint, value, r), ...); },
               descriptors().template entry<N>().constraints());
  }

  // A single value: its own bounds, then its limits against the others.
  template <std::size_t N, typename T>
  void constrainValue(T& value, Result* r) const
  {
    constrainRoundOne<N, false>(value, r);
    constrainRoundOne<N, true>(value, r);
  }

  template <bool Relational, std::size_t... N>
  void constrainRound(Result* results, std::index_sequence<N...>)
  {
    (constrainRoundOne<N, Relational>(get<N>(), results ? results + N : nullptr), ...);
  }

  template <typename Reader, std::size_t... N, typename... Args>
  void readAll(Result* results, std::index_sequence<N...>, Args&... args)
  {
    (readOne<N, Reader>(results ? results + N : nullptr, args...), ...);
  }

  template <std::size_t N, typename Reader, typename... Args>
  void readOne(Result* r, Args&... args)
  {
    if (!Reader::hasValue(args...))
    {
      Reader::reportMissing(args...);
      set<N>(defaultValue<N>(), r);
      return;
    }
    using Kind = KindType<N>;
    if constexpr (std::is_same<Kind, LongT>::value || std::is_same<Kind, EnumT>::value)
      set<N>(static_cast<std::int64_t>(Reader::readInteger(args...)), r);
    else if constexpr (std::is_same<Kind, FloatT>::value)
      set<N>(static_cast<double>(Reader::readFloat(args...)), r);
    else if constexpr (std::is_same<Kind, FFTParamsT>::value)
    {
      // Only the window is checked for presence: a hop or FFT size that is
      // missing after it reads as 0, without a line.
      const std::int64_t window = Reader::readInteger(args...);
      const std::int64_t hop = Reader::readInteger(args...);
      const std::int64_t fft = Reader::readInteger(args...);
      set<N>(FFTParams(window, hop, fft), r);
    }
    else if constexpr (std::is_same<Kind, BufferT>::value)
      set<N>(BufferT::type(Reader::readBuffer(args...)), r);
    else if constexpr (std::is_same<Kind, InputBufferT>::value)
      set<N>(InputBufferT::type(Reader::readBuffer(args...)), r);
    else
      static_assert(std::is_same<Kind, LongT>::value, "no reader for this descriptor kind");
  }

  template <std::size_t... N>
  ValueTuple valuesCopy(std::index_sequence<N...>) const
  {
    return ValueTuple(*std::get<N>(mValues)...);
  }

  const DescriptorSetT* mDescriptors;
  bool                  mConstrainOnStore;
  ValuePointerTuple     mValues;
  impl::SpinLock*       mLock;
};

namespace impl {

/// The values of a ParameterSet, a base of it so that they exist before the
/// view that refers to them.
template <typename DescriptorSetT>
struct ParameterValues
{
  explicit ParameterValues(typename DescriptorSetT::ValueTuple values) : mStorage(std::move(values)) {}
  ParameterValues(const ParameterValues& other) : mStorage(other.mStorage) {}
  ParameterValues(ParameterValues&& other) : mStorage(std::move(other.mStorage)) {}
  ParameterValues& operator=(const ParameterValues& other)
  {
    mStorage = other.mStorage;
    return *this;
  }
  ParameterValues& operator=(ParameterValues&& other)
  {
    mStorage = std::move(other.mStorage);
    return *this;
  }

  typename DescriptorSetT::ValueTuple mStorage;
  SpinLock                            mLock; // each set has its own, never copied
};

} // namespace impl

/// A ParameterSetView that owns its values, starting at the descriptors'
/// defaults. Copying copies the values (buffer handles by shared ownership,
/// FFT settings with their trackers) and the constrain-on-store flag, and
/// points the copy at its own values.
template <typename DescriptorSetT>
class ParameterSet : private impl::ParameterValues<DescriptorSetT>, public ParameterSetView<DescriptorSetT>
{
  using Values = impl::ParameterValues<DescriptorSetT>;
  using View = ParameterSetView<DescriptorSetT>;

public:
  explicit ParameterSet(const DescriptorSetT& descriptors, bool constrainOnStore = false)
    : Values(descriptors.defaults()), View(descriptors, Values::mStorage, constrainOnStore, &(Values::mLock))
  {}

  /// A set holding the given values.
  ParameterSet(const DescriptorSetT& descriptors, typename DescriptorSetT::ValueTuple values,
               bool constrainOnStore = false)
    : Values(std::move(values)), View(descriptors, Values::mStorage, constrainOnStore, &(Values::mLock))
  {}

  ParameterSet(const ParameterSet& other) : Values(other), View(other)
  {
    this->bindTo(Values::mStorage, &(Values::mLock));
  }
  ParameterSet(ParameterSet&& other) : Values(std::move(other)), View(other)
  {
    this->bindTo(Values::mStorage, &(Values::mLock));
  }

  ParameterSet& operator=(const ParameterSet& other)
  {
    if (this != &other)
    {
      Values::operator=(other);
      View::  operator=(other);
      this->bindTo(Values::mStorage, &(Values::mLock));
    }
    return *this;
  }

  ParameterSet& operator=(ParameterSet&& other)
  {
    if (this != &other)
    {
      Values::operator=(std::move(other));
      View::  operator=(other);
      this->bindTo(Values::mStorage, &(Values::mLock));
    }
    return *this;
  }
};

template <typename DescriptorSetT>
ParameterSet(const DescriptorSetT&) -> ParameterSet<DescriptorSetT>;

template <typename DescriptorSetT>
ParameterSet<DescriptorSetT> ParameterSetView<DescriptorSetT>::snapshot() const
{
  if (!mLock) return ParameterSet<DescriptorSetT>(descriptors(), valuesCopy(), mConstrainOnStore);
  impl::SpinLockGuard guard(*mLock);
  return ParameterSet<DescriptorSetT>(descriptors(), valuesCopy(), mConstrainOnStore);
}

} // namespace client
} // namespace kesmo
