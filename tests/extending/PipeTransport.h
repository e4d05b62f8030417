// A transport of the tests' own: two ends in one process joined by a pair
// of pipes, the one's writes the other's reads. docs/extending.md ("A new
// transport") walks through it; PipeScheme.cpp reaches it as "pipe:NAME".
#pragma once

#include <Kel/Ptr>
#include <Kel/String>
#include <Kel/Transport>

#include <utility>

namespace Extending {

// Two connected ends, each reading the pipe the other writes; description()
// is description on both.
std::pair<Kel::Ptr<Kel::Transport>, Kel::Ptr<Kel::Transport>>
pipeTransportPair(Kel::String8 const& description);

} // namespace Extending
