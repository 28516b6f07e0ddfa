#pragma once

#include "framework/TruncateToInteger.hpp"

#include <sc_msg_iter.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace kesmo {
namespace client {
namespace impl {

/// Reads the arguments of an OSC message without trusting it. The server's
/// own reader takes blob lengths and string ends from the packet unchecked
/// and miscounts blobs and unknown tags; this one looks at every type tag
/// itself and checks every step against the end of the packet.
///
/// The argument list ends at the first argument that does not lie wholly
/// inside the packet (a blob whose length is negative or runs past the end,
/// a string without its terminating zero, a number cut short) or whose tag
/// has no known size. Values follow the server's reader: geti takes 'i' and
/// truncates 'f' toward zero (NaN gives 0, out-of-range values saturate);
/// getf takes 'f', and converts 'i' and 'd'; any other argument (string,
/// blob, ...) is stepped over and reads as the given default. A message
/// without a type tag string is read as raw 4-byte values.
class OSCArgReader
{
public:
  /// Nothing to read.
  OSCArgReader() = default;

  /// The arguments of a message body: the type tag string (beginning with
  /// ',') followed by the argument data, size bytes in all.
  OSCArgReader(const char* data, std::size_t size)
  {
    if (!data || size == 0) return;
    mEnd = data + size;
    if (data[0] != ',')
    {
      mPos = data;
      return;
    }
    const char* terminator = static_cast<const char*>(std::memchr(data, '\0', size));
    if (!terminator) return; // a tag string without its end: nothing is readable
    mTags = data + 1;
    mNumTags = static_cast<std::size_t>(terminator - mTags);
    const std::size_t padded = paddedStringSize(static_cast<std::size_t>(terminator - data));
    mPos = padded <= size ? data + padded : mEnd;
  }

  /// Continues from where the server's reader stands (for example after the
  /// command name of a plug-in command). Its fields are checked, not
  /// trusted: a position outside the packet or an unterminated tag string
  /// leaves nothing to read.
  explicit OSCArgReader(const sc_msg_iter& iter)
  {
    if (!iter.data || !iter.endpos || iter.endpos <= iter.data) return;
    const char* begin = iter.data;
    const char* end = iter.endpos;
    if (iter.rdpos < begin || iter.rdpos > end) return;
    mEnd = end;
    if (!iter.tags)
    {
      mPos = iter.rdpos;
      return;
    }
    if (iter.tags < begin || iter.tags >= end) return;
    const char* terminator =
      static_cast<const char*>(std::memchr(iter.tags, '\0', static_cast<std::size_t>(end - iter.tags)));
    if (!terminator || iter.count < 0) return;
    mTags = iter.tags;
    mNumTags = static_cast<std::size_t>(terminator - iter.tags);
    mTag = static_cast<std::size_t>(iter.count);
    if (mTag > mNumTags) mTag = mNumTags;
    mPos = iter.rdpos;
  }

  bool hasTags() const { return mTags != nullptr; }

  /// Whether another argument can be read.
  bool argsRemain() const { return nextSize() != kNone; }

  /// The type tag of the next argument, '\0' when none remains; for a
  /// message without tags, untaggedTag.
  char nextTag(char untaggedTag = 'f') const
  {
    if (!argsRemain()) return '\0';
    return mTags ? mTags[mTag] : untaggedTag;
  }

  /// The next argument as a 32-bit integer.
  std::int32_t geti(std::int32_t defaultValue = 0)
  {
    const std::size_t size = nextSize();
    if (size == kNone) return defaultValue;
    const char   tag = mTags ? mTags[mTag] : 'i';
    std::int32_t value = defaultValue;
    if (tag == 'i')
      value = asInt32(read32(mPos));
    else if (tag == 'f')
      value = truncateToInt32(asFloat(read32(mPos)));
    advance(size);
    return value;
  }

  /// The next argument as a 32-bit float.
  float getf(float defaultValue = 0.f)
  {
    const std::size_t size = nextSize();
    if (size == kNone) return defaultValue;
    const char tag = mTags ? mTags[mTag] : 'f';
    float      value = defaultValue;
    if (tag == 'f')
      value = asFloat(read32(mPos));
    else if (tag == 'i')
      value = static_cast<float>(asInt32(read32(mPos)));
    else if (tag == 'd')
      value = narrow(asDouble(read64(mPos)));
    advance(size);
    return value;
  }

