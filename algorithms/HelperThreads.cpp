#include "algorithms/HelperThreads.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kesmo {
namespace algorithm {

index usableCores()
{
  // The mask is sized for the kernel's CPU count, which may exceed
  // CPU_SETSIZE: grow it until the kernel accepts it.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2)
  {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) return 1;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int status = sched_getaffinity(0, size, set);
    const int count = status == 0 ? CPU_COUNT_S(size, set) : 0;
    const int error = errno;
    CPU_FREE(set);
    if (status == 0) return std::max<index>(count, 1);
    if (error != EINVAL) return 1;
  }
  return 1;
}

index helperCount() { return std::max<index>(usableCores() - 1, 1); }

void lowerThisThreadToHelperPriority()
{
  // The batch and idle policies are normal ones below SCHED_OTHER already.
  int         policy = SCHED_OTHER;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0 ||
      (policy != SCHED_BATCH && policy != SCHED_IDLE))
  {
    sched_param normal{};
    normal.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  }
  // Niceness is per thread on Linux and addressed by thread id.
  const id_t thread = static_cast<id_t>(gettid());
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, thread);
  if (errno != 0 || current < kHelperNiceness) setpriority(PRIO_PROCESS, thread, kHelperNiceness);
}

struct HelperThreads::Shared
{
  std::mutex              callers; // one loop at a time
  std::mutex              mutex;   // guards everything below but `next`
  std::condition_variable wake;    // helpers: a new loop, or stop
  std::condition_variable done;    // the caller: busy reached 0
  std::uint64_t           generation = 0;
  bool                    stop = false;
  Body                    body = nullptr;
  const void*             task = nullptr;
  index                   count = 0;
  index                   participants = 0; // helpers 0 ... participants - 1 take part
  index                   busy = 0;         // of those, the ones not yet out of the loop
  std::exception_ptr      failure;
  std::atomic<index>      next{0};
};

namespace {

// The set whose helper this thread is, so that a nested loop on the same
// set runs in place instead of waiting for itself.
thread_local const void* tCurrentSet = nullptr;

} // namespace

HelperThreads::HelperThreads(index wanted) : mShared(std::make_unique<Shared>())
{
  if (wanted < 1) wanted = helperCount();
  Shared* shared = mShared.get();
  try
  {
    mThreads.reserve(static_cast<std::size_t>(wanted));
    for (index id = 0; id < wanted; ++id)
      mThreads.emplace_back([shared, id] {
        lowerThisThreadToHelperPriority();
        tCurrentSet = shared;
        std::unique_lock<std::mutex> lock(shared->mutex);
        std::uint64_t                seen = 0;
        for (;;)
        {
          shared->wake.wait(lock, [&] { return shared->stop || shared->generation != seen; });
          if (shared->stop) return;
          seen = shared->generation;
          if (id >= shared->participants) continue;
          const Body        body = shared->body;
          const void* const task = shared->task;
          const index       count = shared->count;
          lock.unlock();
          for (index i = shared->next.fetch_add(1, std::memory_order_relaxed); i < count;
               i = shared->next.fetch_add(1, std::memory_order_relaxed))
          {
            try
            {
              body(task, i);
            }
            catch (...)
            {
              std::lock_guard<std::mutex> failed(shared->mutex);
              if (!shared->failure) shared->failure = std::current_exception();
              shared->next.store(count, std::memory_order_relaxed);
            }
          }
          lock.lock();
          if (--shared->busy == 0) shared->done.notify_one();
        }
      });
  }
  catch (...)
  {
    // Fewer helpers than wanted (none at worst): the loops still run.
  }
}

HelperThreads::~HelperThreads()
{
  {
    std::lock_guard<std::mutex> lock(mShared->mutex);
    mShared->stop = true;
  }
  mShared->wake.notify_all();
  for (std::thread& thread : mThreads) thread.join();
}

void HelperThreads::run(index count, index maxHelpers, Body body, const void* task)
{
  if (count <= 0) return;
  Shared* shared = mShared.get();
  if (mThreads.empty() || tCurrentSet == shared)
  {
    for (index i = 0; i < count; ++i) body(task, i);
    return;
  }
  std::lock_guard<std::mutex>  caller(shared->callers);
  std::unique_lock<std::mutex> lock(shared->mutex);
  const index                  helpers = maxHelpers > 0 ? std::min(maxHelpers, size()) : size();
  shared->body = body;
  shared->task = task;
  shared->count = count;
  shared->participants = std::min(helpers, count);
  shared->busy = shared->participants;
  shared->failure = nullptr;
  shared->next.store(0, std::memory_order_relaxed);
  ++shared->generation;
  shared->wake.notify_all();
  shared->done.wait(lock, [&] { return shared->busy == 0; });
  std::exception_ptr failure = std::move(shared->failure);
  shared->failure = nullptr;
  lock.unlock();
  if (failure) std::rethrow_exception(failure);
}

namespace detail {

std::exception_ptr runOnHelperThread(void (*body)(void*), void* context)
{
  std::exception_ptr failure;
  const auto         guarded = [&] {
    try
    {
      body(context);
    }
    catch (...)
    {
      failure = std::current_exception();
    }
  };
  std::thread helper;
  try
  {
    helper = std::thread([&] {
      lowerThisThreadToHelperPriority();
      guarded();
    });
  }
  catch (...)
  {
    guarded(); // no thread to be had: the caller runs it
    return failure;
  }
  helper.join();
  return failure;
}

} // namespace detail

} // namespace algorithm
} // namespace kesmo
