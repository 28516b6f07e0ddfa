// The mel-band distance matrix of the player utilities.
#include "algorithms/SuvastaUtils.hpp"

#include "algorithms/DistanceMatrix.hpp"
#include "algorithms/MelBands.hpp"

namespace kesmo {
namespace algorithm {

std::optional<Eigen::MatrixXd> SuvastaUtils::computeDM(KesmoTensorView<const double, 2> magnitudes,
                                                       index numBands, double sampleRate, index windowSize,
                                                       index fftSize, index metric) const
{
  const index frames = magnitudes.rows();
  const index bins = magnitudes.cols();
  if (numBands < 1 || bins < 2) return std::nullopt;
  (void) fftSize; // the bank is laid out on the magnitudes' own bin count

  MelBands bands;
  bands.init(20.0, 5000.0, numBands, bins, sampleRate, windowSize);
  KesmoTensor<double, 2> mel(frames, numBands);
  for (index i = 0; i < frames; ++i) bands.processFrame(magnitudes.row(i), mel.row(i), true, false, false);

  using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  return DistanceMatrix(Eigen::Map<const RowMajor>(mel.data(), frames, numBands), metric);
}

} // namespace algorithm
} // namespace kesmo
