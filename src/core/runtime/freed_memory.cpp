#include "core/runtime/freed_memory.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

namespace kestro::runtime {

void return_freed_memory() { ::malloc_trim(0); }

void return_freed_memory_as_it_goes() {
  // Below 16 MiB a download gave back and faulted in again the top that each 4 MiB range had
  // used (4 MiB: a first read of 64 MiB took three times as long), and at 1 MiB a listing of
  // 10,000 items through the host did so several times per call and was a third slower.
  ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
  // A fixed trim threshold also fixes the size from which a block is mapped on its own, at
  // 128 KiB: every large vector or answer of a listing would then be mapped, faulted in and
  // unmapped anew, which made that listing half as fast. 32 MiB is where the allocator's own
  // threshold would have ended.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // One heap for all threads: the extension's threads mostly wait on the kernel, the network
  // and the database, and heaps of their own held 3-4 MiB of free memory each after a few
  // minutes of use that nothing could give back (a listing, a read and a download were as
  // fast with one heap).
  ::mallopt(M_ARENA_MAX, 1);
}

std::string small_heap_tunables(const char* inherited) {
  std::string tunables = "glibc.malloc.tcache_count=0:glibc.pthread.stack_cache_size=0";
  if (inherited != nullptr && *inherited != '\0') tunables.append(":").append(inherited);
  return tunables;
}

namespace {

std::int64_t cpu_microseconds() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  auto micros = [](const timeval& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000 + t.tv_usec;
  };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

constexpr std::int64_t kWorkWorthATrimMicroseconds = 1'000;

// Checked every tenth of the period while there is work: the trim comes once the work has
// stopped (so a figure read when the process has gone quiet is the trimmed one), or after a
// whole period of work that goes on. A quiet process is checked less and less often, down to
// once a period: idle, it wakes once every `every` instead of ten times.
void return_after_work(const CancellationToken& stop, std::chrono::milliseconds every) {
  const auto tick = std::max<std::chrono::milliseconds>(every / 10, std::chrono::milliseconds(1));
  const int ticks_per_period = static_cast<int>(every / tick);
  std::int64_t seen = cpu_microseconds();
  int worked_ticks = 0;
  std::chrono::milliseconds wait = tick;
  while (!stop.wait_for(wait)) {
    const std::int64_t now = cpu_microseconds();
    const bool worked = now - seen > kWorkWorthATrimMicroseconds;
    seen = now;
    wait = worked || worked_ticks > 0 ? tick : std::min<std::chrono::milliseconds>(wait * 2, every);
    if (worked && ++worked_ticks < ticks_per_period) continue;
    if (worked_ticks == 0) continue;
    worked_ticks = 0;
    return_freed_memory();
    seen = cpu_microseconds();  // the trim's own time is not work
  }
}

}  // namespace

Result<std::unique_ptr<FreedMemoryReturner>> FreedMemoryReturner::start(
    std::chrono::milliseconds every) {
  std::unique_ptr<FreedMemoryReturner> returner(new FreedMemoryReturner);
  KESTRO_ASSIGN_OR_RETURN(returner->thread_,
                          spawn({.name = "freed-memory"}, [stop = returner->stop_, every] {
                            return_after_work(stop, every);
                          }));
  return returner;
}

FreedMemoryReturner::~FreedMemoryReturner() { stop_.cancel(); }

}  // namespace kestro::runtime
