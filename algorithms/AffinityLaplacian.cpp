#include "algorithms/AffinityLaplacian.hpp"

#include "algorithms/HelperThreads.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kesmo {
namespace algorithm {

// How the entries are summed. The reference is the sparse selfadjoint
// product over the lower triangle of a column-major L: for each column j in
// turn it adds L(j, j) x[j] to y[j] after everything earlier columns added
// there, scatters y[i] += L(i, j) x[j] for the stored i > j in ascending
// order, and accumulates those same entries' dot product L(i, j) x[i] from
// 0 in row order, which it finally adds to y[j]. Output r therefore receives
//
//   y[r] = ((0 + sum_{j < r} L(r, j) x[j]) + L(r, r) x[r]) + (0 + sum_{i > r} L(i, r) x[i])
//
// with both sums taken in ascending index order, and nothing else: each
// output can be computed on its own. Row r of the lower triangle is column
// r above the diagonal when the matrix is symmetric, so a symmetric input
// is read down column r only.
//
// The entries are those that L = I - D (W D) gets from Eigen's sparse
// products and difference, with s = 1 / sqrt(degree):
//   L(i, j) = 0 - s[i] ((1 - d(i, j)) s[j])  for a joined pair i != j,
//   L(r, r) = 1 - s[r] ((1 - d(r, r)) s[r])  when the frame joins itself,
//           = 1 - 0                            when it does not.
// A column that is not kept adds +0 for every pair that is not joined: that
// changes no sum, since a sum that starts at +0 is never -0.

namespace {

bool joins(double d) { return d < AffinityLaplacian::kJoinBelow; }

// Whether two entries that mirror each other give the same affinity: both
// apart, or both joined at the same distance.
bool sameAffinity(double a, double b) { return joins(a) == joins(b) && (!joins(a) || a == b); }

std::size_t at(index i) { return static_cast<std::size_t>(i); }

// The share of a loop's work (entries or distances read) that makes one
// more running helper worth waking, and the work below which starting a
// set of helpers for one loop does not pay.
constexpr double kWorkPerHelper = 1 << 16;
constexpr double kWorkForOwnHelpers = 1 << 22;

// How a loop of `work` is shared: among the helpers it is worth waking,
// on a set made for the loop when none are given and `ownHelpers` allows
// it for work this large.
TaskSharing sharingFor(double work, bool ownHelpers)
{
  return TaskSharing{helpersWorthWaking(work, kWorkPerHelper), ownHelpers && work >= kWorkForOwnHelpers};
}

// Tasks that split a product, at most: enough for the helpers to balance
// uneven columns.
constexpr index kProductTasks = 256;

// Columns (or rows) handed out together, and the side of the square tiles
// compared for symmetry: a tile and its mirror stay in the core's cache.
constexpr index kColumnsPerTask = 16;
constexpr index kTile = 64;

index tasksFor(index n, index per) { return (n + per - 1) / per; }

} // namespace

struct AffinityLaplacian::Survey
{
  bool                symmetric = true;
  std::vector<double> degrees;     // the sums of the rows of W
  std::vector<index>  columnPairs; // joined pairs (i, r), i != r, of the lower triangle taken as symmetric
};

AffinityLaplacian::Survey AffinityLaplacian::survey(const double* distances, index stride, index n,
                                                    HelperThreads* helpers)
{
  const auto   d = [=](index i, index j) { return distances[i + j * stride]; };
  const double everything = static_cast<double>(n) * static_cast<double>(n);
  Survey       out;

  // Symmetric in every joined pair: tile (i0, j0), i0 <= j0, against its
  // mirror; the longest tasks first.
  const index               blocks = tasksFor(n, kTile);
  std::vector<std::uint8_t> asymmetric(at(blocks), 0);
  forEachTask(helpers, sharingFor(everything, true), blocks, [&](index t) {
    const index j0 = (blocks - 1 - t) * kTile, j1 = std::min(j0 + kTile, n);
    for (index i0 = 0; i0 <= j0; i0 += kTile)
      for (index j = j0; j < j1; ++j)
        for (index i = i0; i < std::min(i0 + kTile, j); ++i)
          if (!sameAffinity(d(i, j), d(j, i))) asymmetric[at(t)] = 1;
  });
  out.symmetric = std::find(asymmetric.begin(), asymmetric.end(), 1) == asymmetric.end();

  // Degrees: the sum of row r's stored entries in column order, as the
  // product W * ones adds them; in a symmetric matrix row r is column r.
  out.degrees.assign(at(n), 0.0);
  out.columnPairs.assign(at(n), 0);
  if (out.symmetric)
    forEachTask(helpers, sharingFor(everything, true), tasksFor(n, kColumnsPerTask), [&](index t) {
      for (index r = t * kColumnsPerTask; r < std::min(n, (t + 1) * kColumnsPerTask); ++r)
      {
        double sum = 0.0;
        index  pairs = 0;
        for (index i = 0; i < n; ++i)
          if (joins(d(i, r)))
          {
            sum += 1.0 - d(i, r);
            pairs += i != r;
          }
        out.degrees[at(r)] = sum;
        out.columnPairs[at(r)] = pairs;
      }
    });
  else
  {
    // Each task sums its own rows, column after column.
    forEachTask(helpers, sharingFor(everything, true), tasksFor(n, kColumnsPerTask), [&](index t) {
      const index r0 = t * kColumnsPerTask, r1 = std::min(n, r0 + kColumnsPerTask);
      for (index j = 0; j < n; ++j)
        for (index r = r0; r < r1; ++r)
          if (joins(d(r, j))) out.degrees[at(r)] += 1.0 - d(r, j);
    });
    forEachTask(helpers, sharingFor(everything, true), tasksFor(n, kColumnsPerTask), [&](index t) {
      for (index r = t * kColumnsPerTask; r < std::min(n, (t + 1) * kColumnsPerTask); ++r)
      {
        index pairs = 0;
        for (index i = 0; i < n; ++i) pairs += i != r && joins(i > r ? d(i, r) : d(r, i));
        out.columnPairs[at(r)] = pairs;
      }
    });
  }
  return out;
}

namespace {

// The columns in order of their joined pairs (equal counts in column order)
// and how many of the first of them are kept: those whose entries take
// fewer bytes than their distances, while the total stays within the cap.
std::vector<index> sparsestFirst(const std::vector<index>& columnPairs, double keptBytesPerFramePair, index& kept)
{
  const auto         n = static_cast<double>(columnPairs.size());
  std::vector<index> order(columnPairs.size());
  std::iota(order.begin(), order.end(), index{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](index a, index b) { return columnPairs[at(a)] < columnPairs[at(b)]; });
  const double cap = keptBytesPerFramePair * n * n;
  double       bytes = 0;
  kept = 0;
  for (const index r : order)
  {
    const double columnBytes = AffinityLaplacian::kBytesPerKeptPair * static_cast<double>(columnPairs[at(r)]);
    // A column whose entries take more bytes than its distances is read
    // faster from the distances.
    if (columnBytes >= sizeof(double) * n || bytes + columnBytes > cap) break;
    bytes += columnBytes;
    ++kept;
  }
  return order;
}

} // namespace

index AffinityLaplacian::keptPairsFor(const std::vector<index>& columnPairs, double keptBytesPerFramePair)
{
  index                    columns = 0;
  const std::vector<index> order = sparsestFirst(columnPairs, keptBytesPerFramePair, columns);
  index                    pairs = 0;
  for (index k = 0; k < columns; ++k) pairs += columnPairs[at(order[at(k)])];
  return pairs;
}

std::vector<std::uint8_t> AffinityLaplacian::keptColumns(const std::vector<index>& columnPairs,
                                                         double                    keptBytesPerFramePair)
{
  index                     columns = 0;
  const std::vector<index>  order = sparsestFirst(columnPairs, keptBytesPerFramePair, columns);
  std::vector<std::uint8_t> out(columnPairs.size(), 0);
  for (index k = 0; k < columns; ++k) out[at(order[at(k)])] = 1;
  return out;
}

double AffinityLaplacian::bytesFor(index frames, index keptPairs)
{
  const double n = static_cast<double>(std::max<index>(frames, 0));
  // The scaling, the diagonal, the offsets and the kept flags.
  const double tables =
    n * (2 * sizeof(double) + sizeof(std::int64_t) + sizeof(std::uint8_t)) + sizeof(std::int64_t);
  return tables + kBytesPerKeptPair * static_cast<double>(keptPairs);
}

AffinityLaplacian::PairCount AffinityLaplacian::countPairs(Eigen::Ref<const Eigen::ArrayXXd> distances,
                                                           HelperThreads* helpers, double keptBytesPerFramePair)
{
  PairCount count;
  if (distances.rows() != distances.cols()) return count;
  const Survey s = survey(distances.data(), distances.outerStride(), distances.rows(), helpers);
  count.joined = std::accumulate(s.columnPairs.begin(), s.columnPairs.end(), index{0});
  count.kept = keptPairsFor(s.columnPairs, keptBytesPerFramePair);
  return count;
}

AffinityLaplacian::AffinityLaplacian(Eigen::Ref<const Eigen::ArrayXXd> distances, HelperThreads* helpers,
                                     double keptBytesPerFramePair)
  : mHelpers(helpers)
{
  if (distances.rows() != distances.cols()) return;
  const index n = distances.rows();
  mDistances = distances.data();
  mStride = distances.outerStride();
  mSize = n;

  Survey found = survey(mDistances, mStride, n, helpers);
  mSymmetric = found.symmetric;
  mJoinedPairs = std::accumulate(found.columnPairs.begin(), found.columnPairs.end(), index{0});

  mScale.resize(at(n));
  mDiagonal.resize(at(n));
  for (index r = 0; r < n; ++r)
  {
    const double s = 1.0 / std::sqrt(found.degrees[at(r)]);
    mScale[at(r)] = s;
    mDiagonal[at(r)] = joins(distance(r, r)) ? 1.0 - s * ((1.0 - distance(r, r)) * s) : 1.0 - 0.0;
  }
  found.degrees = {};

  mKept = keptColumns(found.columnPairs, keptBytesPerFramePair);
  mFirst.assign(at(n + 1), 0);
  for (index r = 0; r < n; ++r) mFirst[at(r + 1)] = mFirst[at(r)] + (mKept[at(r)] ? found.columnPairs[at(r)] : 0);
  mRows.resize(at(mFirst[at(n)]));
  mEntries.resize(at(mFirst[at(n)]));

  const double* s = mScale.data();
  forEachTask(helpers, sharingFor(static_cast<double>(n) * static_cast<double>(n), true),
              tasksFor(n, kColumnsPerTask), [&](index t) {
                for (index r = t * kColumnsPerTask; r < std::min(n, (t + 1) * kColumnsPerTask); ++r)
                {
                  if (!mKept[at(r)]) continue;
                  auto k = static_cast<std::size_t>(mFirst[at(r)]);
                  for (index i = 0; i < n; ++i)
                  {
                    if (i == r) continue;
                    const double d = pairDistance(i, r);
                    if (!joins(d)) continue;
                    mRows[k] = static_cast<std::int32_t>(i);
                    mEntries[k] = i < r ? 0.0 - s[r] * ((1.0 - d) * s[i]) : 0.0 - s[i] * ((1.0 - d) * s[r]);
                    ++k;
                  }
                }
              });

  // Products in tasks of about equal work: a kept column reads its entries,
  // another one every distance of its column.
  const auto work = [&](index r) { return 1.0 + static_cast<double>(mKept[at(r)] ? found.columnPairs[at(r)] : n); };
  for (index r = 0; r < n; ++r) mProductWork += work(r);
  const double share = mProductWork / static_cast<double>(kProductTasks);
  mChunks.push_back(0);
  double taken = 0;
  for (index r = 0; r < n; ++r)
  {
    taken += work(r);
    if (taken >= share * static_cast<double>(mChunks.size()) || r + 1 == n) mChunks.push_back(r + 1);
  }
}

void AffinityLaplacian::perform_op(const double* x, double* y) const
{
  const index tasks = static_cast<index>(mChunks.size()) - 1;
  forEachTask(mHelpers, sharingFor(mProductWork, false), tasks,
              [&](index t) { productRows(x, y, mChunks[at(t)], mChunks[at(t + 1)]); });
}

void AffinityLaplacian::productRows(const double* x, double* y, index first, index last) const
{
  if (mSymmetric)
    productRowsOf<true>(x, y, first, last);
  else
    productRowsOf<false>(x, y, first, last);
}

template <bool Symmetric>
void AffinityLaplacian::productRowsOf(const double* x, double* y, index first, index last) const
{
  const double* s = mScale.data();
  for (index r = first; r < last; ++r)
  {
    const double sr = s[r];
    double       sum = 0.0, below = 0.0;
    if (mKept[at(r)])
    {
      const std::int32_t* rows = mRows.data();
      const double*       entries = mEntries.data();
      std::int64_t        k = mFirst[at(r)];
      const std::int64_t  end = mFirst[at(r + 1)];
      // Row r of the lower triangle: L(r, j) x[j], j ascending.
      for (; k < end && rows[k] < r; ++k) sum += entries[k] * x[rows[k]];
      sum += mDiagonal[at(r)] * x[r];
      // Column r below the diagonal: L(i, r) x[i], i ascending, from 0.
      for (; k < end; ++k) below += entries[k] * x[rows[k]];
    }
    else
    {
      const double* column = mDistances + r * mStride;
      for (index j = 0; j < r; ++j)
      {
        const double d = Symmetric ? column[j] : distance(r, j);
        const double term = (0.0 - sr * ((1.0 - d) * s[j])) * x[j];
        sum += joins(d) ? term : 0.0;
      }
      sum += mDiagonal[at(r)] * x[r];
      for (index i = r + 1; i < mSize; ++i)
      {
        const double term = (0.0 - s[i] * ((1.0 - column[i]) * sr)) * x[i];
        below += joins(column[i]) ? term : 0.0;
      }
    }
    y[r] = sum + below;
  }
}

} // namespace algorithm
} // namespace kesmo
