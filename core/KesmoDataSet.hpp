#pragma once

#include "core/KesmoIndex.hpp"
#include "core/KesmoTensor.hpp"
#include "core/KesmoTensorSlice.hpp"
#include "core/KesmoTensorView.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace kesmo {

/// Points of one fixed dimension, each under a unique text identifier, in
/// the order they were added: row r of the data is the point of ids(r).
class KesmoDataSet
{
public:
  explicit KesmoDataSet(index dimension = 0)
    : mData(0, dimension), mPointShape(KesmoTensorSlice<1>::canonical(std::max<index>(dimension, 0)))
  {
    mIndex.max_load_factor(1.0f);
  }

  /// Appends the point under a new identifier; a known identifier is refused
  /// (false) and nothing changes. The first min(dimension, point extent)
  /// values are stored, the rest of a short point's row stays 0.
  bool add(const std::string& id, KesmoTensorView<const double, 1> point)
  {
    const index row = size();
    const auto [entry, added] = mIndex.try_emplace(id, row);
    if (!added) return false;
    try
    {
      mData.resize(row + 1, dims());
      mData.row(row) = point;
      mIds.resize(row + 1);
      mIds(row) = id;
    }
    catch (...)
    {
      // Out of memory: leave the set as it was.
      mIds.resize(row);
      mData.resize(row, dims());
      mIndex.erase(entry);
      throw;
    }
    return true;
  }

  /// Makes room for `count` points in all: the identifier index, the points
  /// and the identifier list, so that adding that many never rehashes or
  /// moves them (a large set is built many times faster, and without the
  /// slack of repeated doubling). Changes no content. Throws std::bad_alloc
  /// when the room cannot be had, also for counts beyond any storage.
  void reserve(index count)
  {
    count = std::max<index>(count, 0);
    if (dims() > 0 && count > std::numeric_limits<index>::max() / dims()) throw std::bad_alloc();
    try
    {
      mIndex.reserve(static_cast<std::size_t>(count));
      mData.reserve(count * dims());
      mIds.reserve(count);
    }
    catch (const std::length_error&)
    {
      throw std::bad_alloc();
    }
  }

  index size() const { return mData.rows(); }
  index dims() const { return mData.cols(); }

  const KesmoTensor<double, 2>&      getData() const { return mData; }
  const KesmoTensor<std::string, 1>& getIds() const { return mIds; }
  const KesmoTensorSlice<1>&         pointShape() const { return mPointShape; }

  /// Row of an identifier, -1 when it is absent.
  index getIndex(const std::string& id) const
  {
    const auto found = mIndex.find(id);
    return found == mIndex.end() ? -1 : found->second;
  }

  KesmoTensorView<const double, 1> get(index row) const { return mData.row(row); }

private:
  // Identifiers are mostly row numbers in decimal ("0", "1", ...). Hashing
  // such an identifier by its value puts consecutive ones in consecutive
  // buckets, so that building a large set walks the bucket array in order
  // instead of missing the cache at every add; any other text (including
  // numbers of more than 19 digits) hashes as usual.
  struct IdHash
  {
    std::size_t operator()(const std::string& id) const noexcept
    {
      if (id.empty() || id.size() > 19) return std::hash<std::string>{}(id);
      std::size_t value = 0;
      for (const char c : id)
      {
        if (c < '0' || c > '9') return std::hash<std::string>{}(id);
        value = value * 10 + static_cast<std::size_t>(c - '0');
      }
      return value;
    }
  };

  std::unordered_map<std::string, index, IdHash> mIndex;
  KesmoTensor<std::string, 1>                    mIds;
  KesmoTensor<double, 2>                         mData;
  KesmoTensorSlice<1>                            mPointShape;
};

} // namespace kesmo
