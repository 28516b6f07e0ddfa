#include "host/NonRealTimeRelease.hpp"

#include "host/AudioThread.hpp"
#include "algorithms/HelperThreads.hpp"
#include "framework/DeferredRelease.hpp"

#include <SC_World.h>

#include <atomic>
#include <pthread.h>
#include <sched.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kesmo {
namespace client {
namespace impl {

namespace {

std::atomic<InterfaceTable*> sTable{nullptr};
std::atomic<bool>            sFreed{false};

// The server keeps the command name without copying it.
constexpr const char* kCommandName = "kesmo release";

/// One object of DeferredRelease on its way, in the server's real-time pool.
struct Parcel
{
  void*                    object;
  DeferredRelease::Destroy destroy;
};

bool destroyParcel(World*, void* data)
{
  auto* parcel = static_cast<Parcel*>(data);
  NonRealTimeRelease::atNormalPriority([parcel] {
    parcel->destroy(parcel->object);
    NonRealTimeRelease::giveFreedMemoryBack(); // in place: already at a normal priority
  });
  return false;
}

/// Whether the calling thread runs under a real-time policy.
bool realTimeScheduled() noexcept
{
  int         policy = SCHED_OTHER;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return false;
  return policy == SCHED_FIFO || policy == SCHED_RR;
}

void freeParcel(World* world, void* data)
{
  AudioThread::entered(world);
  if (InterfaceTable* ft = sTable.load(std::memory_order_relaxed)) ft->fRTFree(world, data);
}

bool handOver(void* object, DeferredRelease::Destroy destroy) noexcept
{
  if (!AudioThread::isCurrent())
  {
    // A thread that may block.
    NonRealTimeRelease::atNormalPriority([object, destroy] { destroy(object); });
    NonRealTimeRelease::freedMemory();
    return true;
  }
  World*          world = AudioThread::world();
  InterfaceTable* ft = sTable.load(std::memory_order_relaxed);
  if (!world || !ft) return false;
  // No room in the pool: the caller keeps the object (a model put aside
  // then waits for the next analysis to release it).
  auto* parcel = static_cast<Parcel*>(ft->fRTAlloc(world, sizeof(Parcel)));
  if (!parcel) return false;
  parcel->object = object;
  parcel->destroy = destroy;
  if (NonRealTimeRelease::schedule(parcel, destroyParcel, freeParcel)) return true;
  ft->fRTFree(world, parcel);
  return false;
}

/// Destroyed with the plug-in's statics when the process exits, before the
/// instance table (which was built earlier, when the library was loaded).
struct ExitMark
{
  ~ExitMark() { AudioThread::processEnding(); }
};

void endNothing(World* world, void*) { AudioThread::entered(world); }

} // namespace

void NonRealTimeRelease::install(InterfaceTable* ft) noexcept
{
  static ExitMark exitMark;
  sTable.store(ft, std::memory_order_relaxed);
  DeferredRelease::install(handOver);
}

bool NonRealTimeRelease::schedule(void* data, AsyncStageFn destroy, AsyncFreeFn cleanUp) noexcept
{
  World*          world = AudioThread::world();
  InterfaceTable* ft = sTable.load(std::memory_order_relaxed);
  if (!world || !ft || !ft->fDoAsynchronousCommand) return false;
  ft->fDoAsynchronousCommand(world, nullptr, kCommandName, data, destroy, nullptr, nullptr,
                             cleanUp ? cleanUp : endNothing, 0, nullptr);
  return true;
}

void NonRealTimeRelease::atNormalPriority(void (*work)(void* context), void* context) noexcept
{
  if (!realTimeScheduled())
  {
    work(context);
    return;
  }
  try
  {
    // A helper that cannot be started leaves the work to this thread.
    algorithm::runOnHelper([work, context] { work(context); });
  }
  catch (...)
  {
    // work() throws nothing; runOnHelper only rethrows what work threw.
  }
}

void NonRealTimeRelease::giveFreedMemoryBack() noexcept
{
  sFreed.store(false, std::memory_order_relaxed);
#if defined(__GLIBC__)
  atNormalPriority([] { malloc_trim(0); });
#endif
}

void NonRealTimeRelease::freedMemory() noexcept { sFreed.store(true, std::memory_order_relaxed); }

void NonRealTimeRelease::giveFreedMemoryBackIfAny() noexcept
{
  if (sFreed.exchange(false, std::memory_order_relaxed)) giveFreedMemoryBack();
}

} // namespace impl
} // namespace client
} // namespace kesmo
