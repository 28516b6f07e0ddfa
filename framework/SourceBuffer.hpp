#pragma once

#include "framework/BufferAdaptor.hpp"
#include "framework/MemoryBudget.hpp"
#include "framework/Result.hpp"
#include "core/KesmoTensor.hpp"

#include <memory>

namespace kesmo {
namespace client {

/// Copies channel 0 of an analysis source into doubles and reads its sample
/// rate. The caller passes its own handle, so the adaptor stays alive while
/// a running unit replaces the parameter's handle. The copy's share of the
/// memory budget goes to `reserved`, for the caller to hold as long as it
/// keeps the samples; a copy that does not fit in what the budget has left
/// is refused before anything is allocated.
inline Result readSourceChannel(const std::shared_ptr<const BufferAdaptor>& source, KesmoTensor<double, 1>& samples,
                                double& sampleRate, MemoryReservation& reserved)
{
  BufferAdaptor::ReadAccess access(source.get());
  if (!source || !access || !access->exists()) return Error("Source Buffer Supplied But Invalid");
  sampleRate = access->sampleRate();
  const index frames = access->numFrames();
  if (frames <= 0) return Error("Empty source buffer");
  reserved = MemoryReservation::take(static_cast<double>(frames) * sizeof(double));
  if (!reserved) return Error(kSourceTooLong);
  samples.resize(frames);
  samples.view() = access->samps(0, frames, 0);
  // A buffer that went while it was read (a synth's local buffer goes with
  // its synth) left no source behind.
  if (!access->valid()) return Error("Source Buffer Supplied But Invalid");
  return OK();
}

} // namespace client
} // namespace kesmo
