#pragma once

#include "core/KesmoIndex.hpp"
#include "core/KesmoTensorSlice.hpp"

#include <array>
#include <cstddef>
#include <iterator>
#include <type_traits>

namespace kesmo {

/// Row-major walk over the elements a KesmoTensorSlice describes. Positions
/// are kept as offsets from the base pointer, so no out-of-range pointer is
/// ever formed. After `size` elements the walk lands on the end position,
/// which every end iterator of the same slice and base shares.
template <typename T, std::size_t N>
class SliceIterator
{
public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = std::remove_cv_t<T>;
  using difference_type = std::ptrdiff_t;
  using pointer = T*;
  using reference = T&;

  SliceIterator() = default;

  SliceIterator(const KesmoTensorSlice<N>& slice, T* base, bool end = false)
    : mSlice(slice), mBase(base), mOffset(slice.start)
  {
    if (end || slice.size <= 0) mOffset = endOffset();
  }

  reference operator*() const { return mBase[mOffset]; }
  pointer   operator->() const { return mBase + mOffset; }

  SliceIterator& operator++()
  {
    if (++mVisited >= mSlice.size)
    {
      mOffset = endOffset();
      return *this;
    }
    // Step along the last dimension; on reaching its extent, rewind it and
    // carry into the dimension before.
    for (std::size_t d = N; d-- > 0;)
    {
      mOffset += mSlice.strides[d];
      if (++mPosition[d] < mSlice.extents[d] || d == 0) break;
      mOffset -= mPosition[d] * mSlice.strides[d];
      mPosition[d] = 0;
    }
    return *this;
  }

  SliceIterator operator++(int)
  {
    SliceIterator previous = *this;
    ++*this;
    return previous;
  }

  friend bool operator==(const SliceIterator& a, const SliceIterator& b)
  {
    return a.mBase == b.mBase && a.mOffset == b.mOffset;
  }
  friend bool operator!=(const SliceIterator& a, const SliceIterator& b) { return !(a == b); }

private:
  index endOffset() const
  {
    const std::size_t d = mSlice.transposed ? N - 1 : 0;
    return mSlice.start + mSlice.extents[d] * mSlice.strides[d];
  }

  KesmoTensorSlice<N>  mSlice;
  T*                   mBase = nullptr;
  std::array<index, N> mPosition{};
  index                mOffset = 0;
  index                mVisited = 0;
};

} // namespace kesmo
