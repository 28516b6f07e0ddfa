#pragma once

#include "../framework/Result.hpp"

#include <ostream>

struct World;

namespace kesmo {
namespace client {
namespace impl {

/// Writes a Result as its console line: Errors always, Warnings only without
/// a world or with the server's verbosity above 0, a cancelled task as its
/// own two-line form, nothing for Ok. Never flushes.
void printResultTo(std::ostream& out, const char* name, const World* world, const Result& result);

/// "Tarnivo: version <revision>", flushed.
void printVersionTo(std::ostream& out);

} // namespace impl
} // namespace client
} // namespace kesmo
