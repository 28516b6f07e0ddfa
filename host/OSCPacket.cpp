/*
 * Appends the address, the type tags and the integers, in that order, to one fixed buffer, with
 * mSize as the write position; a step that lacks room writes nothing, and message() then empties
 * the packet.
 */
#include "host/OSCPacket.hpp"

#include <cstring>

namespace kesmo {
namespace client {
namespace impl {

bool OSCPacket::message(const char* address, const std::int32_t* args, std::size_t count)
{
  mSize = 0;
  if (!addString(address) || !addIntTags(count))
  {
    mSize = 0;
    return false;
  }
  for (std::size_t i = 0; i < count; ++i)
  {
    if (!addInt(args[i]))
    {
      mSize = 0;
      return false;
    }
  }
  return true;
}

bool OSCPacket::addString(const char* s)
{
  const std::size_t len = std::strlen(s);
  // Adding 4 before rounding down leaves room for a zero even when len is a multiple of four: 3
  // gives 4, 4 gives 8.
  const std::size_t padded = (len + 4) & ~std::size_t(3); // at least one NUL
  if (len >= kCapacity || mSize + padded > kCapacity) return false;
  std::memcpy(mBuffer.data() + mSize, s, len);
  std::memset(mBuffer.data() + mSize + len, 0, padded - len);
  mSize += padded;
  return true;
}

// The type tag string ",i...i" for count integers.
bool OSCPacket::addIntTags(std::size_t count)
{
  const std::size_t len = count + 1;
  const std::size_t padded = (len + 4) & ~std::size_t(3);
  // The comma counts too: three integers give len 4 and take 8 bytes.
  if (count >= kCapacity || mSize + padded > kCapacity) return false;
  char* out = mBuffer.data() + mSize;
  out[0] = ',';
  std::memset(out + 1, 'i', count);
  std::memset(out + len, 0, padded - len);
  mSize += padded;
  return true;
}

bool OSCPacket::addInt(std::int32_t v)
{
  if (mSize + 4 > kCapacity) return false;
  // Shifting an unsigned copy gives the same bytes on every host; -2 becomes FF FF FF FE.
  auto u = static_cast<std::uint32_t>(v);
  mBuffer[mSize++] = static_cast<char>((u >> 24) & 0xFF);
  mBuffer[mSize++] = static_cast<char>((u >> 16) & 0xFF);
  mBuffer[mSize++] = static_cast<char>((u >> 8) & 0xFF);
  mBuffer[mSize++] = static_cast<char>(u & 0xFF);
  return true;
}

} // namespace impl
} // namespace client
} // namespace kesmo
