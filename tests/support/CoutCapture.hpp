#pragma once

#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

namespace kesmo {
namespace test {

/// Collects everything written to std::cout while it lives. Writes from
/// several threads at once (the server's two threads print) are serialised.
class CoutCapture
{
public:
  CoutCapture() : mPrevious(std::cout.rdbuf(&mBuffer)) {}
  ~CoutCapture() { std::cout.rdbuf(mPrevious); }
  CoutCapture(const CoutCapture&) = delete;
  CoutCapture& operator=(const CoutCapture&) = delete;

  std::string text() const { return mBuffer.text(); }

private:
  class LockedBuffer : public std::streambuf
  {
  public:
    std::string text() const
    {
      std::lock_guard<std::mutex> lock(mMutex);
      return mText;
    }

  protected:
    int_type overflow(int_type c) override
    {
      if (c != traits_type::eof())
      {
        std::lock_guard<std::mutex> lock(mMutex);
        mText.push_back(traits_type::to_char_type(c));
      }
      return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mText.append(s, static_cast<std::size_t>(n));
      return n;
    }

  private:
    mutable std::mutex mMutex;
    std::string        mText;
  };

  LockedBuffer    mBuffer;
  std::streambuf* mPrevious;
};

} // namespace test
} // namespace kesmo
