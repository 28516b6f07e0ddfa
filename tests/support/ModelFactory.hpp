#pragma once

// Builds the players' models for the tests from hand-made parts, through
// each model's public assembly (the same step its own analysis ends with),
// and reads models back in the tests' terms. One section per player: the
// graph players' here, the looping player's in PellorinFactory.hpp.

#include "core/KesmoIndex.hpp"
#include "core/KesmoTensor.hpp"
#include "players/suvasta/Suvasta.hpp"
#include "players/talmera/Talmera.hpp"
#include "support/PellorinFactory.hpp"

#include <Eigen/Core>
#include <cstdint>
#include <vector>

namespace kesmo {
namespace test {

/// A dense N x N matrix as the tests write it: (i, j) is the value from
/// frame i to frame j (which need not equal (j, i)).
using FrameMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

/// Distances (i, j) = m(i, j) laid out as the models keep them (D(i, j) at
/// data()[i * N + j]), so that an asymmetric matrix keeps its meaning.
algorithm::FrameDistances frameDistances(const FrameMatrix& m);

// ---------------------------------------------------------------- Talmera

class TalmeraFactory
{
public:
  using Adjacency = algorithm::Talmera::AdjacencyMatrix;

  /// A model of N = distances.rows() frames of `bins` bins: frame i's
  /// spectrum holds (i + 1, b) in bin b; FFT size 2 (bins - 1), window the
  /// FFT size, hop a quarter of it (at least 1); the given distances,
  /// adjacency, labels (frames beyond the list labelled 0) and threshold; the
  /// random engine seeded with `seed`; a forget memory of `forgetCapacity`.
  static algorithm::Talmera handMade(const FrameMatrix& distances, const Adjacency& adjacency,
                                     const std::vector<index>& labels, double threshold, std::uint32_t seed = 1,
                                     index bins = 3,
                                     index forgetCapacity = algorithm::TransitionMemory::kDefaultCapacity);

  /// The model's distances, (i, j) from frame i to frame j.
  static FrameMatrix distances(const algorithm::Talmera& model);

  /// The magnitudes RTPGHI receives, N x B.
  static KesmoTensor<double, 2> magnitudes(const algorithm::Talmera& model);
};

// ---------------------------------------------------------------- Suvasta

class SuvastaFactory
{
public:
  /// A model of N = distances.rows() frames of `bins` bins: frame i's
  /// spectrum holds (i, b) in bin b; FFT size 2 (bins - 1), window the FFT
  /// size, hop a quarter of it (at least 1); the given distances and
  /// threshold; the random engine seeded with `seed`; a forget memory of
  /// `forgetCapacity`.
  static algorithm::Suvasta handMade(const FrameMatrix& distances, double threshold, std::uint32_t seed = 1,
                                     index bins = 3,
                                     index forgetCapacity = algorithm::TransitionMemory::kDefaultCapacity);

  /// The model's distances, (i, j) from frame i to frame j.
  static FrameMatrix distances(const algorithm::Suvasta& model);
};

} // namespace test
} // namespace kesmo
