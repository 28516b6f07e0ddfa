#pragma once

#include "core/KesmoIndex.hpp"
#include "core/KesmoTensor.hpp"
#include "core/KesmoTensorSlice.hpp"
#include "core/KesmoTensorView.hpp"

#include <algorithm>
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
    if (mIndex.find(id) != mIndex.end()) return false;
    const index row = size();
    mData.resize(row + 1, dims());
    mData.row(row) = point;
    try
    {
      mIds.resize(row + 1);
      mIds(row) = id;
      mIndex.emplace(id, row);
    }
    catch (...)
    {
      // Out of memory: leave the set as it was.
      mIds.resize(row);
      mData.resize(row, dims());
      throw;
    }
    return true;
  }

  /// Makes room in the identifier index for `count` points in all, so that
  /// adding that many never rehashes it (a large set is built many times
  /// faster). Changes no content.
  void reserve(index count) { mIndex.reserve(static_cast<std::size_t>(std::max<index>(count, 0))); }

  index size() const { return mData.rows(); }
  index dims() const { return mData.cols(); }

  const KesmoTensor<double, 2>& getData() const { return mData; }
  const KesmoTensor<std::string, 1>& getIds() const { return mIds; }
  const KesmoTensorSlice<1>& pointShape() const { return mPointShape; }

  /// Row of an identifier, -1 when it is absent.
  index getIndex(const std::string& id) const
  {
    const auto found = mIndex.find(id);
    return found == mIndex.end() ? -1 : found->second;
  }

  KesmoTensorView<const double, 1> get(index row) const { return mData.row(row); }

private:
  std::unordered_map<std::string, index> mIndex;
  KesmoTensor<std::string, 1> mIds;
  KesmoTensor<double, 2> mData;
  KesmoTensorSlice<1> mPointShape;
};

} // namespace kesmo
