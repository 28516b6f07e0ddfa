#pragma once

struct World;

namespace kesmo {
namespace client {
namespace impl {

/// Which of the server's threads is running the plug-in's code.
///
/// The server calls every plug-in command handler, unit function, stage 3
/// and clean-up on one real-time thread, the audio thread, and stages 2 and
/// 4 on its non-real-time thread. Whatever would stall the audio (freeing a
/// model, an instance) must know whether it runs on the audio thread, since
/// only there it has to be handed over, and only there the hand-over (an
/// asynchronous command, whose real-time pool is not shared between
/// threads) may be started.
///
/// Every real-time entry point of the plug-in (its command handlers, the
/// clean-ups of its commands and the query unit) marks the thread it runs
/// on and remembers the server's world. An instance only comes to exist
/// through a command whose handler ran first, so whatever could hold one on
/// the audio thread runs on a marked thread. A thread that is not marked
/// (the non-real-time thread, helpers, the thread that ends the process)
/// may block and free at will.
///
/// In non-real-time rendering (the server's -N mode) one thread runs
/// everything and nothing is heard while it works, so there is no audio
/// thread; nor is there once the process has begun to exit, when the world
/// that an asynchronous command needs is gone.
class AudioThread
{
public:
  /// Marks the calling thread as the audio thread of `world`.
  static void entered(World* world) noexcept;

  /// True on the marked thread of a real-time server, until the process
  /// begins to exit.
  static bool isCurrent() noexcept;

  /// The world of the last real-time entry (null before the first).
  static World* world() noexcept;

  /// From now on no thread counts as the audio thread (process exit).
  static void processEnding() noexcept;
};

} // namespace impl
} // namespace client
} // namespace kesmo
