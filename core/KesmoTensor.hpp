#pragma once

#include "core/KesmoIndex.hpp"
#include "core/KesmoTensorSlice.hpp"
#include "core/KesmoTensorView.hpp"
#include "core/Slice.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace kesmo {

/// Owning, contiguous, row-major N-dimensional array. Its shape is always
/// canonical (start 0, not transposed). Storage is a growable array, so a
/// resize keeps the elements' linear positions and reuses capacity.
template <typename T, std::size_t N>
class KesmoTensor
{
public:
  using value_type = T;

  KesmoTensor() : mSlice(emptyShape()) {}

  /// n zeros.
  explicit KesmoTensor(index n) : KesmoTensor()
  {
    static_assert(N == 1, "one extent makes a 1-D tensor");
    resize(n);
  }

  /// rows x cols zeros.
  KesmoTensor(index rows, index cols) : KesmoTensor()
  {
    static_assert(N == 2, "two extents make a 2-D tensor");
    resize(rows, cols);
  }

  /// Deep copy of the viewed elements into the canonical shape of the view's extents.
  explicit KesmoTensor(KesmoTensorView<const T, N> v)
    : mData(static_cast<std::size_t>(std::max<index>(product(v.descriptor().extents), 0))),
      mSlice(KesmoTensorSlice<N>::canonical(v.descriptor().extents))
  {
    view() = v;
  }

  KesmoTensor(const KesmoTensor&) = default;
  KesmoTensor& operator=(const KesmoTensor&) = default;

  // A moved-from tensor is left empty with a matching shape.
  KesmoTensor(KesmoTensor&& other) noexcept
    : mData(std::move(other.mData)), mSlice(std::exchange(other.mSlice, emptyShape()))
  {
    other.mData.clear();
  }

  KesmoTensor& operator=(KesmoTensor&& other) noexcept
  {
    if (this != &other)
    {
      mData = std::move(other.mData);
      other.mData.clear();
      mSlice = std::exchange(other.mSlice, emptyShape());
    }
    return *this;
  }

  void resize(index n)
  {
    static_assert(N == 1, "one extent resizes a 1-D tensor");
    reshape({n});
  }

  /// Canonical rows x cols; the first min(old, new) elements keep their
  /// values in storage order, added ones are zero.
  void resize(index rows, index cols)
  {
    static_assert(N == 2, "two extents resize a 2-D tensor");
    reshape({rows, cols});
  }

  /// Makes room for `elements` elements in all, so that growing up to that
  /// many keeps the storage in place. Changes no shape or value.
  void reserve(index elements) { mData.reserve(static_cast<std::size_t>(std::max<index>(elements, 0))); }

  void fill(T value) { std::fill(mData.begin(), mData.end(), value); }

  T*       data() { return mData.data(); }
  const T* data() const { return mData.data(); }

  index size() const { return mSlice.size; }
  index extent(std::size_t d) const { return mSlice.extents[d]; }
  index rows() const { return mSlice.extents[0]; }
  index cols() const
  {
    static_assert(N >= 2, "a 1-D tensor has no columns");
    return mSlice.extents[1];
  }
  const KesmoTensorSlice<N>& descriptor() const { return mSlice; }

  T& operator()(index i)
  {
    static_assert(N == 1, "one index addresses a 1-D tensor");
    return mData[static_cast<std::size_t>(i)];
  }
  const T& operator()(index i) const
  {
    static_assert(N == 1, "one index addresses a 1-D tensor");
    return mData[static_cast<std::size_t>(i)];
  }
  T&       operator[](index i) { return (*this)(i); }
  const T& operator[](index i) const { return (*this)(i); }

  T& operator()(index i, index j)
  {
    static_assert(N == 2, "two indices address a 2-D tensor");
    return mData[static_cast<std::size_t>(i * mSlice.strides[0] + j)];
  }
  const T& operator()(index i, index j) const
  {
    static_assert(N == 2, "two indices address a 2-D tensor");
    return mData[static_cast<std::size_t>(i * mSlice.strides[0] + j)];
  }

  KesmoTensorView<T, 2>       operator()(Slice rows, Slice cols) { return view()(rows, cols); }
  KesmoTensorView<const T, 2> operator()(Slice rows, Slice cols) const { return view()(rows, cols); }

  KesmoTensorView<T, 1>       row(index i) { return view().row(i); }
  KesmoTensorView<const T, 1> row(index i) const { return view().row(i); }
  KesmoTensorView<T, 1>       col(index j) { return view().col(j); }
  KesmoTensorView<const T, 1> col(index j) const { return view().col(j); }

  KesmoTensorView<T, N>       view() { return KesmoTensorView<T, N>(mData.data(), mSlice); }
  KesmoTensorView<const T, N> view() const { return KesmoTensorView<const T, N>(mData.data(), mSlice); }

  operator KesmoTensorView<T, N>() { return view(); }
  operator KesmoTensorView<const T, N>() const { return view(); }

private:
  static index product(const std::array<index, N>& dims)
  {
    index n = 1;
    for (index d : dims) n *= d;
    return n;
  }

  static KesmoTensorSlice<N> emptyShape() { return KesmoTensorSlice<N>::canonical(std::array<index, N>{}); }

  // Negative extents are read as 0. Storage changes first, so a failed
  // allocation leaves the tensor as it was.
  void reshape(std::array<index, N> dims)
  {
    for (index& d : dims) d = std::max<index>(d, 0);
    mData.resize(static_cast<std::size_t>(product(dims)));
    mSlice = KesmoTensorSlice<N>::canonical(dims);
  }

  std::vector<T>      mData;
  KesmoTensorSlice<N> mSlice;
};

} // namespace kesmo
