#include "host/AudioThread.hpp"

#include <SC_World.h>

#include <atomic>

namespace kesmo {
namespace client {
namespace impl {

namespace {

thread_local bool   tMarked = false;
std::atomic<World*> sWorld{nullptr};
std::atomic<bool>   sEnding{false};

} // namespace

void AudioThread::entered(World* world) noexcept
{
  tMarked = true;
  // Read back on this same thread (program order), or by a thread that
  // only needs some world of the process.
  if (world) sWorld.store(world, std::memory_order_relaxed);
}

bool AudioThread::isCurrent() noexcept
{
  if (!tMarked || sEnding.load(std::memory_order_acquire)) return false;
  World* world = sWorld.load(std::memory_order_relaxed);
  return world && world->mRealTime;
}

World* AudioThread::world() noexcept { return sWorld.load(std::memory_order_relaxed); }

void AudioThread::processEnding() noexcept { sEnding.store(true, std::memory_order_release); }

} // namespace impl
} // namespace client
} // namespace kesmo
