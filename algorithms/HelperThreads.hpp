#pragma once

#include "core/KesmoIndex.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kesmo {
namespace algorithm {

/// Threads for the heavy stages of an analysis, safe to start from the
/// server's non-real-time thread. That thread runs at a real-time priority
/// and a thread inherits its creator's policy, so a plain helper would hold
/// a core against the audio thread for the length of the analysis. Every
/// helper here first drops itself to the normal policy (SCHED_OTHER) at a
/// slightly raised niceness (kHelperNiceness), and the thread that hands out
/// the work only waits, blocked, until the helpers are done.

/// Niceness of a helper. Positive, so that during a long analysis the
/// server's other normal-priority threads (the one that receives commands
/// and answers status queries) and the rest of the desktop keep most of
/// their share when they compete with a helper for a core; small, so that
/// a helper on an otherwise idle core still runs at full speed. A thread
/// already at a higher niceness keeps its own.
constexpr int kHelperNiceness = 5;

/// CPUs this thread may run on (its affinity mask), at least 1. Helper
/// counts follow this rather than the machine's core count, so that a
/// server confined to a few cores does not start a thread per core.
index usableCores();

/// Helpers a parallel section starts: one fewer than the usable CPUs (and at
/// least one), so that one CPU stays free for the audio thread, which with a
/// normal-priority audio driver would otherwise compete with the helpers on
/// equal terms while they fill every core.
index helperCount();

/// Puts the calling thread on the normal policy (SCHED_OTHER; a thread on
/// the batch or idle policy keeps it) at kHelperNiceness, or at its current
/// niceness when that is higher. Best effort: a refusal leaves the thread
/// as it was.
void lowerThisThreadToHelperPriority();

/// A fixed set of helper threads that run parallel loops while the calling
/// thread waits. The caller scopes its lifetime (one analysis, say), so
/// that many parallel sections in a row start no thread each time.
///
/// Results never depend on the number of helpers: every index is handed to
/// exactly one helper, and a loop body must write only what its index owns.
/// When no helper could be started the loops run on the calling thread, as
/// the last resort; a helper that cannot be started is never an error.
///
/// A whole analysis on normal priority, its parallel stages sharing one set:
///
///     Result r = runOnHelper([&] {
///       HelperThreads helpers;
///       auto d = DistanceMatrix(frames, metric, &helpers);
///       helpers.parallelFor(n, [&](index i) { column(i) = ...; });
///       return ...;
///     });
///
/// One loop runs at a time: a second thread calling parallelFor() waits for
/// the first. A loop body that calls parallelFor() on the same set runs its
/// inner loop on its own helper, in index order; it must not wait for a
/// loop of this set on another thread.
class HelperThreads
{
public:
  /// Starts `wanted` helpers (helperCount() when wanted < 1), or as many as
  /// can be started.
  explicit HelperThreads(index wanted = 0);
  /// Stops and joins the helpers; must not be called from a loop body.
  ~HelperThreads();

  HelperThreads(const HelperThreads&) = delete;
  HelperThreads& operator=(const HelperThreads&) = delete;

  /// Helpers running (0 when none could be started).
  index size() const { return static_cast<index>(mThreads.size()); }

  /// Runs task(i) for every i in [0, count), each index handed to the next
  /// free helper (an atomic counter, so uneven tasks balance), and returns
  /// when all are done. At most maxHelpers helpers take part (all when
  /// maxHelpers < 1). When a task throws, no further index is handed out
  /// and the first exception is rethrown here once every helper has left
  /// the loop.
  template <typename Task>
  void parallelFor(index count, const Task& task, index maxHelpers = 0)
  {
    run(count, maxHelpers, &callTask<Task>, &task);
  }

private:
  using Body = void (*)(const void* task, index i);
  struct Shared;

  template <typename Task>
  static void callTask(const void* task, index i)
  {
    (*static_cast<const Task*>(task))(i);
  }

  void run(index count, index maxHelpers, Body body, const void* task);

