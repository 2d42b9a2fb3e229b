// File contents for transfer tests: bytes that differ from position to position (a xorshift
// sequence with a fixed seed), so that a range written to or read from the wrong place shows.
// The same size always gives the same bytes. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>

namespace kestro::testing {

std::string pattern_bytes(std::size_t size);

}  // namespace kestro::testing
