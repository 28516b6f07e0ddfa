#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kesmo {
namespace client {
namespace impl {

/// Writer for the small OSC 1.0 replies the plug-ins send: an address and
/// 32-bit integer arguments, big-endian, each part padded to four bytes.
/// It lives on the stack of whoever replies and never allocates; a message
/// that would not fit its 8192 bytes is refused rather than truncated.
class OSCPacket
{
public:
  static constexpr std::size_t kCapacity = 8192;

  /// Builds "address ,i...i" with the given integers. Returns false (and
  /// leaves the packet empty) when it does not fit.
  template <std::size_t N>
  bool message(const char* address, const std::array<std::int32_t, N>& args)
  {
    mSize = 0;
    char tags[N + 2] = {','};
    for (std::size_t i = 0; i < N; ++i) tags[i + 1] = 'i';
    tags[N + 1] = '\0';
    if (!addString(address) || !addString(tags))
    {
      mSize = 0;
      return false;
    }
    for (auto v : args)
    {
      if (!addInt(v))
      {
        mSize = 0;
        return false;
      }
    }
    return true;
  }

  const char* data() const { return mBuffer.data(); }
  std::size_t size() const { return mSize; }

private:
  bool addString(const char* s)
  {
    std::size_t len = std::strlen(s);
    std::size_t padded = (len + 4) & ~std::size_t(3); // at least one NUL
    if (mSize + padded > kCapacity) return false;
    std::memcpy(mBuffer.data() + mSize, s, len);
    std::memset(mBuffer.data() + mSize + len, 0, padded - len);
    mSize += padded;
    return true;
  }

  bool addInt(std::int32_t v)
  {
    if (mSize + 4 > kCapacity) return false;
    auto u = static_cast<std::uint32_t>(v);
    mBuffer[mSize++] = static_cast<char>((u >> 24) & 0xFF);
    mBuffer[mSize++] = static_cast<char>((u >> 16) & 0xFF);
    mBuffer[mSize++] = static_cast<char>((u >> 8) & 0xFF);
    mBuffer[mSize++] = static_cast<char>(u & 0xFF);
    return true;
  }

  std::array<char, kCapacity> mBuffer{};
  std::size_t                 mSize{0};
};

} // namespace impl
} // namespace client
} // namespace kesmo
