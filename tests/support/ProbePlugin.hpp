#pragma once

// The probe client bound to the framework as the plug-in "KesmoProbe", for
// in-process tests of the host binding.

#include "host/KesmoSCWrapper.hpp"
#include "framework/ClientWrapper.hpp"
#include "tests/plugins/ProbeClient.hpp"

namespace kesmo {
namespace test {

using ProbeWrapper = client::ClientWrapper<client::probe::ProbeClient>;
using ProbeHost = client::KesmoSCWrapper<ProbeWrapper>;
using ProbeTable = ProbeHost::NRT;

inline void loadProbe(InterfaceTable* ft) { ProbeHost::setup(ft, "KesmoProbe"); }

/// The values of a full "/new" or "/setParams" after the identifier.
inline OSCMessageBuilder& probeValues(OSCMessageBuilder& b, int source = -1, int delayMs = 0, int output = -1)
{
  return b.i(source).i(delayMs).i(output).i(1024).i(-1).i(-1).i(16384);
}

} // namespace test
} // namespace kesmo
