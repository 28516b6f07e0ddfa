#include "algorithms/FrameGraph.hpp"

#include "algorithms/HelperThreads.hpp"

#include <algorithm>

namespace kesmo {
namespace algorithm {

namespace {

/// Columns of the distances whose minima one task takes: a page of doubles
/// from every row.
constexpr index kMinimaColumns = 512;

/// minimum[j] = the smallest rows[i * n + j] over the rows i whose kept(i, j)
/// holds, for the columns j of [first, last).
template <typename Kept>
void columnMinima(const double* rows, index n, index first, index last, double* minimum, Kept kept)
{
  for (index i = 0; i < n; ++i)
  {
    const double* row = rows + i * n;
    for (index j = first; j < last; ++j) minimum[j] = kept(i, j) && row[j] < minimum[j] ? row[j] : minimum[j];
  }
}

/// The minima of every column, in stripes of columns on the helpers when
/// given. A minimum does not depend on the order of its comparisons.
template <typename Kept>
void allColumnMinima(const double* rows, index n, double* minimum, HelperThreads* helpers, Kept kept)
{
  forEachBlock(helpers, n, kMinimaColumns,
               [&](index first, index last) { columnMinima(rows, n, first, last, minimum, kept); });
}

} // namespace

void ThresholdGraph::init(const double* rows, index n, HelperThreads* helpers)
{
  mColumnMinimum.assign(static_cast<std::size_t>(std::max<index>(n, 0)), std::numeric_limits<double>::infinity());
  allColumnMinima(rows, n, mColumnMinimum.data(), helpers, [](index, index) { return true; });
}

void ThresholdGraph::init(const double* rows, const std::uint8_t* adjacency, index n, HelperThreads* helpers)
{
  mColumnMinimum.assign(static_cast<std::size_t>(std::max<index>(n, 0)), std::numeric_limits<double>::infinity());
  allColumnMinima(rows, n, mColumnMinimum.data(), helpers,
                  [adjacency, n](index i, index j) { return adjacency[i * n + j] != 0; });
}

namespace {

/// Slots of the table for a capacity: four per transition, a power of two.
std::size_t tableSlots(index capacity)
{
  std::size_t slots = 1;
  const auto  wanted = static_cast<std::size_t>(std::max<index>(capacity, 1)) * 4;
  while (slots < wanted) slots <<= 1;
  return slots;
}

/// One expiry per transition (8 bytes) while that takes no more than the
/// table (16 bytes a slot).
bool keepsEveryTransition(index n, index capacity)
{
  return static_cast<double>(n) * static_cast<double>(n) <= 2.0 * static_cast<double>(tableSlots(capacity));
}

} // namespace

double TransitionMemory::bytesFor(index n, index capacity)
{
  const double frames = static_cast<double>(std::max<index>(n, 0));
  if (keepsEveryTransition(n, capacity)) return 8.0 * frames * frames;
  return 16.0 * static_cast<double>(tableSlots(capacity)) + 4.0 * frames;
}

void TransitionMemory::init(index n, index capacity)
{
  mFrames = std::max<index>(n, 0);
  mCapacity = std::max<index>(capacity, 1);
  mDirect = keepsEveryTransition(mFrames, mCapacity);
  mHop = 0;
  mCursor = 0;
  mEntries = 0;
  mEvictions = 0;
  if (mDirect)
  {
    mExpiry.assign(static_cast<std::size_t>(mFrames * mFrames), 0);
    mKeys = {};
    mRowEntries = {};
    mMask = 0;
    mLimit = 0;
    return;
  }
  const std::size_t slots = tableSlots(mCapacity);
  mExpiry.assign(slots, 0);
  mKeys.assign(slots, kEmpty);
  mRowEntries.assign(static_cast<std::size_t>(mFrames), 0);
  mMask = slots - 1;
  mLimit = static_cast<index>(slots / 4 * 3);
}

void TransitionMemory::block(index from, index to, std::int64_t hops)
{
  std::int64_t expiry = mHop;
  if (hops > 0)
    expiry = hops > std::numeric_limits<std::int64_t>::max() - mHop ? std::numeric_limits<std::int64_t>::max()
                                                                    : mHop + hops;
  const std::int64_t k = key(from, to);
  if (mDirect)
  {
    mExpiry[static_cast<std::size_t>(k)] = expiry;
    return;
  }

  bool        found = false;
  std::size_t i = probe(k, found);
  if (found)
  {
    if (expiry > mHop)
      mExpiry[i] = expiry;
    else
      erase(i);
    return;
  }
  if (expiry <= mHop) return; // free, and nothing to forget

  // A new entry: reclaim one whose block has run out first, so that the
  // table never holds many of them, and make room beyond the capacity.
  sweep();
  if (mEntries >= mLimit) makeRoom();
  i = probe(k, found); // the removals may have moved entries
  mKeys[i] = k;
  mExpiry[i] = expiry;
  ++mEntries;
  ++mRowEntries[static_cast<std::size_t>(from)];
}

void TransitionMemory::clearRow(index from)
{
  if (mDirect)
  {
    std::fill_n(mExpiry.begin() + from * mFrames, mFrames, 0);
    return;
  }
  // From the last transition back, so that removing one of a run of the
  // row's neighbouring slots moves nothing after it.
  std::int32_t& left = mRowEntries[static_cast<std::size_t>(from)];
  for (index to = mFrames - 1; to >= 0 && left > 0; --to)
  {
    bool              found = false;
    const std::size_t i = probe(key(from, to), found);
    if (found) erase(i);
  }
}

void TransitionMemory::erase(std::size_t i)
{
  --mRowEntries[static_cast<std::size_t>(mKeys[i] / mFrames)];
  --mEntries;
  // Backward shift: every later entry of the probe run that may sit at the
  // freed slot moves up, so that no probe meets a gap before its key. An
  // entry moved from ahead of the sweep to behind it puts the sweep back
  // there, so that no entry is passed unexamined.
  std::size_t j = i;
  for (;;)
  {
    j = (j + 1) & mMask;
    if (mKeys[j] == kEmpty) break;
    const std::size_t displacement = (j - home(mKeys[j])) & mMask;
    if (displacement < ((j - i) & mMask)) continue; // its probe starts after i
    mKeys[i] = mKeys[j];
    mExpiry[i] = mExpiry[j];
    if (((mCursor - i) & mMask) != 0 && ((mCursor - i) & mMask) <= ((j - i) & mMask)) mCursor = i;
    i = j;
  }
  mKeys[i] = kEmpty;
  mExpiry[i] = 0;
}

void TransitionMemory::sweep()
{
  for (index s = 0; s < kSweep; ++s)
  {
    if (mKeys[mCursor] != kEmpty && mExpiry[mCursor] <= mHop)
    {
      erase(mCursor); // the slot may now hold a moved entry: examined next time
      return;
    }
    mCursor = (mCursor + 1) & mMask;
  }
}

void TransitionMemory::makeRoom()
{
  // More transitions blocked than the capacity: free the next entry the
  // sweep reaches.
  while (mKeys[mCursor] == kEmpty) mCursor = (mCursor + 1) & mMask;
  if (mExpiry[mCursor] > mHop) ++mEvictions;
  erase(mCursor);
}

} // namespace algorithm
} // namespace kesmo
