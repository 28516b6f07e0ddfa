#pragma once

#include <sc_msg_iter.h>

#include <cstddef>
#include <cstdint>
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
  OSCArgReader(const char* data, std::size_t size);

  /// Continues from where the server's reader stands (for example after the
  /// command name of a plug-in command). Its fields are checked, not
  /// trusted: a position outside the packet or an unterminated tag string
  /// leaves nothing to read.
  explicit OSCArgReader(const sc_msg_iter& iter);

  bool hasTags() const { return mTags != nullptr; }

  /// Whether another argument can be read.
  bool argsRemain() const { return nextSize() != kNone; }

  /// The type tag of the next argument, '\0' when none remains; for a
  /// message without tags, untaggedTag.
  char nextTag(char untaggedTag = 'f') const;

  /// The next argument as a 32-bit integer.
  std::int32_t geti(std::int32_t defaultValue = 0);

  /// The next argument as a 32-bit float.
  float getf(float defaultValue = 0.f);

  /// Steps over the next argument, whatever it is.
  void skip();

  /// Bytes of the next argument as raw data: a blob's length, 4 for an 'm'
  /// argument, 0 for anything else or when nothing readable remains.
  std::size_t blobSize() const;

  /// Copies the next blob or 'm' argument (blobSize() bytes) to out and
  /// steps over it. Returns false, and stays, when the next argument is not
  /// one or capacity is too small.
  bool getBlob(char* out, std::size_t capacity);

  /// Index of the next argument (its position in the tag string).
  std::size_t argumentIndex() const { return mTag; }

private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // Bytes the next argument occupies, padding included but cut at the end of
  // the packet; kNone when there is no next argument or it does not fit.
  std::size_t nextSize() const;

  void advance(std::size_t size)
  {
    mPos += size;
    if (mTags) ++mTag;
  }

  const char* mTags{nullptr}; // first tag after the ',', or null without tags
  std::size_t mNumTags{0};
  std::size_t mTag{0};       // index of the next argument's tag
  const char* mPos{nullptr}; // start of the next argument's data
  const char* mEnd{nullptr};
};

} // namespace impl
} // namespace client
} // namespace kesmo
