#pragma once

#include "host/CopyReplyAddress.hpp"
#include "host/Messaging.hpp"
#include "host/OSCArgReader.hpp"
#include "host/OSCPacket.hpp"
#include "host/ParameterReaders.hpp"
#include "host/QueryUnit.hpp"
#include "framework/SpinLock.hpp"
#include "framework/Result.hpp"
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
/// Threads: every command handler runs on the server's real-time thread;
/// stages 2 and 4 of the asynchronous commands on its non-real-time thread,
/// stage 3 and the clean-up on the real-time thread. The table is guarded by
/// one spin lock, held only for a single lookup, insertion, erase or clear.
template <typename Client, typename Wrapper>
class NonRealTime
{
public:
  using ClientType = Client;
  using WrapperType = Wrapper;
  using ParamSetType = typename Client::ParamSetType;

  /// One instance: its parameters and the wrapped client built from them,
  /// in one allocation with its reference count.
  struct CacheEntry
  {
    explicit CacheEntry(const ParamSetType& params) : mParams(params), mClient(mParams) {}

    ParamSetType mParams;
    Client       mClient;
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
  /// use; may throw std::bad_alloc when the instance cannot be built.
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
      std::cout << "ERROR: " << Wrapper::getName() << " ID " << id << " already in use\n";
      return {};
    }
    auto entry = std::make_shared<CacheEntry>(params);
    impl::SpinLockGuard guard(mSpinlock);
    auto inserted = mCache.emplace(id, entry);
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
    std::cout << "ERROR: " << Wrapper::getName() << " no instance with ID " << id << std::endl;
  }

  // Registration ---------------------------------------------------------------

  static void setup(InterfaceTable* ft, const char* name)
  {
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
      : NRTCommand(args, replyAddress), mParams(Client::descript)
    {
      mParams.template setParameterValuesRTImpl<ParamsFromOSC>(nullptr, Wrapper::getName(), world, args);
    }

    static const char* name()
    {
      static const std::string text = std::string(Wrapper::getName()) + "/new";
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
        entry->mParams.template setParameterValuesRTImpl<ParamsFromOSC>(nullptr, Wrapper::getName(), world, args);
        validateParameters(entry->mParams); // adjusts in place; its texts are not shown
      });
      entry->mClient.setParams(entry->mParams);
    } // a last reference dropped here destroys the instance on this thread

    static const char* name()
    {
      static const std::string text = std::string(Wrapper::getName()) + "/setParams";
      return text.c_str();
    }
  };

  struct CommandFree : NRTCommand
  {
    CommandFree(World*, impl::OSCArgReader& args, void* replyAddress) : NRTCommand(args, replyAddress) {}

    static const char* name()
    {
      static const std::string text = std::string(Wrapper::getName()) + "/free";
      return text.c_str();
    }
    static const std::string& replyName()
    {
      static const std::string text = std::string("/") + name();
      return text;
    }
  };

  /// The optional completion message after a command's own arguments, copied
  /// into the real-time pool for the duration of the host call.
  class CompletionMessage
  {
  public:
    CompletionMessage(World* world, impl::OSCArgReader& args) : mWorld(world)
    {
      if (!args.hasTags()) return;
      const char tag = args.nextTag();
      if (tag != 'b' && tag != 'm') return;
      const std::size_t size = args.blobSize();
      if (size == 0) return;
      mData = static_cast<char*>(ft()->fRTAlloc(world, size));
      if (!mData)
      {
        mFailed = true;
        return;
      }
      if (!args.getBlob(mData, size))
      {
        ft()->fRTFree(world, mData);
        mData = nullptr;
        return;
      }
      mSize = static_cast<int>(size);
    }

    ~CompletionMessage()
    {
      if (mData) ft()->fRTFree(mWorld, mData);
    }

    CompletionMessage(const CompletionMessage&) = delete;
    CompletionMessage& operator=(const CompletionMessage&) = delete;

    /// The pool could not hold the copy; the command is dropped.
    bool  failed() const { return mFailed; }
    int   size() const { return mSize; }
    void* data() const { return mData; }

  private:
    static InterfaceTable* ft() { return Wrapper::getInterfaceTable(); }

    World* mWorld;
    char*  mData{nullptr};
    int    mSize{0};
    bool   mFailed{false};
  };

private:
  static std::int32_t lowBits(index id) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(id)); }

  static InterfaceTable* ft() { return Wrapper::getInterfaceTable(); }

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
    CompletionMessage completion(world, args);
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
    freeRecord<Command>(world, data);
  }

  static bool stageTrue(World*, void*) { return true; }
  static bool stageFalse(World*, void*) { return false; }

  // new ----------------------------------------------------------------------

  static void doNew(World* world, void*, sc_msg_iter* iter, void* replyAddress)
  {
    impl::OSCArgReader args = iter ? impl::OSCArgReader(*iter) : impl::OSCArgReader();
    CommandNew*        record = makeRecord<CommandNew>(world, args, replyAddress);
    if (record) launch(world, replyAddress, record, args, newStage2, stageTrue, stageFalse);
  }

  static bool newStage2(World* world, void* data)
  {
    auto*  cmd = static_cast<CommandNew*>(data);
    Result constrained = validateParameters(cmd->mParams);
    if (!constrained.ok()) Wrapper::printResult(world, constrained);

    WeakCacheEntryPointer created;
    try
    {
      created = add(cmd->mID, cmd->mParams);
    }
    catch (const std::bad_alloc&)
    {
      Wrapper::printResult(world, Result(Result::Status::kError, "Not enough memory to create instance ID ",
                                         cmd->mID));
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
    return cmd->mSuccess;
  }

  // setParams ----------------------------------------------------------------

  static void doSetParams(World* world, void*, sc_msg_iter* iter, void* replyAddress)
  {
    impl::OSCArgReader args = iter ? impl::OSCArgReader(*iter) : impl::OSCArgReader();
    CommandSetParams*  record = makeRecord<CommandSetParams>(world, args, replyAddress);
    if (record) launch(world, replyAddress, record, args, stageTrue, stageTrue, stageFalse);
  }

  // free ---------------------------------------------------------------------

  static void doFree(World* world, void*, sc_msg_iter* iter, void* replyAddress)
  {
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
    } // the instance, when nothing else holds it, is destroyed here, outside the lock
    removed.reset();
    cmd->sendReply(CommandFree::replyName(), true);
    return true;
  }

  // flush --------------------------------------------------------------------

  static void doFlush(World*, void*, sc_msg_iter*, void*)
  {
    Cache cleared;
    {
      impl::SpinLockGuard guard(mSpinlock);
      cleared.swap(mCache);
    } // instances nothing else holds are destroyed here, outside the lock
  }
};

template <typename Client, typename Wrapper>
typename NonRealTime<Client, Wrapper>::Cache NonRealTime<Client, Wrapper>::mCache;

template <typename Client, typename Wrapper>
impl::SpinLock NonRealTime<Client, Wrapper>::mSpinlock;

} // namespace client
} // namespace kesmo
