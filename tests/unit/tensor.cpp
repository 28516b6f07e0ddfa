/*
 * Checks how strided tensor views select, transpose, walk and copy elements, and how the owning
 * tensor resizes, copies and moves. Most cases build a small tensor, take views of it and flatten
 * them into a vector, so that one comparison covers both the values and the visiting order. Views
 * share the tensor's storage, which is why writes through a view are read back from the tensor.
 * The last tests apply the same view type to Eigen's column-major storage and check the casts
 * between signed and unsigned integers.
 */
#include "core/AsKesmo.hpp"
#include "core/IntegerCasts.hpp"
#include "core/KesmoTensor.hpp"
#include "support/AllocationCounter.hpp"

#include <Eigen/Core>
#include <complex>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kesmo {

namespace {

// 10 x 4 tensor whose element (i, j) holds 10 i + j.
KesmoTensor<double, 2> numbered()
{
  KesmoTensor<double, 2> t(10, 4);
  // Columns stay below 10, so a value names its own position: 53 can only be row 5, column 3. The
  // expected lists of the tests rely on this.
  for (index i = 0; i < 10; ++i)
    for (index j = 0; j < 4; ++j) t(i, j) = 10.0 * i + j;
  return t;
}

// Flattens a view in its own iteration order, not in memory order. The cv-qualifier is dropped
// because a vector cannot hold const elements, so views of const double work too.
template <typename T, std::size_t N>
std::vector<std::remove_cv_t<T>> walk(const KesmoTensorView<T, N>& v)
{
  return {v.begin(), v.end()};
}

template <typename T>
KesmoTensor<double, 2> matrix(index rows, index cols, std::initializer_list<T> values)
{
  KesmoTensor<double, 2> t(rows, cols);
  // The values go straight into the storage, row after row, so there must be no more of them than
  // rows x cols.
  std::copy(values.begin(), values.end(), t.data());
  return t;
}

} // namespace

