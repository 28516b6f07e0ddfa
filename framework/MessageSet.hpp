#pragma once

#include <cstddef>
#include <tuple>

namespace kesmo {
namespace client {

/// One message a client answers: its name and the member function that runs
/// it (no arguments, returns a MessageResult).
template <typename Method>
struct MessageDescriptor
{
  const char* name;
  Method      method;
};

template <typename Method>
constexpr MessageDescriptor<Method> makeMessage(const char* name, Method method)
{
  return {name, method};
}

/// A client's ordered message list.
template <typename... Messages>
constexpr auto defineMessages(Messages... messages)
{
  return std::make_tuple(messages...);
}

} // namespace client
} // namespace kesmo
