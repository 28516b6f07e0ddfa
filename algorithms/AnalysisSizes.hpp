#pragma once

#include "core/KesmoIndex.hpp"

namespace kesmo {
namespace algorithm {

/// The window, hop and FFT size of an analysis, in samples, always in this
/// order. A model keeps the sizes it was analysed with, and the resynthesis
/// of that model uses them.
struct AnalysisSizes
{
  index window{0};
  index hop{0};
  index fft{0};

  friend bool operator==(const AnalysisSizes& a, const AnalysisSizes& b)
  {
    return a.window == b.window && a.hop == b.hop && a.fft == b.fft;
  }
  friend bool operator!=(const AnalysisSizes& a, const AnalysisSizes& b) { return !(a == b); }
};

} // namespace algorithm
} // namespace kesmo
