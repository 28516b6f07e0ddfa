#pragma once

#include "host/AudioThread.hpp"
#include "host/CompletionMessage.hpp"
#include "host/CopyReplyAddress.hpp"
#include "host/Messaging.hpp"
#include "host/NonRealTimeRelease.hpp"
#include "host/OSCArgReader.hpp"
#include "host/OSCPacket.hpp"
#include "host/ParameterReaders.hpp"
#include "host/QueryUnit.hpp"
#include "framework/SpinLock.hpp"
#include "framework/Result.hpp"
#include "algorithms/HelperThreads.hpp"
#include "core/KesmoIndex.hpp"

#include <SC_PlugIn.h>

#include <array>
#include <cstdint>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

namespace kesmo {
namespace client {

/// The plug-in's table of model instances, keyed by the user's identifier,
/// and the commands that create, update, free and flush them.
///
/// WrappedClient is the client as the framework wraps it (ClientWrapper);
/// ServerBinding is the plug-in's binding to the server (KesmoSCWrapper),
/// which gives its name, the server's interface table and the console.
///
/// Threads: every command handler runs on the server's real-time thread;
/// stages 2 and 4 of the asynchronous commands on its non-real-time thread,
/// stage 3 and the clean-up on the real-time thread. The table is guarded by
/// one spin lock, held only for a single lookup, insertion, erase or clear.
///
/// No instance is ever destroyed on the audio thread. Whoever drops the last
/// reference runs the entry's release: off the audio thread it destroys the
/// instance at once; on it (a unit's block, an update or a flush that let go
/// of the last reference while the other thread dropped its own) it hands
/// the instance to the non-real-time thread, which destroys it there. The
/// reference count decides who is last, so the race between the threads'
/// drops has one loser and no window. The instance stops being reachable
/// (weak handles expire) the moment its last reference goes, wherever it is
/// destroyed afterwards.
///
/// Building an instance (its streaming buffers, gigabytes for the largest
/// FFT sizes) and destroying one, and giving the freed memory back to the
/// system, run at a normal priority (NonRealTimeRelease::atNormalPriority):
/// the server's non-real-time thread, which runs at a real-time priority,
/// only waits for them. The table's lock is taken on that thread only, never
/// by a helper, since the audio thread may wait for it.
template <typename WrappedClient, typename ServerBinding>
class NonRealTime
{
public:
  using ClientType = WrappedClient;
  using WrapperType = ServerBinding;
  using ParamSetType = typename WrappedClient::ParamSetType;

  /// One instance: its parameters and the wrapped client built from them.
  /// Its own allocation (its reference count lives apart), so that it can
  /// outlive its last reference until the non-real-time thread destroys it.
  struct CacheEntry
  {
    explicit CacheEntry(const ParamSetType& params) : mParams(params), mClient(mParams) {}

    ParamSetType  mParams;
    WrappedClient mClient;
    /// Links the entries a flush lets go of, on their way to destruction.
    CacheEntry* mNextReleased{nullptr};
  };

  /// Runs when the last reference to an entry goes (see the class notes).
  struct ReleaseEntry
  {
    void operator()(CacheEntry* entry) const noexcept { release(entry); }
  };

  using CacheEntryPointer = std::shared_ptr<CacheEntry>;
  using WeakCacheEntryPointer = std::weak_ptr<CacheEntry>;
  using Cache = std::unordered_map<index, CacheEntryPointer>;

  using ParamsFromOSC = impl::ParamsFromOSC;
  using QueryUnit = impl::NRTModelQueryUnit<NonRealTime>;
  using Messaging = impl::KesmoSCMessaging<NonRealTime>;

  static Cache          mCache;
  static impl::SpinLock mSpinlock;

  // Table access -------------------------------------------------------------

  static WeakCacheEntryPointer get(index id)
  {
    impl::SpinLockGuard guard(mSpinlock);
    auto                found = mCache.find(id);
    return found == mCache.end() ? WeakCacheEntryPointer() : WeakCacheEntryPointer(found->second);
  }

  /// A strong reference taken under the lock, or null.
  static CacheEntryPointer lookup(index id)
  {
    impl::SpinLockGuard guard(mSpinlock);
    auto                found = mCache.find(id);
    return found == mCache.end() ? CacheEntryPointer() : found->second;
  }

  /// get() for the audio thread, which never waits: false when the table is
  /// busy, and `found` is then left as it was.
  static bool tryGet(index id, WeakCacheEntryPointer& found)
  {
    if (!mSpinlock.tryLock()) return false;
    auto entry = mCache.find(id);
    found = entry == mCache.end() ? WeakCacheEntryPointer() : WeakCacheEntryPointer(entry->second);
    mSpinlock.unlock();
    return true;
  }

