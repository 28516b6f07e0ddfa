#pragma once

#include <string>
#include <utility>

namespace kesmo {
namespace algorithm {

/// What an algorithm that can refuse its input reports: success, or the
/// reason it failed in words a user can read. The players turn a failure
/// into their own error result.
class Outcome
{
public:
  /// Success.
  Outcome() = default;

  static Outcome failure(std::string reason) { return Outcome(std::move(reason)); }

  bool               ok() const noexcept { return mOk; }
  const std::string& message() const noexcept { return mMessage; }

private:
  explicit Outcome(std::string reason) : mOk(false), mMessage(std::move(reason)) {}

  bool        mOk{true};
  std::string mMessage;
};

} // namespace algorithm
} // namespace kesmo
