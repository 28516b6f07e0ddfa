/*
 * Duplicates reply addresses on the heap or in the real-time pool and sends packets through them;
 * a copy must be freed by the overload matching its allocation.
 */
#include "CopyReplyAddress.hpp"

#include "ReplyAddress.hpp"

#include <SC_InterfaceTable.h>
#include <SC_World.h>
#include <new>

namespace kesmo {
namespace client {

void* copyReplyAddress(void* address)
{
  if (!address) return nullptr;
  // Also null when the heap is exhausted; stage 4 of a message then skips its reply.
  return new (std::nothrow) ReplyAddress(*static_cast<ReplyAddress*>(address));
}

void deleteReplyAddress(void* copy) { delete static_cast<ReplyAddress*>(copy); }

void* copyReplyAddress(InterfaceTable* ft, World* world, void* address)
{
  if (!address) return nullptr;
  void* block = ft->fRTAlloc(world, sizeof(ReplyAddress));
  if (!block) return nullptr;
  return new (block) ReplyAddress(*static_cast<ReplyAddress*>(address));
}

void deleteReplyAddress(InterfaceTable* ft, World* world, void* copy)
{
  if (!copy) return;
  // Placement new built this object, so its destructor is called by hand before the block returns
  // to the pool.
  static_cast<ReplyAddress*>(copy)->~ReplyAddress();
  ft->fRTFree(world, copy);
}

void SendReply(void* address, const char* packet, int size)
{
  auto* reply = static_cast<ReplyAddress*>(address);
  if (reply && reply->mReplyFunc) reply->mReplyFunc(reply, const_cast<char*>(packet), size);
}

} // namespace client
} // namespace kesmo
