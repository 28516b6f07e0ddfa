#pragma once

#include <iostream>
#include <sstream>
#include <string>

namespace kesmo {
namespace test {

/// Collects everything written to std::cout while it lives.
class CoutCapture
{
public:
  CoutCapture() : mPrevious(std::cout.rdbuf(mText.rdbuf())) {}
  ~CoutCapture() { std::cout.rdbuf(mPrevious); }
  CoutCapture(const CoutCapture&) = delete;
  CoutCapture& operator=(const CoutCapture&) = delete;

  std::string text() const { return mText.str(); }

private:
  std::ostringstream mText;
  std::streambuf*    mPrevious;
};

} // namespace test
} // namespace kesmo
