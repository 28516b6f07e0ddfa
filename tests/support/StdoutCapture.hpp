#pragma once

#include <iostream>
#include <sstream>
#include <string>

namespace kesmo {
namespace test {

/// Redirects std::cout into a string for its lifetime.
class StdoutCapture
{
public:
  StdoutCapture() : mPrevious(std::cout.rdbuf(mText.rdbuf())) {}
  ~StdoutCapture() { std::cout.rdbuf(mPrevious); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string text() const { return mText.str(); }

private:
  std::ostringstream mText;
  std::streambuf*    mPrevious;
};

} // namespace test
} // namespace kesmo
