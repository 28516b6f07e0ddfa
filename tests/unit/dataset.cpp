/*
 * Checks how a KesmoDataSet keeps named points as the rows of one matrix, with an index from
 * identifier to row. Two helpers build points from short lists and read rows back as plain
 * vectors. Between them the tests pin down that rows, identifiers and index stay in step when a
 * set is added to, refuses a duplicate, is copied or is replaced. The last one counts allocations
 * to show that a reserved set takes in its points without moving its storage.
 */
#include "core/KesmoDataSet.hpp"

#include "support/AllocationCounter.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kesmo {
namespace {

KesmoTensor<double, 1> point(std::initializer_list<double> values)
{
  KesmoTensor<double, 1> p(static_cast<index>(values.size()));
  std::copy(values.begin(), values.end(), p.data());
  return p;
}

std::vector<double> row(const KesmoDataSet& set, index r)
{
  // The values are copied out, so the result does not depend on what later happens to the set.
  const auto v = set.get(r);
  return {v.begin(), v.end()};
}

} // namespace

TEST(KesmoDataSet, StartsEmptyWithItsDimension)
{
  KesmoDataSet set(3);
  EXPECT_EQ(set.size(), 0);
  EXPECT_EQ(set.dims(), 3);
  // The row stride equals the dimension even before there are rows: point r starts r x 3 doubles
  // in.
  EXPECT_EQ(set.getData().descriptor().strides, (std::array<index, 2>{3, 1}));
  EXPECT_EQ(set.pointShape().extents[0], 3);
  EXPECT_EQ(set.getIndex("0"), -1);
}

TEST(KesmoDataSet, RowsFollowTheOrderOfAdding)
{
  KesmoDataSet set(2);
  EXPECT_TRUE(set.add("b", point({1, 2})));
  EXPECT_TRUE(set.add("a", point({3, 4})));
  // Sorted as text these would come as 10, a, b; the rows must keep the order b, a, 10.
  EXPECT_TRUE(set.add("10", point({5, 6})));
  ASSERT_EQ(set.size(), 3);
  EXPECT_EQ(set.getIndex("b"), 0);
  EXPECT_EQ(set.getIndex("a"), 1);
  EXPECT_EQ(set.getIndex("10"), 2);
  const auto& ids = set.getIds();
  EXPECT_EQ(std::vector<std::string>(ids.data(), ids.data() + ids.size()),
            (std::vector<std::string>{"b", "a", "10"}));
  EXPECT_EQ(row(set, 0), (std::vector<double>{1, 2}));
  EXPECT_EQ(row(set, 2), (std::vector<double>{5, 6}));
  EXPECT_EQ(set.getData()(1, 1), 4);
}

TEST(KesmoDataSet, DuplicateIdentifierIsRefusedAndChangesNothing)
{
  KesmoDataSet set(2);
  EXPECT_TRUE(set.add("x", point({1, 2})));
  EXPECT_FALSE(set.add("x", point({7, 8})));
  // A known identifier is refused whatever the length of its point, even an empty one.
  EXPECT_FALSE(set.add("x", point({})));
  EXPECT_EQ(set.size(), 1);
  EXPECT_EQ(set.getIds().size(), 1);
  EXPECT_EQ(row(set, 0), (std::vector<double>{1, 2}));
  EXPECT_TRUE(set.add("X", point({0, 0}))); // exact comparison
}

TEST(KesmoDataSet, PointLengthIsFittedToTheDimension)
{
  KesmoDataSet set(2);
  // With two dimensions a longer point loses its tail and a shorter one is filled up with zeros:
  // {4} becomes {4, 0}, and a view of nothing {0, 0}.
  set.add("long", point({1, 2, 3}));
  set.add("short", point({4}));
  set.add("none", KesmoTensorView<const double, 1>());
  EXPECT_EQ(row(set, 0), (std::vector<double>{1, 2}));
  EXPECT_EQ(row(set, 1), (std::vector<double>{4, 0}));
  EXPECT_EQ(row(set, 2), (std::vector<double>{0, 0}));
  // A strided point, as a column of a matrix, is read along its stride.
  KesmoTensor<double, 2> m(2, 3);
  m(0, 1) = 5;
  m(1, 1) = 6;
  set.add("column", m.col(1));
  EXPECT_EQ(row(set, 3), (std::vector<double>{5, 6}));
}

