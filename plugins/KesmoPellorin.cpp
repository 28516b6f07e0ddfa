// The KesmoPellorin plug-in: the shared framework bound to the pellorin player.
#include "host/Console.hpp"
#include "host/Export.hpp"

#include <SC_PlugIn.h>
#include <iostream>

namespace {
void doVersion(World*, void*, sc_msg_iter*, void*) { kesmo::client::impl::printVersionTo(std::cout); }
void doVersionUnit(Unit*, sc_msg_iter*) { kesmo::client::impl::printVersionTo(std::cout); }
} // namespace

extern "C" KESMO_EXPORT int  api_version() { return sc_api_version; }
extern "C" KESMO_EXPORT int  server_type() { return sc_server_scsynth; }
extern "C" KESMO_EXPORT void load(InterfaceTable* ft)
{
  ft->fDefineUnitCmd("KesmoPellorin", "version", doVersionUnit);
  ft->fDefinePlugInCmd("/KesmoPellorin/version", doVersion, nullptr);
}
