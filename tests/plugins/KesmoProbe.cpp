// Test-only plug-in around the probe client; never installed.
#include "host/PluginEntry.hpp"
#include "tests/plugins/ProbeClient.hpp"

KESMO_DEFINE_PLUGIN(KesmoProbe, kesmo::client::probe::ProbeClient)
