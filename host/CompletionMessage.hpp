#pragma once

#include "host/OSCArgReader.hpp"

#include <SC_InterfaceTable.h>

struct World;

namespace kesmo {
namespace client {
namespace impl {

/// The optional completion message after a command's own arguments: a blob
/// (or a four-byte 'm' argument), copied into the server's real-time pool
/// for the duration of the host call that starts the command (the host keeps
/// its own copy). Any other last argument is no completion message. Real-time
/// thread only.
class CompletionMessage
{
public:
  CompletionMessage(InterfaceTable* ft, World* world, OSCArgReader& args);
  ~CompletionMessage();

  CompletionMessage(const CompletionMessage&) = delete;
  CompletionMessage& operator=(const CompletionMessage&) = delete;

  /// The pool could not hold the copy; the command is dropped.
  bool  failed() const { return mFailed; }
  int   size() const { return mSize; }
  void* data() const { return mData; }

private:
  InterfaceTable* mTable;
  World*          mWorld;
  char*           mData{nullptr};
  int             mSize{0};
  bool            mFailed{false};
};

} // namespace impl
} // namespace client
} // namespace kesmo
