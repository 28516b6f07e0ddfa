#pragma once

#include "framework/DeferredRelease.hpp"
#include "framework/SpinLock.hpp"

#include <atomic>
#include <memory>
#include <utility>

namespace kesmo {
namespace client {

/// Hands a newly analysed model from the analysis (non-real-time thread) to
/// the playing unit (real-time thread) without the audio thread ever
/// waiting, copying a model or freeing one.
///
/// Models live behind pointers: the analysis puts its model into the standby
/// slot and raises the ready flag (release); at the start of a block the unit
/// sees the flag (acquire) and exchanges the two pointers, which cannot
/// allocate. A lock that the unit only tries keeps the two apart: while an
/// analysis is writing the standby slot, the unit leaves it and takes it at a
/// later block. The model put aside by an exchange is handed off the audio
/// thread at once (retirePutAside); should that not be possible, the next
/// analysis releases it.
///
/// The non-real-time side never destroys a model itself either: what it lets
/// go of goes through DeferredRelease, which off the audio thread destroys
/// at a normal priority (or, with no hand-over installed, here).
template <typename Model>
class ModelHandover
{
public:
  using ModelPointer = std::unique_ptr<Model>;

  /// Non-real-time: the newest analysis replaces whatever waits.
  void publish(ModelPointer fresh)
  {
    publish(std::move(fresh), [](Model&, Model&) noexcept {});
  }

  /// publish(), and when `fresh` replaces a model that is still waiting to
  /// be taken in (it never played), inherit(fresh, waiting) runs first,
  /// under the lock, before the unit can see `fresh`.
  template <typename Inherit>
  void publish(ModelPointer fresh, Inherit&& inherit)
  {
    ModelPointer replaced;
    {
      impl::SpinLockGuard guard(mExchange);
      if (mStandby && fresh && mModelReady.load(std::memory_order_relaxed)) inherit(*fresh, *mStandby);
      replaced = std::exchange(mStandby, std::move(fresh));
      mModelReady.store(true, std::memory_order_release);
    }
    release(replaced); // outside the lock
  }

  /// Non-real-time, before an analysis: releases the model put aside by the
  /// last exchange, so an analysis never holds three models at once. A
  /// model still waiting to be taken in stays.
  void discardStandby()
  {
    ModelPointer putAside;
    {
      impl::SpinLockGuard guard(mExchange);
      if (!mModelReady.load(std::memory_order_relaxed)) putAside = std::move(mStandby);
    }
    release(putAside);
  }

  /// Real-time, at a block start: takes a waiting model in. True when the
  /// active model changed.
  bool takeIfReady() noexcept
  {
    return takeIfReady([](Model&, Model*) noexcept {});
  }

  /// takeIfReady(), running exchanged(incoming, putAside) at the exchange,
  /// under the lock (putAside is null when no model played before), so that
  /// whatever travels with the models can move between them (pointer moves
  /// only: it must neither allocate nor free).
  template <typename Exchanged>
  bool takeIfReady(Exchanged&& exchanged) noexcept
  {
    if (!mModelReady.load(std::memory_order_acquire)) return false;
    if (!mExchange.tryLock()) return false; // an analysis is writing it
    mActive.swap(mStandby);
    exchanged(*mActive, mStandby.get());
    mModelReady.store(false, std::memory_order_relaxed);
    mExchange.unlock();
    return true;
  }

  /// Real-time, after an exchange: hands the model put aside to the thread
  /// that may free it (DeferredRelease). When the hand-off is not possible,
  /// or an analysis is busy with the slot, the model stays put aside and the
  /// next analysis releases it.
  void retirePutAside() noexcept
  {
    if (!mExchange.tryLock()) return;
    if (!mModelReady.load(std::memory_order_relaxed)) DeferredRelease::handOver(mStandby);
    mExchange.unlock();
  }

  /// The model playing, null before the first exchange. Audio thread (and
  /// tests) only.
  Model*       active() noexcept { return mActive.get(); }
  const Model* active() const noexcept { return mActive.get(); }
  bool         modelReady() const noexcept { return mModelReady.load(std::memory_order_acquire); }
  /// Whether a model is put aside or waiting (tests).
  bool holdsStandby() const noexcept { return mStandby != nullptr; }

private:
  /// Non-real-time: a model let go of, handed to DeferredRelease (destroyed
  /// here when nothing takes it).
  static void release(ModelPointer& model) noexcept
  {
    if (!DeferredRelease::handOver(model)) model.reset();
  }

  ModelPointer      mActive;
  ModelPointer      mStandby;
  std::atomic<bool> mModelReady{false};
  impl::SpinLock    mExchange;
};

} // namespace client
} // namespace kesmo
