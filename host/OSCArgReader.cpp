/*
 * Walks the arguments of an OSC message without reading past its end. Either constructor sets the
 * end of the data, the tag string if there is one, and the position of the next argument. From
 * then on nextSize() is the bounds check the getters rest on: it answers how many bytes the next
 * argument takes, or kNone when it cannot be read whole. The getters decode only after that
 * answer, then pass the size to advance().
 */
#include "host/OSCArgReader.hpp"

#include "framework/TruncateToInteger.hpp"

#include <cmath>
#include <cstring>

namespace kesmo {
namespace client {
namespace impl {

namespace {

// Size of a string of length chars with its terminating zero, padded to a
// multiple of four.
std::size_t paddedStringSize(std::size_t length) { return (length + 4) & ~std::size_t(3); }

// Assembles the big-endian bytes by shifts, so the host's byte order does not matter: 00 00 01 02
// gives 258. The caller must have made sure that four bytes are there.
std::uint32_t read32(const char* p)
{
  unsigned char b[4];
  std::memcpy(b, p, 4);
  return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
         std::uint32_t(b[3]);
}

std::uint64_t read64(const char* p) { return (std::uint64_t(read32(p)) << 32) | read32(p + 4); }

std::int32_t asInt32(std::uint32_t bits)
{
  std::int32_t i;
  std::memcpy(&i, &bits, 4);
  return i;
}

float asFloat(std::uint32_t bits)
{
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

double asDouble(std::uint64_t bits)
{
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

// A double outside the float range becomes an infinity of its sign rather
// than an undefined conversion.
float narrow(double d)
{
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
    return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

} // namespace

OSCArgReader::OSCArgReader(const char* data, std::size_t size)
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
  // The arguments start at the next multiple of four after the tags: a terminator at offset 3
  // gives 4, one at offset 4 gives 8.
  const std::size_t padded = paddedStringSize(static_cast<std::size_t>(terminator - data));
  mPos = padded <= size ? data + padded : mEnd;
}

// Continues from where the iterator stands, taking its count as the index of the next tag. The
// iterator itself is not moved.
OSCArgReader::OSCArgReader(const sc_msg_iter& iter)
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
  // A count past the tags becomes the end position, where nextSize() answers kNone.
  if (mTag > mNumTags) mTag = mNumTags;
  mPos = iter.rdpos;
}

char OSCArgReader::nextTag(char untaggedTag) const
{
  if (!argsRemain()) return '\0';
  return mTags ? mTags[mTag] : untaggedTag;
}

// An argument that is readable but neither 'i' nor 'f' yields the default and is still passed
// over. Without tags, the four bytes are taken as an integer.
std::int32_t OSCArgReader::geti(std::int32_t defaultValue)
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

float OSCArgReader::getf(float defaultValue)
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

void OSCArgReader::skip()
{
  const std::size_t size = nextSize();
  if (size != kNone) advance(size);
}

std::size_t OSCArgReader::blobSize() const
{
  if (!argsRemain() || !mTags) return 0;
  if (mTags[mTag] == 'm') return 4;
  if (mTags[mTag] == 'b') return static_cast<std::size_t>(asInt32(read32(mPos)));
  return 0;
}

// On failure nothing is consumed, and an empty blob counts as failure; the caller can still skip()
// the argument.
bool OSCArgReader::getBlob(char* out, std::size_t capacity)
{
  const std::size_t bytes = blobSize();
  if (bytes == 0 || bytes > capacity || !out) return false;
  // A 'b' argument starts with its four-byte length, which is not copied; an 'm' argument is just
  // its four bytes.
  const char* source = mTags[mTag] == 'b' ? mPos + 4 : mPos;
  std::memcpy(out, source, bytes);
  advance(nextSize());
  return true;
}

std::size_t OSCArgReader::nextSize() const
{
  if (!mPos) return kNone;
  const std::size_t left = static_cast<std::size_t>(mEnd - mPos);
  if (!mTags) return left >= 4 ? 4 : kNone;
  if (mTag >= mNumTags) return kNone;
  switch (mTags[mTag])
  {
  case 'i':
  case 'f':
  case 'c':
  case 'r':
  case 'm':
    return left >= 4 ? 4 : kNone;
  case 'h':
  case 't':
  case 'd':
    return left >= 8 ? 8 : kNone;
  // Zero differs from kNone: these tags carry no data, but they are readable arguments.
  case 'T':
  case 'F':
  case 'N':
  case 'I':
  case '[':
  case ']':
    return 0;
  case 's':
  case 'S':
  {
    const void* terminator = std::memchr(mPos, '\0', left);
    if (!terminator) return kNone;
    const std::size_t padded =
      paddedStringSize(static_cast<std::size_t>(static_cast<const char*>(terminator) - mPos));
    // Tolerates missing padding at the end of the message: "ab" and its terminator with 3 bytes
    // left pads to 4, so 3 is returned.
    return padded < left ? padded : left;
  }
  case 'b':
  {
    if (left < 4) return kNone;
    const std::int32_t length = asInt32(read32(mPos));
    // Comparing with left - 4, which cannot wrap after the check above, rejects a negative or
    // overlong length before it is used in the sum below.
    if (length < 0 || static_cast<std::size_t>(length) > left - 4) return kNone;
    // A length of 5 takes 4 + 8 = 12 bytes.
    const std::size_t padded = 4 + ((static_cast<std::size_t>(length) + 3) & ~std::size_t(3));
    return padded < left ? padded : left;
  }
  default:
    return kNone; // a tag of unknown size: the rest cannot be read
  }
}

} // namespace impl
} // namespace client
} // namespace kesmo
