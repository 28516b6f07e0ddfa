// The mel-band distance matrix of the player utilities.
#include "algorithms/SuvastaUtils.hpp"

#include "algorithms/DistanceMatrix.hpp"
#include "algorithms/FrameAnalysis.hpp"

namespace kesmo {
namespace algorithm {

std::optional<Eigen::MatrixXd> SuvastaUtils::computeDM(KesmoTensorView<const double, 2> magnitudes, index numBands,
                                                       double sampleRate, index windowSize, index fftSize,
                                                       index metric) const
{
  if (numBands < 1 || magnitudes.cols() < 2) return std::nullopt;
  // The front end's mel stage, whose bank is laid out on the magnitudes' own
  // bin count (the FFT size is not read); the distances as the table's entry
  // gives them, diagonal included.
  const KesmoTensor<double, 2> mel =
    melFrames(magnitudes, numBands, sampleRate, AnalysisSizes{windowSize, 0, fftSize});
  using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  return DistanceMatrix(Eigen::Map<const RowMajor>(mel.data(), mel.rows(), mel.cols()), metric);
}

} // namespace algorithm
} // namespace kesmo
