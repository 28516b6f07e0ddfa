/*
 * Turns a magnitude spectrum into mel-band values through a matrix of triangular weights. init()
 * spaces the band edges evenly in mel, converts them back to Hz and fills the matrix;
 * processFrame() multiplies each frame by it, so before init() the matrix is empty and no output
 * is written. Input scaling comes before the product, the rescaling to the energy after it, and
 * the log last.
 */
#include "algorithms/MelBands.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kesmo {
namespace algorithm {

namespace {

constexpr double kMelFactor = 1127.01048;
// 2^-52, the floor of the energy normalisation and of the log output.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
// 20 log10 2^-52: the log output of a band below the floor.
constexpr double kLogFloor = -313.07119549054045;

} // namespace

double MelBands::hzToMel(double hz) { return kMelFactor * std::log(1.0 + hz / 700.0); }

double MelBands::melToHz(double mel) { return 700.0 * (std::exp(mel / kMelFactor) - 1.0); }

void MelBands::init(double lo, double hi, index bands, index bins, double sampleRate, index windowSize)
{
  const double w = static_cast<double>(windowSize);
  // With W = 1024 and bins = 513, scale1 is 1 / 256 and scale2 is 1 / (2 * 1024 / 1024) = 0.5.
  mScale1 = 1.0 / (0.25 * w);
  mScale2 = 1.0 / ((2.0 * (2.0 * static_cast<double>(bins) - 2.0)) / w);

  bands = std::max<index>(bands, 0);
  bins = std::max<index>(bins, 0);
  Eigen::ArrayXd edges = Eigen::ArrayXd::LinSpaced(bands + 2, hzToMel(lo), hzToMel(hi));
  for (index i = 0; i < edges.size(); ++i) edges(i) = melToHz(edges(i));
  const double   nyquist = sampleRate / 2.0;
  Eigen::ArrayXd frequencies(bins);
  for (index k = 0; k < bins; ++k)
    frequencies(k) = static_cast<double>(k) * nyquist / static_cast<double>(bins - 1);

  mFilters = Eigen::MatrixXd::Zero(bands, bins);
  for (index b = 0; b < bands; ++b)
  {
    const double lower = edges(b);
    const double centre = edges(b + 1);
    const double upper = edges(b + 2);
    for (index k = 0; k < bins; ++k)
    {
      const double f = frequencies(k);
      // The lower slope wins; outside the triangle it is negative and is clamped to 0. With edges
      // 100, 200 and 400 Hz, f = 300 gives min(2, 0.5) = 0.5.
      mFilters(b, k) = std::max(0.0, std::min((f - lower) / (centre - lower), (upper - f) / (upper - centre)));
    }
  }
}

void MelBands::processFrame(KesmoTensorView<const double, 1> in, KesmoTensorView<double, 1> out, bool magNorm,
                            bool usePower, bool logOutput) const
{
  const index     bins = mFilters.cols();
  Eigen::VectorXd v = Eigen::VectorXd::Zero(bins);
  for (index k = 0, given = std::min(bins, in.extent(0)); k < given; ++k) v(k) = in(k);
  if (magNorm) v *= mScale1;

  // Both branches are converted to VectorXd because the two product expressions have different
  // types.
  Eigen::VectorXd y = usePower ? Eigen::VectorXd(mFilters * v.cwiseAbs2()) : Eigen::VectorXd(mFilters * v);
  if (magNorm)
  {
    // The energy follows the magnitudes' sum, never their squares.
    const double energy = mScale2 * v.sum();
    // The floor keeps a silent frame from dividing 0 by 0, so its bands stay 0.
    const double total = std::max(y.sum(), kEpsilon);
    y = (y * energy) / total;
  }
  if (logOutput)
  {
    for (index b = 0; b < y.size(); ++b) y(b) = y(b) < kEpsilon ? kLogFloor : 20.0 * std::log10(y(b));
  }
  for (index b = 0, n = std::min(y.size(), out.extent(0)); b < n; ++b) out(b) = y(b);
}

} // namespace algorithm
} // namespace kesmo
