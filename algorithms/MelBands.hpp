#pragma once

#include "core/KesmoIndex.hpp"
#include "core/KesmoTensorView.hpp"

#include <Eigen/Core>

namespace kesmo {
namespace algorithm {

/// Energies of a magnitude spectrum in triangular bands spaced evenly on the
/// mel scale, mel(f) = 1127.01048 ln(1 + f / 700). Every triangle rises from
/// 0 at its lower edge to 1 at its centre and falls to 0 at its upper edge;
/// there is no area normalisation. Non-real-time use, one thread at a time.
class MelBands
{
public:
  /// Builds the bank: bands + 2 edges evenly spaced in mel from lo to hi
  /// (Hz), bins frequencies evenly spaced from 0 to sampleRate / 2, and the
  /// scales 4 / W and W / (2 N) (N = 2 bins - 2) of the magnitude
  /// normalisation. Expects bands >= 1, bins >= 2, W >= 1 and lo < hi.
  void init(double lo, double hi, index bands, index bins, double sampleRate, index windowSize);

  /// One mel vector of the magnitudes `in` (read along its stride; missing
  /// bins count as 0, extra ones are ignored) into `out` (the first
  /// min(bands, out extent) bands). With magnitude normalisation the bands
  /// are rescaled to sum to scale2 x scale1 x (the sum of the magnitudes);
  /// with usePower the bank weighs squared magnitudes; with logOutput each
  /// band becomes 20 log10 of itself, floored at 20 log10 2^-52.
  void processFrame(KesmoTensorView<const double, 1> in, KesmoTensorView<double, 1> out, bool magNorm,
                    bool usePower, bool logOutput) const;

  double scale1() const { return mScale1; }
  double scale2() const { return mScale2; }
  /// bands x bins: the weight of bin k in band b at (b, k).
  const Eigen::MatrixXd& filters() const { return mFilters; }

  static double hzToMel(double hz);
  static double melToHz(double mel);

private:
  double          mScale1{1.0};
  double          mScale2{1.0};
  Eigen::MatrixXd mFilters;
};

} // namespace algorithm
} // namespace kesmo
