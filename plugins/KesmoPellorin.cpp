// The KesmoPellorin plug-in: the shared framework bound to the Pellorin player.
#include "host/PluginEntry.hpp"
#include "players/pellorin/PellorinClient.hpp"

KESMO_DEFINE_PLUGIN(KesmoPellorin, kesmo::client::pellorin::PellorinClient)
