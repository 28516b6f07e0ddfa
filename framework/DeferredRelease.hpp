#pragma once

#include <memory>

namespace kesmo {
namespace client {

/// Freeing a model or an instance can take milliseconds to seconds (large
/// blocks given back to the system, thousands of small ones), which the
/// audio thread cannot afford. Objects that the audio thread would release
/// are handed over instead, to be destroyed on a thread that may block.
///
/// The host binding installs the hand-over once, when the plug-in is loaded;
/// without one (in-process tests) nothing is handed over and the caller
/// keeps the object.
class DeferredRelease
{
public:
  using Destroy = void (*)(void* object) noexcept;
  /// Takes ownership of object and destroys it later with destroy, off the
  /// audio thread; false when it cannot (the caller keeps the object).
  using HandOver = bool (*)(void* object, Destroy destroy) noexcept;

  static void install(HandOver handOver) noexcept { slot() = handOver; }

  /// Audio thread: hands the object over. False (and nothing changes) when no
  /// hand-over is installed or it refused.
  static bool handOver(void* object, Destroy destroy) noexcept
  {
    HandOver h = slot();
    return h && object && h(object, destroy);
  }

  /// Hands the pointee over and empties the pointer; an empty pointer counts
  /// as handed over. The pointer keeps its object when the hand-over fails.
  template <typename T>
  static bool handOver(std::unique_ptr<T>& owned) noexcept
  {
    if (!owned) return true;
    if (!handOver(owned.get(), [](void* object) noexcept { delete static_cast<T*>(object); })) return false;
    owned.release();
    return true;
  }

private:
  static HandOver& slot() noexcept
  {
    static HandOver installed = nullptr;
    return installed;
  }
};

} // namespace client
} // namespace kesmo
