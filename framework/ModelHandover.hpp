#pragma once

#include "framework/SpinLock.hpp"

#include <atomic>
#include <utility>

namespace kesmo {
namespace client {

/// Hands a newly analysed model from the analysis (non-real-time thread) to
/// the playing unit (real-time thread) without the audio thread ever
/// waiting, copying a model or freeing one.
///
/// The analysis moves its model into the standby slot and raises the ready
/// flag (release); at the start of a block the unit sees the flag (acquire)
/// and exchanges the slots. A lock that the unit only tries keeps the two
/// apart: while an analysis is writing the standby slot, the unit leaves it
/// and takes it at a later block. The model put aside is released by the
/// next analysis, on its own thread.
///
/// Model needs a swap(Model&, Model&) that exchanges storage without
/// allocating (found by argument-dependent lookup, or std::swap).
template <typename Model>
class ModelHandover
{
public:
  /// Non-real-time: the newest analysis replaces whatever waits.
  void publish(Model&& fresh)
  {
    impl::SpinLockGuard guard(mExchange);
    mStandby = std::move(fresh);
    mModelReady.store(true, std::memory_order_release);
  }

  /// Non-real-time, before an analysis: releases the model put aside by the
  /// last exchange, so an analysis never holds three models at once. A
  /// model still waiting to be taken in stays.
  void discardStandby()
  {
    impl::SpinLockGuard guard(mExchange);
    if (!mModelReady.load(std::memory_order_relaxed)) mStandby = Model();
  }

  /// Real-time, at a block start: takes a waiting model in. True when the
  /// active model changed.
  bool takeIfReady() noexcept
  {
    if (!mModelReady.load(std::memory_order_acquire)) return false;
    if (!mExchange.tryLock()) return false; // an analysis is writing it
    using std::swap;
    swap(mActive, mStandby);
    mModelReady.store(false, std::memory_order_relaxed);
    mExchange.unlock();
    return true;
  }

  Model&       active() noexcept { return mActive; }
  const Model& active() const noexcept { return mActive; }
  bool         modelReady() const noexcept { return mModelReady.load(std::memory_order_acquire); }

private:
  Model             mActive;
  Model             mStandby;
  std::atomic<bool> mModelReady{false};
  impl::SpinLock    mExchange;
};

} // namespace client
} // namespace kesmo
