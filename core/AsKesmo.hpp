#pragma once

#include "core/KesmoTensorSlice.hpp"
#include "core/KesmoTensorView.hpp"

#include <Eigen/Core>
#include <type_traits>

namespace kesmo {

namespace detail {

template <typename Derived>
KesmoTensorSlice<2> columnMajorShape(const Eigen::PlainObjectBase<Derived>& a)
{
  static_assert(std::is_same<typename Derived::Scalar, double>::value, "asKesmo views arrays of doubles");
  // Eigen stores row vectors with the row-major flag; one row is laid out
  // the same either way.
  static_assert(!Derived::IsRowMajor || Derived::RowsAtCompileTime == 1, "asKesmo views column-major storage");
  // The transpose of the row-major cols x rows view of the same memory.
  return KesmoTensorSlice<2>::canonical(a.cols(), a.rows()).transpose();
}

} // namespace detail

/// View of a column-major Eigen array or matrix of doubles, without a copy;
/// the array must outlive the view and keep its size.
template <typename Derived>
KesmoTensorView<double, 2> asKesmo(Eigen::PlainObjectBase<Derived>& a)
{
  return KesmoTensorView<double, 2>(a.data(), detail::columnMajorShape(a));
}

template <typename Derived>
KesmoTensorView<const double, 2> asKesmo(const Eigen::PlainObjectBase<Derived>& a)
{
  return KesmoTensorView<const double, 2>(a.data(), detail::columnMajorShape(a));
}

} // namespace kesmo
