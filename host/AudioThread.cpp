#include "host/AudioThread.hpp"

#include <SC_World.h>

#include <atomic>
#include <thread>

namespace kesmo {
namespace client {
namespace impl {

namespace {

// The marked thread. Not a thread_local: inside a loaded plug-in its first
// use on a thread may allocate or take the loader's lock, which the audio
// thread must not. Only the audio thread writes it (the server runs every
// real-time entry on that one thread); another thread reads either value and
// finds that it is not the one marked.
std::atomic<std::thread::id> sMarked{};
std::atomic<World*>          sWorld{nullptr};
std::atomic<bool>            sEnding{false};

} // namespace

void AudioThread::entered(World* world) noexcept
{
  sMarked.store(std::this_thread::get_id(), std::memory_order_relaxed);
  // Read back on this same thread (program order), or by a thread that
  // only needs some world of the process.
  if (world) sWorld.store(world, std::memory_order_relaxed);
}

bool AudioThread::isCurrent() noexcept
{
  if (sMarked.load(std::memory_order_relaxed) != std::this_thread::get_id() ||
      sEnding.load(std::memory_order_acquire))
    return false;
  World* world = sWorld.load(std::memory_order_relaxed);
  return world && world->mRealTime;
}

World* AudioThread::world() noexcept { return sWorld.load(std::memory_order_relaxed); }

void AudioThread::processEnding() noexcept { sEnding.store(true, std::memory_order_release); }

} // namespace impl
} // namespace client
} // namespace kesmo
