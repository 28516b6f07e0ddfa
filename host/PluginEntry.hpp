#pragma once

#include "host/Export.hpp"
#include "host/KesmoSCWrapper.hpp"
#include "framework/ClientWrapper.hpp"

#include <SC_InterfaceTable.h>

/// Defines the three C entry points the server looks for in a plug-in.
#define KESMO_DEFINE_PLUGIN(NAME, CLIENT)                                                   \
  extern "C" KESMO_EXPORT int  api_version() { return sc_api_version; }                      \
  extern "C" KESMO_EXPORT int  server_type() { return sc_server_scsynth; }                   \
  extern "C" KESMO_EXPORT void load(InterfaceTable* table)                                   \
  {                                                                                          \
    ::kesmo::client::KesmoSCWrapper<::kesmo::client::ClientWrapper<CLIENT>>::setup(table, #NAME);                          \
  }
