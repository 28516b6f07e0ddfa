// The KesmoPellorin plug-in: the shared framework bound to the pellorin player.
#include "host/PluginEntry.hpp"

namespace {
struct PendingClient {};
} // namespace

KESMO_DEFINE_PLUGIN(KesmoPellorin, PendingClient)