  std::unique_ptr<Shared>  mShared;
  std::vector<std::thread> mThreads;
};

/// How forEachTask shares a loop out.
struct TaskSharing
{
  /// At most this many helpers take part (every helper of the set when
  /// below 1), and never more than there are tasks. When that leaves one
  /// (a single task, say), the tasks run on the calling thread: one helper
  /// would only make it wait.
  index helpers = 0;
  /// With no set of helpers given: whether the loop starts a set of its own
  /// (of as many helpers as take part, at most helperCount()) rather than
  /// run on the calling thread.
  bool ownHelpers = false;
};

/// Helpers worth waking for a loop of `work` operations, each helper taking
/// at least `workPerHelper` of them: 1 for a loop too small to share.
inline index helpersWorthWaking(double work, double workPerHelper)
{
  return static_cast<index>(std::min(work / workPerHelper, 1e6)) + 1;
}

/// Runs task(i) for every i in [0, count) and returns when all are done: on
/// `helpers` when given, on a set of the loop's own when `sharing` asks for
/// one, otherwise on the calling thread in index order (see TaskSharing).
/// As with parallelFor(), a task must write only what its index owns; the
/// results are then the same wherever the tasks ran.
template <typename Task>
void forEachTask(HelperThreads* helpers, TaskSharing sharing, index count, const Task& task)
{
  if (count <= 0) return;
  const index wanted = sharing.helpers > 0 ? std::min(sharing.helpers, count) : count;
  if (wanted == 1 || (!helpers && !sharing.ownHelpers))
  {
    for (index i = 0; i < count; ++i) task(i);
    return;
  }
  if (helpers)
  {
    helpers->parallelFor(count, task, wanted);
    return;
  }
  HelperThreads own(std::min(wanted, helperCount()));
  own.parallelFor(count, task);
}

/// The same on every helper given, or on the calling thread without them.
template <typename Task>
void forEachTask(HelperThreads* helpers, index count, const Task& task)
{
  forEachTask(helpers, TaskSharing{}, count, task);
}

/// forEachTask over the blocks of `blockSize` consecutive indices that
/// make up [0, count) (the last one may be shorter): task(first, last) for
/// the indices first ... last - 1 of each block.
template <typename Task>
void forEachBlock(HelperThreads* helpers, TaskSharing sharing, index count, index blockSize, const Task& task)
{
  const index size = std::max<index>(blockSize, 1);
  const index blocks = count > 0 ? (count + size - 1) / size : 0;
  forEachTask(helpers, sharing, blocks, [&](index b) { task(b * size, std::min(count, (b + 1) * size)); });
}

template <typename Task>
void forEachBlock(HelperThreads* helpers, index count, index blockSize, const Task& task)
{
  forEachBlock(helpers, TaskSharing{}, count, blockSize, task);
}

namespace detail {
/// Runs body(context) on a new helper thread at normal priority and waits;
/// on the calling thread when no thread can be started. Exceptions are
/// caught and returned.
std::exception_ptr runOnHelperThread(void (*body)(void*), void* context);
} // namespace detail

/// Runs f() on one helper thread at normal priority while the calling
/// thread waits, blocked, and gives back what f returns (or rethrows what
/// it throws). Runs f() on the calling thread when no thread can be
/// started. For whole analyses, whose serial stages should not run at the
/// caller's real-time priority either; a HelperThreads made inside f serves
/// its parallel stages.
template <typename F>
std::invoke_result_t<F&> runOnHelper(F&& f)
{
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>)
  {
    auto body = [](void* c) { (*static_cast<std::remove_reference_t<F>*>(c))(); };
    if (std::exception_ptr failure = detail::runOnHelperThread(body, &f)) std::rethrow_exception(failure);
  }
  else
  {
    struct Context
    {
      std::remove_reference_t<F>* f;
      std::optional<R>            result;
    } context{&f, std::nullopt};
    auto body = [](void* c) {
      Context& ctx = *static_cast<Context*>(c);
      ctx.result.emplace((*ctx.f)());
    };
    if (std::exception_ptr failure = detail::runOnHelperThread(body, &context)) std::rethrow_exception(failure);
    return std::move(*context.result);
  }
}

} // namespace algorithm
} // namespace kesmo
