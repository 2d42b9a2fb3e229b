/*
 * Checks that small_heap_tunables puts its own settings first and appends an inherited value after
 * a colon.
 */
#include "core/runtime/freed_memory.h"

#include <gtest/gtest.h>

namespace kestro::runtime {
namespace {

TEST(SmallHeapTunables, ComeFirstSoThatTheUsersOwnSettingsWin) {
  constexpr const char* kOurs = "glibc.malloc.tcache_count=0:glibc.pthread.stack_cache_size=0";
  struct Case {
    const char* inherited;
    std::string expected;
  };
  // Null and empty input both give just `kOurs`, without a trailing colon.
  const Case cases[] = {
      {nullptr, kOurs},
      {"", kOurs},
      {"glibc.malloc.tcache_count=7", std::string(kOurs) + ":glibc.malloc.tcache_count=7"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(small_heap_tunables(c.inherited), c.expected) << (c.inherited ? c.inherited : "null");
}

}  // namespace
}  // namespace kestro::runtime