TEST(KesmoDataSet, AssignmentReplacesEverything)
{
  KesmoDataSet set(3);
  set.add("a", point({1, 2, 3}));
  set.add("b", point({4, 5, 6}));
  KesmoDataSet copy(1);
  copy = set;
  // Added to the source after the copy: finding "c" in the copy would mean that the two share
  // state.
  set.add("c", point({7, 8, 9}));
  EXPECT_EQ(copy.size(), 2);
  EXPECT_EQ(copy.dims(), 3);
  EXPECT_EQ(copy.getIndex("b"), 1);
  EXPECT_EQ(copy.getIndex("c"), -1);
  EXPECT_EQ(row(copy, 1), (std::vector<double>{4, 5, 6}));

  const KesmoDataSet& self = copy;
  // Assigning a set to itself must not clear its rows or index before they are read.
  copy = self;
  EXPECT_EQ(copy.size(), 2);
  EXPECT_EQ(copy.getIndex("a"), 0);

  // The new set brings its own dimension and an empty index; an entry left behind for "a" would
  // make the add below fail.
  set = KesmoDataSet(2);
  EXPECT_EQ(set.size(), 0);
  EXPECT_EQ(set.dims(), 2);
  EXPECT_EQ(set.pointShape().extents[0], 2);
  EXPECT_EQ(set.getIndex("a"), -1);
  EXPECT_TRUE(set.add("a", point({1, 1})));
  EXPECT_EQ(set.getIndex("a"), 0);
}

TEST(KesmoDataSet, NumericLookingIdentifiersStayDistinct)
{
  // Decimal identifiers share buckets with other texts of the same value
  // ("7", "07") or fall back to the text hash (too long, a sign, a letter);
  // each is still its own identifier.
  const std::vector<std::string> idsInOrder = {
    "7",  "07", "007", "", "0", "00", "18446744073709551615", "99999999999999999999", "9999999999999999999",
    "-7", "7a", " 7"};
  KesmoDataSet set(1);
  // The size is read before add runs, so row r holds the value r, which the loop further down
  // relies on.
  for (const auto& id : idsInOrder) EXPECT_TRUE(set.add(id, point({double(set.size())}))) << '"' << id << '"';
  for (const auto& id : idsInOrder) EXPECT_FALSE(set.add(id, point({-1}))) << '"' << id << '"';
  // The second pass offered -1 for every identifier; neither the size nor any row may show it.
  ASSERT_EQ(set.size(), index(idsInOrder.size()));
  for (std::size_t r = 0; r < idsInOrder.size(); ++r)
  {
    EXPECT_EQ(set.getIndex(idsInOrder[r]), index(r)) << '"' << idsInOrder[r] << '"';
    EXPECT_EQ(row(set, index(r)), std::vector<double>{double(r)});
  }
  EXPECT_EQ(set.getIndex("70"), -1);
  // Equal in value to "7", "07" and "007" but not added, so it must not be found.
  EXPECT_EQ(set.getIndex("0007"), -1);
}

TEST(KesmoDataSet, ReservedSetGrowsInPlaceWithOneIndexEntryPerPoint)
{
  constexpr index kCount = 5000;
  KesmoDataSet    reserved(2), grown(2);
  reserved.reserve(kCount);
  EXPECT_EQ(reserved.size(), 0);
  EXPECT_EQ(reserved.dims(), 2);
  const double* storage = reserved.getData().data();
  long          allocations = 0;
  for (index i = 0; i < kCount; ++i)
  {
    // The identifier and the point are made before the counter, so their own allocations stay out
    // of the count.
    const std::string             id = std::to_string(i);
    const auto                    p = point({double(i), double(kCount - i)});
    const test::AllocationCounter counter;
    reserved.add(id, p);
    // Read before grown.add, which may allocate as its arrays grow.
    allocations += counter.count();
    grown.add(id, p);
  }
  // Only the index's own entry is allocated: no array moves, no rehash.
  EXPECT_EQ(allocations, kCount);
  EXPECT_EQ(reserved.getData().data(), storage);
  ASSERT_EQ(reserved.size(), grown.size());
  // Looks at eleven rows, 0, 499 and so on up to 4990.
  for (index i = 0; i < kCount; i += 499)
  {
    EXPECT_EQ(row(reserved, i), row(grown, i));
    EXPECT_EQ(reserved.getIds()(i), grown.getIds()(i));
    EXPECT_EQ(reserved.getIndex(std::to_string(i)), i);
  }
}

} // namespace kesmo
