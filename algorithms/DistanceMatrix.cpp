#include "algorithms/DistanceMatrix.hpp"

#include "algorithms/DistanceFuncs.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <system_error>
#include <thread>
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
    if (mJensenShannon)
      return jensenshannon::distance(mA.row(i), mA.logRow(i), mB.row(j), mB.logRow(j), mA.length);
    using Row = Eigen::Map<const Eigen::ArrayXd>;
    return mF(Row(mA.row(i), mA.length), Row(mB.row(j), mB.length));
  }

private:
  const PreparedRows&             mA;
  const PreparedRows&             mB;
  DistanceFuncs::DistanceFuncType mF;
  bool                            mJensenShannon;
};

/// Runs rowTask(i) for every i < count, rows handed out one at a time to the
/// calling thread and, for enough work, to helper threads. Falls back to
/// fewer helpers (down to none) when threads cannot be started.
template <typename Task>
void forEachRow(index count, double work, const Task& rowTask)
{
  constexpr double kWorkPerThread = 1 << 20; // element operations
  const unsigned   cores = std::max(1u, std::thread::hardware_concurrency());
  const index      wanted = std::min<index>(
    {static_cast<index>(cores), count, static_cast<index>(std::min(work / kWorkPerThread, 1e6)) + 1});

  std::atomic<index> next{0};
  auto               worker = [&]() {
    for (index i = next.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next.fetch_add(1, std::memory_order_relaxed))
      rowTask(i);
  };

  std::vector<std::thread> helpers;
  for (index t = 1; t < wanted; ++t)
  {
    try
    {
      helpers.emplace_back(worker);
    }
    catch (const std::system_error&)
    {
      break;
    }
  }
  worker();
  for (std::thread& helper : helpers) helper.join();
}

} // namespace

std::optional<Eigen::MatrixXd> DistanceMatrix(const DistanceRows& x, index metric)
{
  const auto f = DistanceFuncs::find(metric);
  if (!f) return std::nullopt;
  const bool         jensenShannon = metric == static_cast<index>(Distance::kJensenShannon);
  const PreparedRows rows = prepareRows(x, jensenShannon);
  const PairDistance distance(rows, rows, *f, jensenShannon);
  const index        n = rows.count;

  Eigen::MatrixXd result = Eigen::MatrixXd::Zero(n, n);
  double*         d = result.data(); // column-major: D(i, j) at d[i + j n]
  // Row i's task fills the lower half of column i (contiguous, so threads on
  // neighbouring rows do not share cache lines); the upper half is mirrored
  // afterwards.
  forEachRow(n, 0.5 * static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(rows.length + 1),
             [&](index i) {
               double* column = d + i * n;
               for (index j = i; j < n; ++j) column[j] = distance(j, i);
             });
  // The roles of the two rows only swap terms of commutative operations, so
  // f(a, b) and f(b, a) agree bit for bit unless the result is not a number,
  // whose payload may depend on the order: that pair is computed again.
  constexpr index kBlock = 64;
  const index     blocks = (n + kBlock - 1) / kBlock;
  forEachRow(blocks, static_cast<double>(n) * static_cast<double>(n), [&](index block) {
    const index firstColumn = block * kBlock;
    const index lastColumn = std::min(n, firstColumn + kBlock);
    for (index i = 0; i < lastColumn; ++i)
      for (index j = std::max(firstColumn, i + 1); j < lastColumn; ++j)
      {
        const double lower = d[j + i * n];
        d[i + j * n] = std::isnan(lower) ? distance(i, j) : lower;
      }
  });
  return result;
}

std::optional<Eigen::MatrixXd> DistanceMatrix(const DistanceArrayRows& a, const DistanceArrayRows& b, index metric)
{
  const auto f = DistanceFuncs::find(metric);
  if (!f) return std::nullopt;
  const bool         jensenShannon = metric == static_cast<index>(Distance::kJensenShannon);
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
  forEachRow(nA, static_cast<double>(nA) * static_cast<double>(nB) * static_cast<double>(length + 1),
             [&](index i) {
               std::vector<double> row(static_cast<std::size_t>(nB));
               for (index j = 0; j < nB; ++j) row[static_cast<std::size_t>(j)] = distance(i, j);
               for (index j = 0; j < nB; ++j) result(i, j) = row[static_cast<std::size_t>(j)];
             });
  return result;
}

} // namespace algorithm
} // namespace kesmo
