#pragma once

#include "Export.hpp"

struct InterfaceTable;
struct World;

namespace kesmo {
namespace client {

/// Heap copy of a reply address; null gives null.
KESMO_EXPORT void* copyReplyAddress(void* address);
/// Frees a heap copy; null does nothing.
KESMO_EXPORT void deleteReplyAddress(void* copy);
/// Copy placed in the server's real-time pool; null gives null.
KESMO_EXPORT void* copyReplyAddress(InterfaceTable* ft, World* world, void* address);
/// Returns a real-time pool copy to the pool; null does nothing.
KESMO_EXPORT void deleteReplyAddress(InterfaceTable* ft, World* world, void* copy);
/// Sends a packet through the reply function stored in the address.
KESMO_EXPORT void SendReply(void* address, const char* packet, int size);

} // namespace client
} // namespace kesmo
