/*
 * Asks the reader for the blob's size first, then copies the bytes into a pool block that lives as
 * long as the object.
 */
#include "host/CompletionMessage.hpp"

namespace kesmo {
namespace client {
namespace impl {

CompletionMessage::CompletionMessage(InterfaceTable* ft, World* world, OSCArgReader& args)
  : mTable(ft), mWorld(world)
{
  if (!args.hasTags()) return;
  const char tag = args.nextTag();
  if (tag != 'b' && tag != 'm') return;
  const std::size_t size = args.blobSize();
  if (size == 0) return;
  mData = static_cast<char*>(mTable->fRTAlloc(world, size));
  if (!mData)
  {
    mFailed = true;
    return;
  }
  if (!args.getBlob(mData, size))
  {
    mTable->fRTFree(world, mData);
    // Cleared so the destructor does not free the block again; failed() stays false, so the
    // command still starts, without a message.
    mData = nullptr;
    return;
  }
  mSize = static_cast<int>(size);
}

CompletionMessage::~CompletionMessage()
{
  if (mData) mTable->fRTFree(mWorld, mData);
}

} // namespace impl
} // namespace client
} // namespace kesmo