TEST(TensorSlice, RowSelectionClampsToTheExtent)
{
  struct Case
  {
    Slice              rows;
    std::vector<index> expected;
  };
  // The arguments are start, count and stride. The count is cut to what fits, (extent - start) /
  // stride rounded up: from 0 in steps of 4, 10 rows give 3 (0, 4, 8), whatever larger count is
  // asked for. A count of -1 takes all that fit, while 0 selects nothing.
  const std::vector<Case> cases = {
    {Slice(-1, -1, 1), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
    {Slice(12, 3, 1), {0, 1, 2}}, // a start outside restarts at 0
    {Slice(8, 5, 1), {8, 9}},
    {Slice(0, 6, 2), {0, 2, 4, 6, 8}},
    {Slice(1, 6, 2), {1, 3, 5, 7, 9}},
    {Slice(1, 3, 3), {1, 4, 7}},
    {Slice(9, 1, 5), {9}},
    {Slice(0, 20, 4), {0, 4, 8}},
    {Slice(3, 0, 1), {}},
  };
  const auto t = numbered();
  for (const auto& c : cases)
  {
    SCOPED_TRACE(testing::Message() << "Slice(" << c.rows.start << ", " << c.rows.count << ", " << c.rows.stride
                                    << ")");
    const auto v = t(c.rows, Slice(0));
    // A wrong row count has to end the test here, since the loop below indexes the expected rows
    // by r.
    ASSERT_EQ(v.rows(), static_cast<index>(c.expected.size()));
    ASSERT_EQ(v.cols(), 4);
    EXPECT_EQ(v.size(), v.rows() * 4);
    for (index r = 0; r < v.rows(); ++r)
      for (index j = 0; j < 4; ++j) EXPECT_EQ(v(r, j), 10.0 * c.expected[r] + j);
    std::vector<double> visited;
    for (index r : c.expected)
      for (index j = 0; j < 4; ++j) visited.push_back(10.0 * r + j);
    EXPECT_EQ(walk(v), visited);
  }
}

TEST(TensorSlice, SelectionOfAViewAddsItsStart)
{
  auto       t = numbered();
  const auto inner = t(Slice(2, 6), Slice(1, 3));        // rows 2..7, cols 1..3
  // The open count is bounded by inner, not by t: row 9 exists in t but lies outside inner's six
  // rows, so the selection ends at row 7.
  const auto v = inner(Slice(1, -1, 2), Slice(1, 5, 1)); // rows 3, 5, 7; cols 2, 3
  ASSERT_EQ(v.rows(), 3);
  ASSERT_EQ(v.cols(), 2);
  EXPECT_EQ(walk(v), (std::vector<double>{32, 33, 52, 53, 72, 73}));
  v(0, 0) = -1;
  EXPECT_EQ(t(3, 2), -1);
  // Starts add up in elements of the storage: row 3 x stride 4 + column 2 = 14.
  EXPECT_EQ(v.data(), t.data() + 3 * 4 + 2);
}

TEST(TensorSlice, TransposeReversesAndTogglesTheFlag)
{
  // Canonical strides here are 5 per row and 1 per column; transposing swaps extents and strides
  // and leaves the size alone.
  const auto s = KesmoTensorSlice<2>::canonical(3, 5);
  const auto t = s.transpose();
  EXPECT_EQ(t.size, 15);
  EXPECT_EQ(t.extents, (std::array<index, 2>{5, 3}));
  EXPECT_EQ(t.strides, (std::array<index, 2>{1, 5}));
  EXPECT_TRUE(t.transposed);
  const auto back = t.transpose();
  EXPECT_EQ(back.extents, s.extents);
  EXPECT_EQ(back.strides, s.strides);
  EXPECT_FALSE(back.transposed);
}

TEST(TensorView, TransposedWalkAndRowsColumns)
{
  auto       t = matrix(2, 3, {1, 2, 3, 4, 5, 6});
  const auto tr = t.view().transpose();
  ASSERT_EQ(tr.rows(), 3);
  EXPECT_EQ(tr(2, 1), 6);
  EXPECT_EQ(walk(tr), (std::vector<double>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(walk(t.row(1)), (std::vector<double>{4, 5, 6}));
  EXPECT_EQ(walk(t.col(2)), (std::vector<double>{3, 6}));
  EXPECT_EQ(walk(tr.row(2)), (std::vector<double>{3, 6}));
  EXPECT_EQ(walk(tr.col(1)), (std::vector<double>{4, 5, 6}));
  // Selecting from the transposed view keeps reading column-wise.
  EXPECT_EQ(walk(tr(Slice(1), Slice(0))), (std::vector<double>{2, 5, 3, 6}));
}

TEST(TensorView, CopyBetweenUnequalShapesIsLinearRowMajor)
{
  const auto             source = matrix(2, 3, {1, 2, 3, 4, 5, 6});
  KesmoTensor<double, 2> tall(3, 2);
  // Elements are matched by linear position, not by (row, column): the 3 at source (0, 2) lands at
  // tall (1, 0). Four elements arrive, as many as the 2 x 2 overlap of the shapes, and the rest
  // keep the zeros of a new tensor.
  tall.view() = source.view();
  EXPECT_EQ(walk(tall.view()), (std::vector<double>{1, 2, 3, 4, 0, 0}));

  KesmoTensor<double, 2> square(2, 2);
  // A copy by (row, column) would give 1, 2, 4, 5 instead.
  square.view() = source.view();
  EXPECT_EQ(walk(square.view()), (std::vector<double>{1, 2, 3, 4}));

  // Equal shapes: element-wise, also through strides and a transposed source.
  auto strided = numbered();
  auto target = strided(Slice(0, 3, 3), Slice(1, 2, 2)); // 3 x 2, rows 0, 3, 6; cols 1, 3
  target = tall.view();
  EXPECT_EQ(walk(target), (std::vector<double>{1, 2, 3, 4, 0, 0}));
  EXPECT_EQ(strided(3, 1), 3);
  EXPECT_EQ(strided(3, 2), 32); // untouched between the strides
  target = source.view().transpose();
  EXPECT_EQ(walk(target), (std::vector<double>{1, 4, 2, 5, 3, 6}));

  // An empty side copies nothing.
  target = strided(Slice(0, 0), Slice(0));
  // This is target's first element, still 1 from the copy before.
  EXPECT_EQ(strided(0, 1), 1);
}

TEST(TensorView, OneDimensionalCopyStopsAtTheShorterExtent)
{
  KesmoTensor<double, 1> longer(5);
  for (index i = 0; i < 5; ++i) longer(i) = i + 1.0;
  KesmoTensor<double, 1> shorter(3);
  shorter.view() = longer;
  EXPECT_EQ(walk(shorter.view()), (std::vector<double>{1, 2, 3}));
  // The temporary holds two zeros and lives until the end of the statement, long enough for the
  // copy.
  longer.view() = KesmoTensor<double, 1>(2);
  EXPECT_EQ(walk(longer.view()), (std::vector<double>{0, 0, 3, 4, 5}));

  // Into a strided column, and between element types.
  auto t = numbered();
  t.col(3) = shorter;
  EXPECT_EQ(t(0, 3), 1);
  EXPECT_EQ(t(2, 3), 3);
  EXPECT_EQ(t(3, 3), 33);
  std::vector<float> samples{0.5f, 0.25f};
  // The view bounds the copy to two of the column's ten elements and converts each to float.
  KesmoTensorView<float, 1>(samples.data(), 0, 2) = t.col(3);
  EXPECT_EQ(samples, (std::vector<float>{1.0f, 2.0f}));
}

TEST(TensorView, ComplexAndConstViews)
{
  KesmoTensor<std::complex<double>, 2> spectra(2, 3);
  spectra.row(1) = std::complex<double>(1, -1);
  const auto&                                    frozen = spectra;
  KesmoTensorView<const std::complex<double>, 1> last = frozen.row(1);
  EXPECT_EQ(last(2), std::complex<double>(1, -1));
  KesmoTensorView<const std::complex<double>, 2> all = spectra; // adds const
  EXPECT_EQ(all(0, 0), std::complex<double>(0, 0));
  spectra.row(0) = last;
  EXPECT_EQ(spectra(0, 1), std::complex<double>(1, -1));
}

TEST(TensorView, ViewOperationsDoNotAllocate)
{
  auto                             t = numbered();
  KesmoTensor<double, 2>           other(10, 4);
  // Counting starts after both tensors own their storage, so only the view operations are
  // measured.
  test::AllocationCounter          allocations;
  auto                             v = t(Slice(1, 5, 2), Slice(0, 3));
  auto                             r = v.row(1);
  auto                             c = v.col(2);
  auto                             tr = v.transpose();
  KesmoTensorView<const double, 2> read = tr;
  other.view() = t.view();
  // A 3 x 5 source into a 10 x 3 target takes the linear copy. Its 15 elements could reach no
  // further than row 4, so other(9, 3) keeps the 93 of the full copy above.
  other(Slice(0), Slice(1)) = read;
  r = c;
  v = 0.0;
  EXPECT_EQ(allocations.count(), 0);
  EXPECT_EQ(other(9, 3), 93);
}

TEST(Tensor, ResizeKeepsLinearPositions)
{
  struct Case
  {
    index               rows, cols;
    std::vector<double> expected;
  };
  // The linear sequence survives, not the coordinates: as 2 x 4, the 4 moves from (1, 0) to (0, 3)
  // and the two added places are zero.
  const std::vector<Case> cases = {
    {3, 2, {1, 2, 3, 4, 5, 6}},
    {2, 4, {1, 2, 3, 4, 5, 6, 0, 0}},
    {2, 3, {1, 2, 3, 4, 5, 6}},
    {1, 2, {1, 2}},
    {0, 3, {}},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols);
    auto t = matrix(2, 3, {1, 2, 3, 4, 5, 6});
    t.resize(c.rows, c.cols);
    EXPECT_EQ(t.rows(), c.rows);
    EXPECT_EQ(t.cols(), c.cols);
    EXPECT_EQ(t.size(), c.rows * c.cols);
    EXPECT_EQ(t.descriptor().strides, (std::array<index, 2>{c.cols, 1}));
    EXPECT_EQ(walk(t.view()), c.expected);
  }
  auto t = matrix(2, 3, {1, 2, 3, 4, 5, 6});
  t.resize(3, 2);
  EXPECT_EQ(t(1, 0), 3);
  // Shrinking then growing brings back zeros, not the dropped values.
  t.resize(1, 1);
  t.resize(1, 3);
  EXPECT_EQ(walk(t.view()), (std::vector<double>{1, 0, 0}));
  // Shrinking keeps the storage, so growing back within it does not allocate.
  test::AllocationCounter allocations;
  t.resize(2, 3);
  EXPECT_EQ(allocations.count(), 0);
}

TEST(Tensor, CopyMoveAndConstructionFromAView)
{
  auto                   t = matrix(2, 3, {1, 2, 3, 4, 5, 6});
  // Construction packs the elements in the order the view is walked, so the result is plain
  // row-major with the flag cleared.
  KesmoTensor<double, 2> fromTransposed(t.view().transpose());
  EXPECT_EQ(fromTransposed.rows(), 3);
  EXPECT_EQ(fromTransposed.descriptor().strides, (std::array<index, 2>{2, 1}));
  EXPECT_FALSE(fromTransposed.descriptor().transposed);
  EXPECT_EQ(walk(fromTransposed.view()), (std::vector<double>{1, 4, 2, 5, 3, 6}));

  KesmoTensor<double, 2> copy = t;
  copy(0, 0) = 9;
  EXPECT_EQ(t(0, 0), 1);
  KesmoTensor<double, 2> moved = std::move(copy);
  EXPECT_EQ(moved(0, 0), 9);
  EXPECT_EQ(copy.size(), 0); // NOLINT(bugprone-use-after-move): the moved-from state is defined
  EXPECT_EQ(copy.rows(), 0);

  // Strings cannot be moved about as raw bytes, so this covers resizing with a non-trivial element
  // type.
  KesmoTensor<std::string, 1> ids(2);
  ids(1) = "b";
  ids.resize(3);
  EXPECT_EQ(ids(1), "b");
  EXPECT_EQ(ids(2), "");
  KesmoTensor<std::int64_t, 1> labels(3);
  labels.fill(-1);
  EXPECT_EQ(walk(labels.view()), (std::vector<std::int64_t>{-1, -1, -1}));
}

TEST(AsKesmo, ColumnMajorArrayReadsAsRows)
{
  Eigen::ArrayXXd a(2, 3);
  // The comma initialiser fills by rows, while Eigen stores by columns: memory holds 1 to 6 in
  // order. With strides 1 and 2, element (1, 2) is at 1 x 1 + 2 x 2 = 5, the 6.
  a << 1, 3, 5, 2, 4, 6; // columns (1, 2), (3, 4), (5, 6)
  const auto  v = asKesmo(a);
  const auto& s = v.descriptor();
  EXPECT_TRUE(s.transposed);
  EXPECT_EQ(s.size, 6);
  EXPECT_EQ(s.start, 0);
  EXPECT_EQ(s.extents, (std::array<index, 2>{2, 3}));
  EXPECT_EQ(s.strides, (std::array<index, 2>{1, 2}));
  EXPECT_EQ(v.data(), a.data());
  EXPECT_EQ(walk(v.row(0)), (std::vector<double>{1, 3, 5}));
  EXPECT_EQ(walk(v.row(1)), (std::vector<double>{2, 4, 6}));
  EXPECT_EQ(walk(v), (std::vector<double>{1, 3, 5, 2, 4, 6}));

  v(1, 2) = -6;
  EXPECT_EQ(a(1, 2), -6);
  // Binding to a const reference keeps the temporary matrix alive for the rest of the test, so the
  // view made from it stays valid.
  const Eigen::MatrixXd&           m = Eigen::MatrixXd::Identity(2, 2);
  KesmoTensorView<const double, 2> read = asKesmo(m);
  EXPECT_EQ(read(1, 1), 1);
}

TEST(IntegerCasts, KeepTheBits)
{
  EXPECT_EQ(asSigned(0xFFFFFFFFFFFFFFFFull), -1);
  EXPECT_EQ(asUnsigned(-2), 0xFFFFFFFFFFFFFFFEull);
  // INT64_MIN has no positive counterpart, so only a cast that keeps the bit pattern brings it
  // back.
  EXPECT_EQ(asSigned(asUnsigned(INT64_MIN)), INT64_MIN);
}

} // namespace kesmo