  /// Creates an instance (non-real-time). Empty when the identifier is in
  /// use; may throw std::bad_alloc when the instance cannot be built (its
  /// streaming buffers do not fit in the memory budget, or the system has no
  /// memory).
  static WeakCacheEntryPointer add(index id, const ParamSetType& params)
  {
    bool inUse;
    {
      impl::SpinLockGuard guard(mSpinlock);
      inUse = mCache.find(id) != mCache.end();
    }
    // Only this (non-real-time) thread inserts, so the answer still holds.
    if (inUse)
    {
      std::cout << "ERROR: " << ServerBinding::getName() << " ID " << id << " already in use\n";
      return {};
    }
    // Built at a normal priority, outside the table's lock. The pointer
    // takes the entry before anything else can throw: a failed count
    // allocation releases it.
    CacheEntryPointer entry =
      algorithm::runOnHelper([&] { return CacheEntryPointer(new CacheEntry(params), ReleaseEntry()); });
    impl::SpinLockGuard guard(mSpinlock);
    auto                inserted = mCache.emplace(id, entry);
    return WeakCacheEntryPointer(inserted.first->second);
  }

  static Result validateParameters(ParamSetType& params)
  {
    auto results = params.constrainParameterValuesImpl();
    for (auto& r : results)
      if (!r.ok()) return r;
    return Result();
  }

  static void printNotFound(index id)
  {
    std::cout << "ERROR: " << ServerBinding::getName() << " no instance with ID " << id << std::endl;
  }

  // Registration ---------------------------------------------------------------

  static void setup(InterfaceTable* ft, const char* name)
  {
    impl::NonRealTimeRelease::install(ft);
    ft->fDefinePlugInCmd(CommandNew::name(), doNew, nullptr);
    ft->fDefinePlugInCmd(CommandSetParams::name(), doSetParams, nullptr);
    ft->fDefinePlugInCmd(CommandFree::name(), doFree, nullptr);
    QueryUnit::setup(ft);
    Messaging::setup(ft);
    static const std::string flushName = std::string(name) + "/flush";
    ft->fDefinePlugInCmd(flushName.c_str(), doFlush, nullptr);
  }

  // Command records ---------------------------------------------------------

  /// What every command record starts with: the identifier and a heap copy
  /// of the sender's reply address (null when the command had none).
  struct NRTCommand
  {
    NRTCommand(impl::OSCArgReader& args, void* replyAddress)
      : mID(args.geti(0)), mReplyAddress(copyReplyAddress(replyAddress))
    {}

    ~NRTCommand() { deleteReplyAddress(mReplyAddress); }

    NRTCommand(const NRTCommand&) = delete;
    NRTCommand& operator=(const NRTCommand&) = delete;

    /// Replies "/" + command name with (success, identifier), only when the
    /// command came with a reply address.
    void sendReply(const std::string& replyName, bool success) const
    {
      if (!mReplyAddress) return;
      impl::OSCPacket packet;
      if (packet.message(replyName.c_str(), std::array<std::int32_t, 2>{success ? 1 : 0, lowBits(mID)}))
        SendReply(mReplyAddress, packet.data(), static_cast<int>(packet.size()));
    }

    index mID;
    void* mReplyAddress;
  };

  struct CommandNew : NRTCommand
  {
    CommandNew(World* world, impl::OSCArgReader& args, void* replyAddress)
      : NRTCommand(args, replyAddress), mParams(WrappedClient::descript)
    {
      mParams.template setParameterValuesRTImpl<ParamsFromOSC>(nullptr, ServerBinding::getName(), world, args);
    }

    static const char* name()
    {
      static const std::string text = std::string(ServerBinding::getName()) + "/new";
      return text.c_str();
    }
    static const std::string& replyName()
    {
      static const std::string text = std::string("/") + name();
      return text;
    }

    bool         mSuccess{false};
    ParamSetType mParams;
  };

  struct CommandSetParams : NRTCommand
  {
    CommandSetParams(World* world, impl::OSCArgReader& args, void* replyAddress) : NRTCommand(args, replyAddress)
    {
      CacheEntryPointer entry = lookup(this->mID);
      if (!entry)
      {
        printNotFound(this->mID);
        return;
      }
      entry->mParams.update([&] {
        entry->mParams.template setParameterValuesRTImpl<ParamsFromOSC>(nullptr, ServerBinding::getName(), world,
                                                                        args);
        validateParameters(entry->mParams); // adjusts in place; its texts are not shown
      });
      entry->mClient.setParams(entry->mParams);
    } // a last reference dropped here hands the instance to the non-real-time thread

    static const char* name()
    {
      static const std::string text = std::string(ServerBinding::getName()) + "/setParams";
      return text.c_str();
    }
  };

  struct CommandFree : NRTCommand
  {
    CommandFree(World*, impl::OSCArgReader& args, void* replyAddress) : NRTCommand(args, replyAddress) {}

