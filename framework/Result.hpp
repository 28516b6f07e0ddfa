#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>

namespace kesmo {
namespace client {

/// Outcome of a fallible operation: a status and an accumulated free text.
/// Texts are built by streaming each piece in turn with no separator, so
/// callers decide where the blanks go.
class Result
{
public:
  enum class Status : std::int32_t
  {
    kOk = 0,
    kWarning = 1,
    kError = 2,
    kCancelled = 3
  };

  Result() = default;

  template <typename... Args>
  explicit Result(Status status, Args&&... args) : mStatus(status)
  {
    addMessage(std::forward<Args>(args)...);
  }

  Result(const Result& other) : mStatus(other.mStatus) { mText << other.mText.str(); }
  Result(Result&& other) noexcept = default;

  Result& operator=(const Result& other)
  {
    if (this != &other)
    {
      mStatus = other.mStatus;
      mText.str(other.mText.str());
      mText.clear();
      mText.seekp(0, std::ios_base::end);
    }
    return *this;
  }
  Result& operator=(Result&& other) noexcept = default;

  Status status() const noexcept { return mStatus; }
  void   set(Status status) noexcept { mStatus = status; }
  bool   ok() const noexcept { return mStatus == Status::kOk; }

  std::string message() const { return mText.str(); }

  /// Appends every argument to the text, in order, in the stream's default
  /// formatting. The status is left alone.
  template <typename... Args>
  Result& addMessage(Args&&... args)
  {
    (mText << ... << std::forward<Args>(args));
    return *this;
  }

  void reset()
  {
    mStatus = Status::kOk;
    mText.str(std::string());
    mText.clear();
  }

private:
  Status             mStatus{Status::kOk};
  std::ostringstream mText;
};

inline Result Error(const std::string& text) { return Result(Result::Status::kError, text); }

inline Result OK() { return Result(); }

/// Result of a client message. Messages in this system return no value, so
/// only the void form exists; it is used exactly as a Result.
template <typename T>
class MessageResult;

template <>
class MessageResult<void> : public Result
{
public:
  MessageResult() = default;
  MessageResult(const Result& r) : Result(r) {}
  MessageResult(Result&& r) : Result(std::move(r)) {}
  using Result::Result;
};

} // namespace client
} // namespace kesmo
