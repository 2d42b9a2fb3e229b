// The process's peak resident memory so far (getrusage's ru_maxrss), for benchmark counters.
// The figure covers the whole process: keep a benchmark whose memory matters in a binary of
// its own. Any thread; 0 when the system does not answer.
#pragma once

#include <cstdint>

namespace kestro::bench {

std::uint64_t peak_resident_bytes();

}  // namespace kestro::bench
