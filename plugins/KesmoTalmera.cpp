// The KesmoTalmera plug-in: the shared framework bound to the Talmera player.
#include "host/PluginEntry.hpp"
#include "players/talmera/TalmeraClient.hpp"

KESMO_DEFINE_PLUGIN(KesmoTalmera, kesmo::client::talmera::TalmeraClient)
