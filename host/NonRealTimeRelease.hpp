#pragma once

#include <SC_InterfaceTable.h>

#include <type_traits>

namespace kesmo {
namespace client {
namespace impl {

/// Hands what the audio thread must not destroy (instances, models, large
/// buffers: freeing them can take from milliseconds to seconds) to the
/// server's non-real-time thread, through an asynchronous command without a
/// reply address: its stage 2 destroys, and the command ends there, so no
/// reply, completion message or /done follows.
class NonRealTimeRelease
{
public:
  /// At load: keeps the server's interface table, installs the hand-over
  /// that DeferredRelease offers the framework, and stops handing over once
  /// the process begins to exit.
  static void install(InterfaceTable* ft) noexcept;

  /// Audio thread: has destroy(world, data) run on the non-real-time thread
  /// (it returns false: the command ends with it), then cleanUp(world, data)
  /// back on the audio thread (null for none). False, with nothing started,
  /// when the server cannot be asked: never on the audio thread of a
  /// running server, where the world is known (AudioThread marks the thread
  /// with it) and the interface table since the plug-in was loaded.
  static bool schedule(void* data, AsyncStageFn destroy, AsyncFreeFn cleanUp) noexcept;

  /// Off the audio thread: runs work(context) at a normal priority and
  /// returns when it is done. The server's non-real-time thread runs at a
  /// real-time priority, at which freeing gigabytes or building an instance
  /// would hold a core against the audio thread (and against normal-priority
  /// audio drivers): there the work runs on a helper (HelperThreads) while
  /// the caller waits, blocked; on any other thread, in place.
  static void atNormalPriority(void (*work)(void* context), void* context) noexcept;

  template <typename F>
  static void atNormalPriority(F&& work) noexcept
  {
    atNormalPriority([](void* f) { (*static_cast<std::remove_reference_t<F>*>(f))(); }, &work);
  }

  /// Off the audio thread, after destroying something large: gives the
  /// allocator's free memory back to the system, at a normal priority. Blocks
  /// that large are their own mappings and went back when freed; what
  /// remains are the arenas' free pages (thousands of small blocks, and
  /// large blocks below the allocator's mapping threshold). Costs about as
  /// much as freeing the pages did (some 0.2 ms per MB given back), so it
  /// runs after the command's reply where there is one.
  static void giveFreedMemoryBack() noexcept;

  /// Notes that something large was destroyed, for the next call below.
  static void freedMemory() noexcept;

  /// Gives the freed memory back if anything was destroyed since the last
  /// time (see freedMemory).
  static void giveFreedMemoryBackIfAny() noexcept;
};

} // namespace impl
} // namespace client
} // namespace kesmo
