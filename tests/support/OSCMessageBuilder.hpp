#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kesmo {
namespace test {

/// Builds the argument part of an OSC message (the type tag string, then the
/// argument data, big-endian and padded to four bytes), as a plug-in
/// command receives it. Well-formed by default; raw() and tag() let a test
/// write malformed data on purpose.
class OSCMessageBuilder
{
public:
  OSCMessageBuilder& i(std::int32_t v)
  {
    mTags += 'i';
    put32(static_cast<std::uint32_t>(v));
    return *this;
  }

  OSCMessageBuilder& f(float v)
  {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    mTags += 'f';
    put32(bits);
    return *this;
  }

  OSCMessageBuilder& d(double v)
  {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    mTags += 'd';
    put32(static_cast<std::uint32_t>(bits >> 32));
    put32(static_cast<std::uint32_t>(bits));
    return *this;
  }

  OSCMessageBuilder& s(const std::string& v)
  {
    mTags += 's';
    putString(v);
    return *this;
  }

  OSCMessageBuilder& b(const std::vector<char>& bytes)
  {
    mTags += 'b';
    put32(static_cast<std::uint32_t>(bytes.size()));
    mData.insert(mData.end(), bytes.begin(), bytes.end());
    while (mData.size() % 4) mData.push_back(0);
    return *this;
  }

  /// A tag without data, and data without a tag.
  OSCMessageBuilder& tag(char t)
  {
    mTags += t;
    return *this;
  }
  OSCMessageBuilder& raw32(std::uint32_t v)
  {
    put32(v);
    return *this;
  }

  /// Tag string (with its ',' and padding) followed by the data.
  std::vector<char> bytes() const
  {
    std::vector<char> out;
    const std::string tags = "," + mTags;
    out.insert(out.end(), tags.begin(), tags.end());
    out.push_back(0);
    while (out.size() % 4) out.push_back(0);
    out.insert(out.end(), mData.begin(), mData.end());
    return out;
  }

  /// The data alone, for a message without type tags.
  const std::vector<char>& data() const { return mData; }

private:
  void put32(std::uint32_t v)
  {
    mData.push_back(static_cast<char>(v >> 24));
    mData.push_back(static_cast<char>(v >> 16));
    mData.push_back(static_cast<char>(v >> 8));
    mData.push_back(static_cast<char>(v));
  }

  void putString(const std::string& v)
  {
    mData.insert(mData.end(), v.begin(), v.end());
    mData.push_back(0);
    while (mData.size() % 4) mData.push_back(0);
  }

  std::string       mTags;
  std::vector<char> mData;
};

} // namespace test
} // namespace kesmo
