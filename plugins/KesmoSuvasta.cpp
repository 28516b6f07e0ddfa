// The KesmoSuvasta plug-in: the shared framework bound to the suvasta player.
#include "host/PluginEntry.hpp"

namespace {
struct PendingClient {};
} // namespace

KESMO_DEFINE_PLUGIN(KesmoSuvasta, PendingClient)
