#pragma once

#include "algorithms/AnalysisSizes.hpp"
#include "core/KesmoIndex.hpp"
#include "core/KesmoTensor.hpp"
#include "core/KesmoTensorView.hpp"

#include <Eigen/Core>
#include <complex>
#include <cstdint>

namespace kesmo {
namespace algorithm {

class HelperThreads;

/// The analysis every player runs before it plays: sound -> STFT frames ->
/// magnitudes -> mel bands -> distances between frames -> onset novelty.
/// Each stage is a plain function of its input, with a memory estimate
/// beside it: the bytes the stage holds at its peak (its result and its
/// transients, not its input), so that a player's estimate is the sum (or
/// the maximum) of the stages it runs and keeps. The stages that take
/// `helpers` share their frames out among them when given, with the same
/// results bit for bit (each frame, or pair of frames, is computed alone);
/// their estimates take the number of helpers they run on (0: the calling
/// thread). Non-real-time use.

/// The STFT frames of `source` (numFrames x numBins, row-major), with the
/// periodic Hann window, as STFT computes them.
KesmoTensor<std::complex<double>, 2> spectrumFrames(KesmoTensorView<const double, 1> source,
                                                    const AnalysisSizes& sizes, HelperThreads* helpers = nullptr);
double spectrumFramesBytes(index samples, const AnalysisSizes& sizes, index helpers = 0);

/// The modulus of every bin, in the spectrum's shape.
KesmoTensor<double, 2> magnitudeFrames(KesmoTensorView<const std::complex<double>, 2> spectrum);
double                 magnitudeFramesBytes(index frames, index bins);

/// Mel bands of every frame of magnitudes: numBands bands from 20 Hz to
/// 5000 Hz laid on the magnitudes' bins at the source's sample rate (in Hz),
/// with magnitude normalisation and neither power nor log output (frames x
/// numBands, row-major). A band count below 1 gives no band.
KesmoTensor<double, 2> melFrames(KesmoTensorView<const double, 2> magnitudes, index numBands, double sampleRate,
                                 const AnalysisSizes& sizes, HelperThreads* helpers = nullptr);
/// The same bands straight from the spectrum, one frame of magnitudes at a
/// time, for a player that keeps no magnitudes: the same values bit for bit.
KesmoTensor<double, 2> melFramesOfSpectrum(KesmoTensorView<const std::complex<double>, 2> spectrum, index numBands,
                                           double sampleRate, const AnalysisSizes& sizes,
                                           HelperThreads* helpers = nullptr);
/// Both forms; the spectrum form holds one magnitude frame more, which is
/// within the rounding of this estimate.
double melFramesBytes(index frames, index bins, index numBands, index helpers = 0);

/// Distances between the frames of an analysis: N x N, column-major,
/// D(i, j) the distance between frames i and j, and 0 on the diagonal. The
/// matrix is symmetric bit for bit (the one exception: a pair whose
/// distance is not a number may carry another NaN payload in its two
/// entries, which no comparison can tell apart), so column j read
/// contiguously is row j: a caller that scans the distances out of a frame
/// reads its column and never needs a row-major copy.
using FrameDistances = Eigen::MatrixXd;

/// The Jensen-Shannon distances between the rows of mel frames, on
/// `helpers` when given (see DistanceMatrix).
FrameDistances frameDistances(KesmoTensorView<const double, 2> melFrames, HelperThreads* helpers = nullptr);
/// The distances under the distance-table entry `metric`: frameDistances
/// for the Jensen-Shannon distance, the table's own entry otherwise (also
/// symmetric bit for bit). An empty matrix when the metric is not in the
/// table.
FrameDistances frameDistancesUnder(KesmoTensorView<const double, 2> melFrames, index metric,
                                   HelperThreads* helpers = nullptr);
/// Either; an entry other than the Jensen-Shannon distance holds less.
double frameDistancesBytes(index frames, index numBands);

/// The distances under `metric` between the mel bands of the frames of
/// `spectrum`, the stages between the spectrum and the distances in one:
/// melFramesOfSpectrum, then frameDistancesUnder, the mel frames dropped
/// once the distances are computed.
FrameDistances frameDistancesOfSpectrum(KesmoTensorView<const std::complex<double>, 2> spectrum, index numBands,
                                        double sampleRate, const AnalysisSizes& sizes, index metric,
                                        HelperThreads* helpers = nullptr);
double         frameDistancesOfSpectrumBytes(index frames, index bins, index numBands, index helpers = 0);

/// The novelty of each frame against the next: D(i, i + 1) for i = 0 ...
/// N - 2 (none for fewer than 2 frames).
Eigen::ArrayXd onsetNovelty(const FrameDistances& distances);
double         onsetNoveltyBytes(index frames);

} // namespace algorithm
} // namespace kesmo
