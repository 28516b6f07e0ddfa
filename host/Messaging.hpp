#pragma once

#include "host/AudioThread.hpp"
#include "host/CompletionMessage.hpp"
#include "host/CopyReplyAddress.hpp"
#include "host/NonRealTimeRelease.hpp"
#include "host/OSCArgReader.hpp"
#include "host/OSCPacket.hpp"
#include "framework/Result.hpp"
#include "core/KesmoIndex.hpp"

#include <SC_PlugIn.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <utility>

namespace kesmo {
namespace client {
namespace impl {

/// The client's messages as plug-in commands: name + "/" + message name,
/// with the identifier of the instance to run on. The message runs in stage 2
/// on the non-real-time thread; stage 4 replies with the identifier unless
/// the message failed with an Error.
template <typename NRT>
class KesmoSCMessaging
{
  using WrappedClient = typename NRT::ClientType;
  using ServerBinding = typename NRT::WrapperType;

public:
  static void setup(InterfaceTable* ft) { setupAll(ft, std::make_index_sequence<WrappedClient::numMessages>()); }

  /// Registers one message; the command's own name is also its user data,
  /// from which the handler builds the reply name.
  template <std::size_t I>
  static void SetupMessageCmd(InterfaceTable* ft)
  {
    static const std::string name =
      std::string(ServerBinding::getName()) + "/" + WrappedClient::template messageName<I>();
    ft->fDefinePlugInCmd(name.c_str(), doMessage<I>, const_cast<char*>(name.c_str()));
  }

  struct MessageData
  {
    index               mID{0};
    MessageResult<void> mResult;
    std::string         mReplyName;
    void*               mReplyAddress{nullptr};
  };

  template <std::size_t I>
  static void doMessage(World* world, void* userData, sc_msg_iter* iter, void* replyAddress)
  {
    AudioThread::entered(world);
    OSCArgReader args = iter ? OSCArgReader(*iter) : OSCArgReader();
    MessageData* msg = nullptr;
    try
    {
      msg = new MessageData(); // the record is a heap allocation on this (real-time) thread
      msg->mID = args.geti(0);
      msg->mReplyName = std::string("/") + static_cast<const char*>(userData);
    }
    catch (const std::bad_alloc&)
    {
      delete msg;
      return;
    }
    msg->mReplyAddress = copyReplyAddress(replyAddress);

    CompletionMessage completion(ServerBinding::getInterfaceTable(), world, args);
    if (completion.failed())
    {
      cleanUp(world, msg);
      return;
    }
    ServerBinding::getInterfaceTable()->fDoAsynchronousCommand(world, replyAddress, ServerBinding::getName(), msg,
                                                               stage2<I>, stage3, stage4, cleanUp,
                                                               completion.size(), completion.data());
  }

  /// Sends "/" + name + "/" + message with the identifier's low 32 bits.
  static void messageOutput(const std::string& replyName, index id, void* replyAddress)
  {
    OSCPacket  packet;
    const auto lowBits = static_cast<std::int32_t>(static_cast<std::uint32_t>(id));
    if (packet.message(replyName.c_str(), std::array<std::int32_t, 1>{lowBits}))
      SendReply(replyAddress, packet.data(), static_cast<int>(packet.size()));
  }

private:
  template <std::size_t... I>
  static void setupAll(InterfaceTable* ft, std::index_sequence<I...>)
  {
    (SetupMessageCmd<I>(ft), ...);
  }

  template <std::size_t I>
  static bool stage2(World* world, void* data)
  {
    auto* msg = static_cast<MessageData*>(data);
    auto  entry = NRT::lookup(msg->mID);
    if (!entry)
    {
      NRT::printNotFound(msg->mID);
      return true;
    }
    // Clients report their failures as results; anything that still escapes
    // becomes an Error rather than taking the server down.
    try
    {
      // On this thread, which the server runs at a real-time priority: what
      // the audio thread may wait for (the parameters' lock, taken for the
      // copy of the values) is then held by a thread that normal threads
      // cannot preempt. The client runs its heavy work (an analysis's model)
      // on a helper at normal priority while this thread waits.
      msg->mResult = entry->mClient.template invokeMessage<I>();
    }
    catch (const std::bad_alloc&)
    {
      msg->mResult = Error("Not enough memory");
    }
    catch (const std::exception& e)
    {
      msg->mResult = Error(e.what());
    }
    if (!msg->mResult.ok()) ServerBinding::printResult(world, msg->mResult);
    entry.reset(); // a flushed instance is destroyed here, at a normal priority (NonRealTime::release)
    return true;
  }

  static bool stage3(World*, void*) { return true; }

  static bool stage4(World*, void* data)
  {
    auto* msg = static_cast<MessageData*>(data);
    if (msg->mResult.status() != Result::Status::kError && msg->mReplyAddress)
      messageOutput(msg->mReplyName, msg->mID, msg->mReplyAddress);
    // The model the analysis put aside or replaced and an instance flushed
    // meanwhile go back to the system, after the reply; an analysis that
    // let go of nothing costs no trim.
    NonRealTimeRelease::giveFreedMemoryBackIfAny();
    return false;
  }

  static void cleanUp(World* world, void* data)
  {
    AudioThread::entered(world);
    auto* msg = static_cast<MessageData*>(data);
    deleteReplyAddress(msg->mReplyAddress);
    delete msg;
  }
};

} // namespace impl
} // namespace client
} // namespace kesmo
