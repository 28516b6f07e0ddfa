#pragma once

#include "algorithms/AnalysisSizes.hpp"
#include "algorithms/FrameAnalysis.hpp"
#include "core/KesmoIndex.hpp"
#include "core/KesmoTensor.hpp"
#include "core/KesmoTensorView.hpp"

#include <complex>

// The stages of the frame-analysis front end (FrameAnalysis.hpp) as the
// graph players run them: on a set of helper threads where the front end
// runs on one, and under any distance of the table. Non-real-time use.

namespace kesmo {
namespace algorithm {

class HelperThreads;

/// melFramesOfSpectrum, its frames taken in blocks on `helpers` when given:
/// the same values bit for bit, since each frame's bands depend on that
/// frame alone.
KesmoTensor<double, 2> melFramesOnHelpers(KesmoTensorView<const std::complex<double>, 2> spectrum, index numBands,
                                          index sampleRate, const AnalysisSizes& sizes, HelperThreads* helpers);
/// Its peak: the mel frames, and a block of them with its bank on each
/// helper that works at once (helperCount() of them).
double melFramesOnHelpersBytes(index frames, index bins, index numBands);

/// The distances between mel frames under the distance-table entry
/// `metric`, 0 on the diagonal: the front end's frameDistances for the
/// Jensen-Shannon distance, DistanceMatrix for the others (also symmetric
/// bit for bit). An empty matrix when the metric is not in the table.
FrameDistances frameDistancesUnder(KesmoTensorView<const double, 2> melFrames, index metric,
                                   HelperThreads* helpers);

} // namespace algorithm
} // namespace kesmo