    static const char* name()
    {
      static const std::string text = std::string(ServerBinding::getName()) + "/free";
      return text.c_str();
    }
    static const std::string& replyName()
    {
      static const std::string text = std::string("/") + name();
      return text;
    }
  };

private:
  static std::int32_t lowBits(index id) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(id)); }

  static InterfaceTable* ft() { return ServerBinding::getInterfaceTable(); }

  /// Builds a command record in real-time pool memory. Null when the pool is
  /// exhausted or the record cannot be built; the command is then dropped.
  template <typename Command, typename... Args>
  static Command* makeRecord(World* world, Args&&... args)
  {
    void* block = ft()->fRTAlloc(world, sizeof(Command));
    if (!block) return nullptr;
    try
    {
      return new (block) Command(world, std::forward<Args>(args)...);
    }
    catch (...)
    {
      ft()->fRTFree(world, block);
      return nullptr;
    }
  }

  template <typename Command>
  static void freeRecord(World* world, void* data)
  {
    static_cast<Command*>(data)->~Command();
    ft()->fRTFree(world, data);
  }

  template <typename Command>
  static void launch(World* world, void* replyAddress, Command* record, impl::OSCArgReader& args,
                     AsyncStageFn stage2, AsyncStageFn stage3, AsyncStageFn stage4)
  {
    impl::CompletionMessage completion(ft(), world, args);
    if (completion.failed())
    {
      freeRecord<Command>(world, record);
      return;
    }
    ft()->fDoAsynchronousCommand(world, replyAddress, Command::name(), record, stage2, stage3, stage4,
                                 cleanUp<Command>, completion.size(), completion.data());
  }

  template <typename Command>
  static void cleanUp(World* world, void* data)
  {
    impl::AudioThread::entered(world);
    freeRecord<Command>(world, data);
  }

  static bool stageTrue(World*, void*) { return true; }
  static bool stageFalse(World*, void*) { return false; }

  // new ----------------------------------------------------------------------

  static void doNew(World* world, void*, sc_msg_iter* iter, void* replyAddress)
  {
    impl::AudioThread::entered(world);
    impl::OSCArgReader args = iter ? impl::OSCArgReader(*iter) : impl::OSCArgReader();
    CommandNew*        record = makeRecord<CommandNew>(world, args, replyAddress);
    if (record) launch(world, replyAddress, record, args, newStage2, stageTrue, stageFalse);
  }

  static bool newStage2(World* world, void* data)
  {
    auto*  cmd = static_cast<CommandNew*>(data);
    Result constrained = validateParameters(cmd->mParams);
    if (!constrained.ok()) ServerBinding::printResult(world, constrained);

    WeakCacheEntryPointer created;
    try
    {
      created = add(cmd->mID, cmd->mParams);
    }
    catch (const std::bad_alloc&)
    {
      ServerBinding::printResult(
        world, Result(Result::Status::kError, "Not enough memory to create instance ID ", cmd->mID));
      impl::NonRealTimeRelease::freedMemory(); // whatever was built before it failed
    }
    cmd->mSuccess = !created.expired();
    if (cmd->mSuccess)
    {
      if (CacheEntryPointer entry = lookup(cmd->mID))
      {
        entry->mClient.setParams(entry->mParams);
      }
    }
    cmd->sendReply(CommandNew::replyName(), cmd->mSuccess);
    impl::NonRealTimeRelease::giveFreedMemoryBackIfAny();
    return cmd->mSuccess;
  }

  // setParams ----------------------------------------------------------------

  static void doSetParams(World* world, void*, sc_msg_iter* iter, void* replyAddress)
  {
    impl::AudioThread::entered(world);
    impl::OSCArgReader args = iter ? impl::OSCArgReader(*iter) : impl::OSCArgReader();
    CommandSetParams*  record = makeRecord<CommandSetParams>(world, args, replyAddress);
    if (record) launch(world, replyAddress, record, args, stageTrue, stageTrue, stageFalse);
  }

  // free ---------------------------------------------------------------------

  static void doFree(World* world, void*, sc_msg_iter* iter, void* replyAddress)
  {
    impl::AudioThread::entered(world);
    impl::OSCArgReader args = iter ? impl::OSCArgReader(*iter) : impl::OSCArgReader();
    CommandFree*       record = makeRecord<CommandFree>(world, args, replyAddress);
    if (record) launch(world, replyAddress, record, args, freeStage2, stageTrue, stageFalse);
  }

  static bool freeStage2(World*, void* data)
  {
    auto*             cmd = static_cast<CommandFree*>(data);
    CacheEntryPointer removed;
    {
      impl::SpinLockGuard guard(mSpinlock);
      auto                found = mCache.find(cmd->mID);
      if (found != mCache.end())
      {
        removed = std::move(found->second);
        mCache.erase(found);
      }
    }                // the instance, when nothing else holds it, is destroyed here, outside the lock
    removed.reset(); // at a normal priority (release)
    cmd->sendReply(CommandFree::replyName(), true);
    impl::NonRealTimeRelease::giveFreedMemoryBackIfAny();
    return true;
  }

