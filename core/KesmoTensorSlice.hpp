#pragma once

#include "core/KesmoIndex.hpp"
#include "core/Slice.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace kesmo {

/// Where the elements of an N-dimensional array lie, in elements, relative to
/// a data pointer: element (i0, i1) is at data + start + i0 x strides[0] +
/// i1 x strides[1]. `transposed` only changes where iterators end.
template <std::size_t N>
struct KesmoTensorSlice
{
  static_assert(N >= 1, "a tensor has at least one dimension");

  index                size = 0;
  index                start = 0;
  bool                 transposed = false;
  std::array<index, N> extents{};
  std::array<index, N> strides{};

  KesmoTensorSlice() = default;

  /// Row-major shape with start 0: the last dimension is contiguous.
  static KesmoTensorSlice canonical(const std::array<index, N>& dims)
  {
    KesmoTensorSlice s;
    s.extents = dims;
    index stride = 1;
    for (std::size_t d = N; d-- > 0;)
    {
      s.strides[d] = stride;
      stride *= dims[d];
    }
    s.size = stride;
    return s;
  }

  template <typename... Dims>
  static KesmoTensorSlice canonical(Dims... dims)
  {
    static_assert(sizeof...(Dims) == N, "one extent per dimension");
    return canonical(std::array<index, N>{static_cast<index>(dims)...});
  }

  /// Same elements read with the dimensions reversed; no element moves.
  KesmoTensorSlice transpose() const
  {
    static_assert(N == 2, "transpose needs a 2-D shape");
    KesmoTensorSlice s = *this;
    std::swap(s.extents[0], s.extents[1]);
    std::swap(s.strides[0], s.strides[1]);
    s.transposed = !transposed;
    return s;
  }

  /// Sub-shape chosen by one Slice per dimension, clamped to this shape.
  KesmoTensorSlice select(Slice rows, Slice cols) const
  {
    static_assert(N == 2, "select takes one Slice per dimension of a 2-D shape");
    KesmoTensorSlice s = *this;
    s.selectDimension(0, rows);
    s.selectDimension(1, cols);
    s.size = s.extents[0] * s.extents[1];
    return s;
  }

  /// Row i of a 2-D shape as a 1-D shape.
  KesmoTensorSlice<1> row(index i) const
  {
    static_assert(N == 2, "row needs a 2-D shape");
    KesmoTensorSlice<1> s;
    s.start = start + i * strides[0];
    s.transposed = transposed;
    s.extents[0] = extents[1];
    s.strides[0] = strides[1];
    s.size = extents[0] > 0 ? size / extents[0] : 0;
    return s;
  }

  /// Column j of a 2-D shape as a 1-D shape.
  KesmoTensorSlice<1> col(index j) const
  {
    static_assert(N == 2, "col needs a 2-D shape");
    KesmoTensorSlice<1> s;
    s.start = start + j * strides[1];
    s.transposed = transposed;
    s.extents[0] = extents[0];
    s.strides[0] = strides[0];
    s.size = extents[0];
    return s;
  }

private:
  // A start outside the extent restarts at 0; a count that does not fit runs
  // to the end; a stride keeps only the steps that land inside.
  void selectDimension(std::size_t d, Slice sel)
  {
    const index extent = extents[d];
    // A stride below 1 would divide by zero below; read it as 1.
    const index step = std::max<index>(sel.stride, 1);
    index       first = sel.start;
    if (first < 0 || first >= extent)
      first = 0;
    else
      start += first * strides[d];
    index count = sel.count;
    if (count < 0 || count > extent || first + count > extent) count = extent - first;
    if (first + step * count > extent) count = (step + extent - first - 1) / step;
    extents[d] = count;
    strides[d] *= step;
  }
};

} // namespace kesmo
