// The KesmoTalmera plug-in: the shared framework bound to the talmera player.
#include "host/PluginEntry.hpp"

namespace {
struct PendingClient {};
} // namespace

KESMO_DEFINE_PLUGIN(KesmoTalmera, PendingClient)
