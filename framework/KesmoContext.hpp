#pragma once

#include <atomic>

namespace kesmo {
namespace client {

/// Progress and cancellation of a long task, when a caller attaches one.
struct KesmoTask
{
  std::atomic<double> progress{0.0};
  std::atomic<bool>   cancel{false};
  double              passCount{1.0};
  double              passIndex{0.0};

  /// Stored sequentially consistent (a full fence) so a watcher on another
  /// thread sees it.
  void setProgress(double p) { progress.store(p, std::memory_order_seq_cst); }
};

/// The optional task handed to a block's processing. The plug-ins never
/// attach one.
class KesmoContext
{
public:
  KesmoContext() = default;
  explicit KesmoContext(KesmoTask& task) : mTask(&task) {}

  KesmoTask* task() const { return mTask; }

private:
  KesmoTask* mTask{nullptr};
};

} // namespace client
} // namespace kesmo
