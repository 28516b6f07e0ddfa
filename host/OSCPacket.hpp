#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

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
    return message(address, args.data(), N);
  }

  /// The same with count integers from args.
  bool message(const char* address, const std::int32_t* args, std::size_t count);

  const char* data() const { return mBuffer.data(); }
  std::size_t size() const { return mSize; }

private:
  bool addString(const char* s);
  bool addIntTags(std::size_t count);
  bool addInt(std::int32_t v);

  std::array<char, kCapacity> mBuffer{};
  std::size_t                 mSize{0};
};

} // namespace impl
} // namespace client
} // namespace kesmo