  // flush --------------------------------------------------------------------

  /// What a flush lets go of, in the real-time pool: the table's former
  /// nodes and buckets, and the entries whose last reference it dropped.
  struct FlushedTable
  {
    Cache       table;
    CacheEntry* released{nullptr};
  };

  /// Set while the flush handler drops the table's references, so that the
  /// entries it is last to hold travel together (audio thread only).
  static inline FlushedTable* sFlushing = nullptr;

  static void doFlush(World* world, void*, sc_msg_iter*, void*)
  {
    impl::AudioThread::entered(world);
    void* block = impl::AudioThread::isCurrent() ? ft()->fRTAlloc(world, sizeof(FlushedTable)) : nullptr;
    if (!block)
    {
      // Without an audio thread (non-real-time rendering) everything is
      // destroyed here; without room in the pool for the record, the
      // entries still go to the other thread one by one and only the
      // table's small nodes are freed here.
      {
        Cache cleared;
        {
          impl::SpinLockGuard guard(mSpinlock);
          cleared.swap(mCache);
        }
      } // released here, outside the lock
      if (!impl::AudioThread::isCurrent()) impl::NonRealTimeRelease::giveFreedMemoryBackIfAny();
      return;
    }
    auto* flushed = new (block) FlushedTable();
    {
      impl::SpinLockGuard guard(mSpinlock);
      flushed->table.swap(mCache); // O(1), allocates nothing
    }
    // Units and updates find nothing from here on.
    sFlushing = flushed;
    for (auto& item : flushed->table) item.second.reset();
    sFlushing = nullptr;
    // Cannot fail here: this is the audio thread of a running server (a
    // record is only taken there), which schedule() always reaches. Were it
    // to fail all the same, what the flush let go of would stay undestroyed
    // (a leak) rather than be destroyed on this thread.
    impl::NonRealTimeRelease::schedule(flushed, destroyFlushed, freeFlushed);
  }

  /// Non-real-time: destroys what a flush let go of. The record itself
  /// goes back to the pool in freeFlushed, on the audio thread.
  static bool destroyFlushed(World*, void* data)
  {
    auto* flushed = static_cast<FlushedTable*>(data);
    impl::NonRealTimeRelease::atNormalPriority([flushed]() noexcept {
      CacheEntry* entry = std::exchange(flushed->released, nullptr);
      while (entry)
      {
        CacheEntry* next = entry->mNextReleased;
        delete entry;
        entry = next;
      }
      {
        Cache nodes; // leaves the record's table without any block to free
        nodes.swap(flushed->table);
      }
      impl::NonRealTimeRelease::giveFreedMemoryBack();
    });
    return false;
  }

  static void freeFlushed(World* world, void* data)
  {
    impl::AudioThread::entered(world);
    static_cast<FlushedTable*>(data)->~FlushedTable();
    ft()->fRTFree(world, data);
  }

  // release ------------------------------------------------------------------

  /// The last reference to an entry has gone, on whichever thread.
  static void release(CacheEntry* entry) noexcept
  {
    if (!impl::AudioThread::isCurrent())
    {
      // This thread may block; the destruction runs at a normal priority.
      impl::NonRealTimeRelease::atNormalPriority([entry]() noexcept { delete entry; });
      impl::NonRealTimeRelease::freedMemory();
      return;
    }
    if (FlushedTable* flushed = sFlushing)
    {
      entry->mNextReleased = flushed->released;
      flushed->released = entry;
      return;
    }
    // The entry itself is the command's data: nothing to allocate here.
    // Cannot fail: this is the audio thread of a running server, which
    // schedule() always reaches. Were it to fail all the same, the entry
    // would stay undestroyed (a leak) rather than be destroyed here.
    impl::NonRealTimeRelease::schedule(entry, destroyReleased, nullptr);
  }

  static bool destroyReleased(World*, void* data)
  {
    auto* entry = static_cast<CacheEntry*>(data);
    impl::NonRealTimeRelease::atNormalPriority([entry]() noexcept {
      delete entry;
      impl::NonRealTimeRelease::giveFreedMemoryBack();
    });
    return false;
  }
};

template <typename WrappedClient, typename ServerBinding>
typename NonRealTime<WrappedClient, ServerBinding>::Cache NonRealTime<WrappedClient, ServerBinding>::mCache;

template <typename WrappedClient, typename ServerBinding>
impl::SpinLock NonRealTime<WrappedClient, ServerBinding>::mSpinlock;

} // namespace client
} // namespace kesmo
