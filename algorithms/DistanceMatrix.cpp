#include "algorithms/DistanceMatrix.hpp"

#include "algorithms/DistanceFuncs.hpp"
#include "algorithms/HelperThreads.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kesmo {
namespace algorithm {

namespace {

/// Rows copied to contiguous row-major storage, with the per-row part of the
/// Jensen-Shannon distance done once per row instead of once per pair.
struct PreparedRows
{
  index               count = 0;
  index               length = 0;
  std::vector<double> values; // the rows, or their normalised form for entry 7
  std::vector<double> logs;   // entry 7 only: ln of each normalised value

  const double* row(index i) const { return values.data() + i * length; }
  const double* logRow(index i) const { return logs.data() + i * length; }
};

template <typename Rows>
PreparedRows prepareRows(const Rows& x, bool jensenShannon)
{
  PreparedRows rows;
  rows.count = x.rows();
  rows.length = x.cols();
  const std::size_t total = static_cast<std::size_t>(rows.count * rows.length);
  rows.values.resize(total);
  for (index i = 0; i < rows.count; ++i)
    for (index k = 0; k < rows.length; ++k) rows.values[static_cast<std::size_t>(i * rows.length + k)] = x(i, k);
  if (jensenShannon)
  {
    std::vector<double> raw(static_cast<std::size_t>(rows.length));
    rows.logs.resize(total);
    for (index i = 0; i < rows.count; ++i)
    {
      double* p = rows.values.data() + i * rows.length;
      std::copy(p, p + rows.length, raw.begin());
      jensenshannon::prepare(raw.data(), rows.length, p, rows.logs.data() + i * rows.length);
    }
  }
  return rows;
}

/// f(row i of a, row j of b), as the table's entry computes it.
class PairDistance
{
public:
  PairDistance(const PreparedRows& a, const PreparedRows& b, DistanceFuncs::DistanceFuncType f, bool jensenShannon)
    : mA(a), mB(b), mF(f), mJensenShannon(jensenShannon)
  {}

  double operator()(index i, index j) const
  {
    if (mJensenShannon) return jensenshannon::distance(mA.row(i), mA.logRow(i), mB.row(j), mB.logRow(j), mA.length);
    using Row = Eigen::Map<const Eigen::ArrayXd>;
    return mF(Row(mA.row(i), mA.length), Row(mB.row(j), mB.length));
  }

private:
  const PreparedRows&             mA;
  const PreparedRows&             mB;
  DistanceFuncs::DistanceFuncType mF;
  bool                            mJensenShannon;
};

// Element operations below which a loop runs on the calling thread alone,
// and the share of a loop that makes one more helper worth waking.
constexpr double kWorkPerHelper = 1 << 20;

// How a loop of `work` element operations is shared: among the helpers it
// is worth waking, on a set made for the loop when none are given.
TaskSharing sharingFor(double work) { return TaskSharing{helpersWorthWaking(work, kWorkPerHelper), true}; }

// Side of the square tiles of the symmetric matrix that make one task: the
// rows of two tiles (with their logarithms) and the two output tiles stay in
// the core's second-level cache.
constexpr index kTile = 64;

} // namespace

std::optional<Eigen::MatrixXd> DistanceMatrix(const DistanceRows& x, index metric, HelperThreads* helpers)
{
  const auto f = DistanceFuncs::find(metric);
  if (!f) return std::nullopt;
  const bool         jensenShannon = metric == static_cast<index>(Distance::kJensenShannon);
  const PreparedRows rows = prepareRows(x, jensenShannon);
  const PairDistance distance(rows, rows, *f, jensenShannon);
  const index        n = rows.count;

  Eigen::MatrixXd result(n, n);
  double*         d = result.data(); // column-major: D(i, j) at d[i + j n]

  // One task per tile (bi, bj), bi <= bj, of the upper triangle of tiles.
  // For every pair i <= j in it the task computes D(j, i) = f(row j, row i)
  // and writes it to both halves: the roles of the two rows only swap terms
  // of commutative operations, so f(row i, row j) has the same bits unless
  // the result is not a number, whose payload may depend on the order: that
  // pair is computed again in the other order.
  const index                          tiles = (n + kTile - 1) / kTile;
  std::vector<std::pair<index, index>> tasks;
  tasks.reserve(static_cast<std::size_t>(tiles * (tiles + 1) / 2));
  for (index bi = 0; bi < tiles; ++bi)
    for (index bj = bi; bj < tiles; ++bj) tasks.emplace_back(bi, bj);

  const auto tile = [&](index t) {
    const auto [bi, bj] = tasks[static_cast<std::size_t>(t)];
    const index iEnd = std::min(n, (bi + 1) * kTile);
    const index jEnd = std::min(n, (bj + 1) * kTile);
    for (index i = bi * kTile; i < iEnd; ++i)
      for (index j = std::max(bj * kTile, i); j < jEnd; ++j)
      {
        const double lower = distance(j, i);
        d[j + i * n] = lower;
        d[i + j * n] = std::isnan(lower) ? distance(i, j) : lower;
      }
  };
  const double work = 0.5 * static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(rows.length + 1);
  forEachTask(helpers, sharingFor(work), static_cast<index>(tasks.size()), tile);
  return result;
}

std::optional<Eigen::MatrixXd> DistanceMatrix(const DistanceArrayRows& a, const DistanceArrayRows& b, index metric,
                                              HelperThreads* helpers)
{
  const auto f = DistanceFuncs::find(metric);
  if (!f) return std::nullopt;
  const bool jensenShannon = metric == static_cast<index>(Distance::kJensenShannon);
  // Rows of different lengths are compared over their common length, as f
  // itself compares them.
  const index        length = std::min(a.cols(), b.cols());
  const PreparedRows rowsA = prepareRows(a.leftCols(length), jensenShannon);
  const PreparedRows rowsB = prepareRows(b.leftCols(length), jensenShannon);
  const PairDistance distance(rowsA, rowsB, *f, jensenShannon);
  const index        nA = rowsA.count;
  const index        nB = rowsB.count;

  Eigen::MatrixXd result = Eigen::MatrixXd::Zero(nA, nB);
  // Row i of A fills row i of the result, computed into a buffer first so
  // that threads on neighbouring rows rarely write the same cache lines.
  const double work = static_cast<double>(nA) * static_cast<double>(nB) * static_cast<double>(length + 1);
  forEachTask(helpers, sharingFor(work), nA, [&](index i) {
    std::vector<double> row(static_cast<std::size_t>(nB));
    for (index j = 0; j < nB; ++j) row[static_cast<std::size_t>(j)] = distance(i, j);
    for (index j = 0; j < nB; ++j) result(i, j) = row[static_cast<std::size_t>(j)];
  });
  return result;
}

} // namespace algorithm
} // namespace kesmo
