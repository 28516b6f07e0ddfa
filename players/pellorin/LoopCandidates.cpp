/*
 * Builds and searches a compact k-d tree of loop frame pairs, stored in one untyped block of
 * 16-bit or 32-bit records. The builder picks the width from the frame count and allocates the
 * block, callers fill it, and finish() orders it in place and hands it over. The width flag
 * travels with the block, because it alone tells later casts which record type lies behind the
 * pointer.
 */
#include "players/pellorin/LoopCandidates.hpp"

#include "algorithms/KDTree.hpp"

#include <algorithm>
#include <limits>
#include <new>

namespace kesmo {
namespace algorithm {

namespace {

// Frame numbers below this fit 16 bits.
constexpr index kNarrowFrames = index{1} << 16;

// The deleter casts back to the allocated type, which the void pointer no longer carries. A count
// of 0 still allocates one record.
template <typename Record>
std::shared_ptr<void> allocate(index count)
{
  // Left uninitialised: every record is written once, by the builder.
  Record* records = new Record[static_cast<std::size_t>(std::max<index>(count, 1))];
  return std::shared_ptr<void>(records, [](void* p) { delete[] static_cast<Record*>(p); });
}

} // namespace

// 65536 frames are still narrow, because the highest frame number is then 65535; such a record
// takes 4 bytes, a wide one 8.
index LoopCandidates::recordBytes(index frames)
{
  return frames <= kNarrowFrames ? index{sizeof(Record<std::uint16_t>)} : index{sizeof(Record<std::uint32_t>)};
}

// Computed in double, so a huge count cannot overflow an integer product.
double LoopCandidates::bytes(index count, index frames)
{
  return static_cast<double>(std::max<index>(count, 0)) * static_cast<double>(recordBytes(frames));
}

LoopCandidates::Builder::Builder(index count, index frames)
  : mCount(std::max<index>(count, 0)), mWide(frames > kNarrowFrames)
{
  // Dividing the limit by the record size tests the byte total without forming a product that
  // could overflow.
  if (frames > index{std::numeric_limits<std::uint32_t>::max()} ||
      mCount > std::numeric_limits<index>::max() / recordBytes(frames))
    throw std::bad_alloc();
  mRecords = mWide ? allocate<Record<std::uint32_t>>(mCount) : allocate<Record<std::uint16_t>>(mCount);
}

LoopCandidates LoopCandidates::Builder::finish(HelperThreads* helpers) &&
{
  LoopCandidates out;
  out.mCount = mCount;
  out.mWide = mWide;
  // Coordinate 0 is the start frame, 1 the end frame.
  const auto lay = [&](auto* records) {
    kdlayout::build(
      records, mCount, 2,
      [](const auto& a, const auto& b, index d) { return d == 0 ? a.start < b.start : a.end < b.end; }, helpers);
  };
  if (mWide)
    lay(static_cast<Record<std::uint32_t>*>(mRecords.get()));
  else
    lay(static_cast<Record<std::uint16_t>*>(mRecords.get()));
  // Moved only after the sort in place; the builder is left without records and with a count of 0.
  out.mRecords = std::move(mRecords);
  mCount = 0;
  return out;
}

template <typename Frame>
index LoopCandidates::nearestIn(const Record<Frame>* records, double start, double end) const
{
  const double      query[2] = {start, end};
  kdlayout::Nearest best;
  // Frames are widened to double before they are compared, so fractional query points work.
  kdlayout::nearest(
    [records](index position, index d) {
      const Record<Frame>& r = records[position];
      return static_cast<double>(d == 0 ? r.start : r.end);
    },
    2, query, 0, mCount, 0, best);
  return best.position;
}

index LoopCandidates::nearest(double start, double end) const
{
  if (mCount == 0) return -1;
  if (mWide) return nearestIn(static_cast<const Record<std::uint32_t>*>(mRecords.get()), start, end);
  return nearestIn(static_cast<const Record<std::uint16_t>*>(mRecords.get()), start, end);
}

std::vector<LoopCandidates::Loop> LoopCandidates::inOrder() const
{
  std::vector<Loop> loops(static_cast<std::size_t>(mCount));
  for (index p = 0; p < mCount; ++p) loops[static_cast<std::size_t>(p)] = (*this)[p];
  // Candidates are distinct pairs, so the order found is their sorted order.
  std::sort(loops.begin(), loops.end(), [](const Loop& a, const Loop& b) {
    return a.start < b.start || (a.start == b.start && a.end < b.end);
  });
  return loops;
}

} // namespace algorithm
} // namespace kesmo
