// The process's resident memory, for benchmark counters: the peak so far (getrusage's
// ru_maxrss), and a peak that can be started again, so that one run's memory can be told from
// what the process held before it. The figures cover the whole process: keep a benchmark whose
// memory matters in a binary of its own. Any thread; 0 when the system does not answer.
#pragma once

#include <cstdint>

namespace kestro::bench {

std::uint64_t peak_resident_bytes();

// Resident memory now (VmRSS).
std::uint64_t resident_bytes();
// Starts the peak again from the resident memory of now (Linux: "5" to /proc/self/clear_refs);
// false when the system refuses.
bool reset_peak_resident();
// The peak since the last reset (VmHWM).
std::uint64_t peak_resident_since_reset();
// The resident pages that map files (RssFile: the program's and its libraries' code and data
// read so far) and the anonymous ones (RssAnon: heaps, stacks), now.
std::uint64_t resident_file_bytes();
std::uint64_t resident_anonymous_bytes();

// The same for another process of this user (an extension the benchmark started).
std::uint64_t resident_bytes_of(int pid);
bool reset_peak_resident_of(int pid);
std::uint64_t peak_resident_since_reset_of(int pid);
std::uint64_t resident_anonymous_bytes_of(int pid);

}  // namespace kestro::bench
