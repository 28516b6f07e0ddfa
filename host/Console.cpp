/*
 * Formats results and the revision as text on whichever stream the caller passes.
 */
#include "Console.hpp"

#include <KesmoRevision.hpp>
#include <SC_World.h>

namespace kesmo {
namespace client {
namespace impl {

void printResultTo(std::ostream& out, const char* name, const World* world, const Result& result)
{
  switch (result.status())
  {
  case Result::Status::kError:
    out << "ERROR: " << name << " - " << result.message() << '\n';
    break;
  case Result::Status::kCancelled:
    out << name << ": Task cancelled\n" << '\n';
    break;
  case Result::Status::kWarning:
    // A null world counts as verbose; it is tested first because mVerbosity is read through the
    // pointer. At verbosity 0 the warning is dropped.
    if (!world || world->mVerbosity > 0) out << "WARNING: " << name << " - " << result.message() << '\n';
    break;
  default:
    break;
  }
}

void printVersionTo(std::ostream& out) { out << "Tarnivo: version " << kRevision << std::endl; }

} // namespace impl
} // namespace client
} // namespace kesmo
