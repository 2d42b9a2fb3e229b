// Failure messages show the sync's containers as their text ("Workspace(\"ws-1\")") instead of
// dumping their bytes; include this header in a test that compares them.
#pragma once

#include <ostream>

#include "sync/nodes/container_kind.h"

namespace kestro::sync {

inline void PrintTo(const ContainerKind& kind, std::ostream* os) { *os << to_string(kind); }

}  // namespace kestro::sync
