#pragma once

// What the graph players' dense twins in the tests share: the walk's state
// and the start of every hop in their plainest form, over dense matrices.
// Each twin adds its own moves and checks the model's walk hop by hop.

#include "core/KesmoIndex.hpp"
#include "support/ModelFactory.hpp"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

namespace kesmo {
namespace test {

/// Frames whose distance grows with their index difference: |i - j| / n.
inline FrameMatrix ramp(index n)
{
  FrameMatrix d(n, n);
  for (index i = 0; i < n; ++i)
    for (index j = 0; j < n; ++j) d(i, j) = std::abs(static_cast<double>(i - j)) / static_cast<double>(n);
  return d;
}

/// The walk over a dense 0/1 graph, adjacency(i, j) x (threshold >
/// distance(i, j)), rebuilt whenever the threshold changes (one that is not
/// a number differs from every threshold, itself included), with every
/// forget count decreased at every hop and edges found by column sums.
struct DenseGraphWalk
{
  index                                  n;
  FrameMatrix                            distances;
  Eigen::MatrixXd                        adjacency;
  Eigen::MatrixXd                        graph;
  Eigen::MatrixXd                        forgetCounts;
  double                                 threshold;
  index                                  currentFrame = 0;
  index                                  lastStart = -1;
  std::mt19937                           engine;
  std::uniform_real_distribution<double> uniform{0.0, 1.0};

  DenseGraphWalk(const FrameMatrix& d, const Eigen::MatrixXd& a, double t, std::uint32_t seed)
    : n(d.rows()), distances(d), adjacency(a), forgetCounts(Eigen::MatrixXd::Zero(d.rows(), d.rows())),
      threshold(t), engine(seed)
  {
    rebuild();
  }

  void rebuild()
  {
    graph.resize(n, n);
    for (index i = 0; i < n; ++i)
      for (index j = 0; j < n; ++j) graph(i, j) = adjacency(i, j) * (threshold > distances(i, j) ? 1.0 : 0.0);
  }

  index edgeCount(index column) const { return static_cast<index>(graph.col(column).sum()); }

  /// The start of a hop: the graph follows the threshold `t`, every count
  /// drops by one, and when the start point's frame ((N - 1) x start
  /// rounded half to even; frame 0 for a start that is not a number)
  /// changed, the walk lands on the first frame from it on with an edge
  /// (on it when none has one). Returns whether it jumped.
  bool startHop(double t, double start)
  {
    if (t != threshold)
    {
      threshold = t;
      rebuild();
    }
    forgetCounts = forgetCounts.array().unaryExpr([](double x) { return std::max(x - 1.0, 0.0); });
    double rounded = std::nearbyint(static_cast<double>(n - 1) * start);
    if (std::isnan(rounded)) rounded = 0;
    const index target = static_cast<index>(rounded);
    if (target == lastStart) return false;
    lastStart = target;
    index landed = target;
    for (index k = 0; k < n; ++k)
      if (edgeCount((target + k) % n) != 0)
      {
        landed = (target + k) % n;
        break;
      }
    currentFrame = landed;
    return true;
  }
};

} // namespace test
} // namespace kesmo
