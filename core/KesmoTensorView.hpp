#pragma once

#include "core/KesmoIndex.hpp"
#include "core/KesmoTensorSlice.hpp"
#include "core/Slice.hpp"
#include "core/SliceIterator.hpp"

#include <algorithm>
#include <cstddef>
#include <type_traits>

namespace kesmo {

template <typename T, std::size_t N>
class KesmoTensor;

/// Non-owning strided view of someone else's elements; the storage must
/// outlive it. Copy construction binds to the same storage, while assignment
/// from another view copies values into the viewed elements. Nothing here
/// allocates, and element access trusts the caller's indices.
template <typename T, std::size_t N>
class KesmoTensorView
{
public:
  using value_type = std::remove_cv_t<T>;
  using iterator = SliceIterator<T, N>;

  KesmoTensorView() = default;

  KesmoTensorView(T* base, const KesmoTensorSlice<N>& slice) : mBase(base), mSlice(slice) {}

  /// 1-D view of `extent` contiguous elements from base + start.
  KesmoTensorView(T* base, index start, index extent) : mBase(base), mSlice(KesmoTensorSlice<N>::canonical(extent))
  {
    static_assert(N == 1, "(base, start, extent) makes a 1-D view");
    mSlice.start = start;
  }

  /// Row-major rows x cols view from base + start.
  KesmoTensorView(T* base, index start, index rows, index cols)
    : mBase(base), mSlice(KesmoTensorSlice<N>::canonical(rows, cols))
  {
    static_assert(N == 2, "(base, start, rows, cols) makes a 2-D view");
    mSlice.start = start;
  }

  KesmoTensorView(const KesmoTensorView&) = default;

  /// A view of U converts to a view of T where U* converts to T* (adding const).
  template <typename U,
            typename = std::enable_if_t<!std::is_same<U, T>::value && std::is_convertible<U*, T*>::value>>
  KesmoTensorView(const KesmoTensorView<U, N>& other) : mBase(other.base()), mSlice(other.descriptor())
  {}

  /// Copies values (row-major, up to the common extents), never rebinds.
  KesmoTensorView& operator=(const KesmoTensorView& other)
  {
    copyFrom(other);
    return *this;
  }

  template <typename U,
            typename = std::enable_if_t<!std::is_same<U, T>::value && std::is_assignable<T&, U&>::value>>
  KesmoTensorView& operator=(const KesmoTensorView<U, N>& other)
  {
    copyFrom(other);
    return *this;
  }

  template <typename U>
  KesmoTensorView& operator=(const KesmoTensor<U, N>& other)
  {
    return *this = other.view();
  }

  /// Sets every viewed element to value.
  KesmoTensorView& operator=(T value)
  {
    for (T& x : *this) x = value;
    return *this;
  }

  T*                         data() const { return mBase + mSlice.start; }
  T*                         base() const { return mBase; }
  const KesmoTensorSlice<N>& descriptor() const { return mSlice; }

  index size() const { return mSlice.size; }
  index extent(std::size_t d) const { return mSlice.extents[d]; }
  index stride(std::size_t d) const { return mSlice.strides[d]; }
  index rows() const { return mSlice.extents[0]; }
  index cols() const
  {
    static_assert(N >= 2, "a 1-D view has no columns");
    return mSlice.extents[1];
  }

  T& operator()(index i) const
  {
    static_assert(N == 1, "one index addresses a 1-D view");
    return mBase[mSlice.start + i * mSlice.strides[0]];
  }
  T& operator[](index i) const { return (*this)(i); }

  T& operator()(index i, index j) const
  {
    static_assert(N == 2, "two indices address a 2-D view");
    return mBase[mSlice.start + i * mSlice.strides[0] + j * mSlice.strides[1]];
  }

  KesmoTensorView<T, 2> operator()(Slice rows, Slice cols) const
  {
    return KesmoTensorView<T, 2>(mBase, mSlice.select(rows, cols));
  }

  KesmoTensorView<T, 1> row(index i) const { return KesmoTensorView<T, 1>(mBase, mSlice.row(i)); }
  KesmoTensorView<T, 1> col(index j) const { return KesmoTensorView<T, 1>(mBase, mSlice.col(j)); }
  KesmoTensorView<T, 2> transpose() const { return KesmoTensorView<T, 2>(mBase, mSlice.transpose()); }

  iterator begin() const { return iterator(mSlice, mBase); }
  iterator end() const { return iterator(mSlice, mBase, true); }

private:
  // Both sides are walked row-major over their own shapes and the k-th
  // source element goes to the k-th destination element, so between unequal
  // shapes this is a linear copy, not a copy of the top-left block.
  template <typename U>
  void copyFrom(const KesmoTensorView<U, N>& other)
  {
    index count = 1;
    for (std::size_t d = 0; d < N; ++d) count *= std::min(extent(d), other.extent(d));
    if (count <= 0) return;
    auto source = other.begin();
    auto target = begin();
    for (index k = 0; k < count; ++k, ++source, ++target) *target = *source;
  }

  T*                  mBase = nullptr;
  KesmoTensorSlice<N> mSlice;
};

} // namespace kesmo