  /// Steps over the next argument, whatever it is.
  void skip()
  {
    const std::size_t size = nextSize();
    if (size != kNone) advance(size);
  }

  /// Bytes of the next argument as raw data: a blob's length, 4 for an 'm'
  /// argument, 0 for anything else or when nothing readable remains.
  std::size_t blobSize() const
  {
    if (!argsRemain() || !mTags) return 0;
    if (mTags[mTag] == 'm') return 4;
    if (mTags[mTag] == 'b') return static_cast<std::size_t>(asInt32(read32(mPos)));
    return 0;
  }

  /// Copies the next blob or 'm' argument (blobSize() bytes) to out and
  /// steps over it. Returns false, and stays, when the next argument is not
  /// one or capacity is too small.
  bool getBlob(char* out, std::size_t capacity)
  {
    const std::size_t bytes = blobSize();
    if (bytes == 0 || bytes > capacity || !out) return false;
    const char* source = mTags[mTag] == 'b' ? mPos + 4 : mPos;
    std::memcpy(out, source, bytes);
    advance(nextSize());
    return true;
  }

  /// Index of the next argument (its position in the tag string).
  std::size_t argumentIndex() const { return mTag; }

private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // Size of a string of length chars with its terminating zero, padded to
  // a multiple of four.
  static std::size_t paddedStringSize(std::size_t length) { return (length + 4) & ~std::size_t(3); }

  static std::uint32_t read32(const char* p)
  {
    unsigned char b[4];
    std::memcpy(b, p, 4);
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
           std::uint32_t(b[3]);
  }

  static std::uint64_t read64(const char* p) { return (std::uint64_t(read32(p)) << 32) | read32(p + 4); }

  static std::int32_t asInt32(std::uint32_t bits)
  {
    std::int32_t i;
    std::memcpy(&i, &bits, 4);
    return i;
  }

  static float asFloat(std::uint32_t bits)
  {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }

  static double asDouble(std::uint64_t bits)
  {
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }

  // A double outside the float range becomes an infinity of its sign rather
  // than an undefined conversion.
  static float narrow(double d)
  {
    if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
    if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
      return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
  }

  std::size_t remaining() const { return static_cast<std::size_t>(mEnd - mPos); }

  // Bytes the next argument occupies, padding included but cut at the end of
  // the packet; kNone when there is no next argument or it does not fit.
  std::size_t nextSize() const
  {
    if (!mPos) return kNone;
    const std::size_t left = remaining();
    if (!mTags) return left >= 4 ? 4 : kNone;
    if (mTag >= mNumTags) return kNone;
    switch (mTags[mTag])
    {
    case 'i':
    case 'f':
    case 'c':
    case 'r':
    case 'm': return left >= 4 ? 4 : kNone;
    case 'h':
    case 't':
    case 'd': return left >= 8 ? 8 : kNone;
    case 'T':
    case 'F':
    case 'N':
    case 'I':
    case '[':
    case ']': return 0;
    case 's':
    case 'S':
    {
      const void* terminator = std::memchr(mPos, '\0', left);
      if (!terminator) return kNone;
      const std::size_t padded =
        paddedStringSize(static_cast<std::size_t>(static_cast<const char*>(terminator) - mPos));
      return padded < left ? padded : left;
    }
    case 'b':
    {
      if (left < 4) return kNone;
      const std::int32_t length = asInt32(read32(mPos));
      if (length < 0 || static_cast<std::size_t>(length) > left - 4) return kNone;
      const std::size_t padded = 4 + ((static_cast<std::size_t>(length) + 3) & ~std::size_t(3));
      return padded < left ? padded : left;
    }
    default: return kNone; // a tag of unknown size: the rest cannot be read
    }
  }

  void advance(std::size_t size)
  {
    mPos += size;
    if (mTags) ++mTag;
  }

  const char* mTags{nullptr}; // first tag after the ',', or null without tags
  std::size_t mNumTags{0};
  std::size_t mTag{0};        // index of the next argument's tag
  const char* mPos{nullptr};  // start of the next argument's data
  const char* mEnd{nullptr};
};

} // namespace impl
} // namespace client
} // namespace kesmo
