// The KesmoSuvasta plug-in: the shared framework bound to the Suvasta player.
#include "host/PluginEntry.hpp"
#include "players/suvasta/SuvastaClient.hpp"

KESMO_DEFINE_PLUGIN(KesmoSuvasta, kesmo::client::suvasta::SuvastaClient)
