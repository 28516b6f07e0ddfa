#pragma once

#include "core/KesmoIndex.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace kesmo {
namespace algorithm {

class HelperThreads;

/// The loop candidates of an analysis: frame pairs [start, end] with
/// start < end, kept as compact records of the two frame numbers and
/// nothing else (16 bits each for sounds of up to 65536 frames, 32 bits
/// beyond). The record array is itself the k-d tree (algorithms/KDTree.hpp,
/// kdlayout): it splits on the start frame at even depths and on the end
/// frame at odd depths, and it is laid out from the candidates in the order
/// they were found (start, then end) exactly as KDTree lays out a point set
/// of them, so nearest() answers as KDTree::kNearest with k 1 and radius 0
/// does, ties included. Answers are positions in the array.
///
/// Copies share the records, which never change once built; the last copy
/// frees them in one block.
class LoopCandidates
{
public:
  struct Loop
  {
    index start = 0;
    index end = 0;

    friend bool operator==(const Loop& a, const Loop& b) { return a.start == b.start && a.end == b.end; }
    friend bool operator!=(const Loop& a, const Loop& b) { return !(a == b); }
  };

  /// Fills the records of one analysis, then orders them into the tree.
  class Builder
  {
  public:
    /// Room for `count` candidates whose frames lie below `frames`. Throws
    /// std::bad_alloc when it cannot be had (or frames do not fit 32 bits).
    Builder(index count, index frames);

    /// Stores candidate number `at` (0 .. count - 1, in the order found).
    /// Different threads may store different candidates at once.
    void set(index at, index start, index end)
    {
      if (mWide)
        static_cast<Record<std::uint32_t>*>(mRecords.get())[at] = {static_cast<std::uint32_t>(start),
                                                                   static_cast<std::uint32_t>(end)};
      else
        static_cast<Record<std::uint16_t>*>(mRecords.get())[at] = {static_cast<std::uint16_t>(start),
                                                                   static_cast<std::uint16_t>(end)};
    }

    /// Orders the records into the tree (many on `helpers`, or on a set
    /// made for the call when none is given): the finished candidates.
    /// Every candidate must have been set.
    LoopCandidates finish(HelperThreads* helpers = nullptr) &&;

  private:
    std::shared_ptr<void> mRecords;
    index                 mCount;
    bool                  mWide;
  };

  LoopCandidates() = default;

  index size() const { return mCount; }
  bool  empty() const { return mCount == 0; }

  /// Position of the candidate nearest to (start, end) in Euclidean
  /// distance, -1 when there is none. Ties: the one the search meets
  /// first. Allocates nothing and waits for nothing (audio thread).
  index nearest(double start, double end) const;

  /// The candidate at a position of the tree.
  Loop operator[](index position) const
  {
    if (mWide) return loop(static_cast<const Record<std::uint32_t>*>(mRecords.get())[position]);
    return loop(static_cast<const Record<std::uint16_t>*>(mRecords.get())[position]);
  }

  /// Every candidate sorted by start, then end: the order in which an
  /// analysis finds them. Allocates.
  std::vector<Loop> inOrder() const;

  /// Bytes of one record among `frames` frames.
  static index recordBytes(index frames);

  /// Bytes that `count` candidates among `frames` frames hold.
  static double bytes(index count, index frames);

  /// The same records (a copy shares them).
  bool sharesRecordsWith(const LoopCandidates& other) const { return mRecords == other.mRecords; }

private:
  template <typename Frame>
  struct Record
  {
    Frame start;
    Frame end;
  };

  template <typename Frame>
  static Loop loop(const Record<Frame>& r)
  {
    return {static_cast<index>(r.start), static_cast<index>(r.end)};
  }

  template <typename Frame>
  index nearestIn(const Record<Frame>* records, double start, double end) const;

  std::shared_ptr<void> mRecords;
  index                 mCount = 0;
  bool                  mWide = false;
};

} // namespace algorithm
} // namespace kesmo
