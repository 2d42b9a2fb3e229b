// A logging statement that every sink filters out allocates nothing. Counts allocations by
// replacing the global allocation functions for this test binary (counting only while a
// thread has asked for it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "core/log/capture_sink.h"
#include "core/log/dispatcher.h"
#include "core/log/log.h"

namespace {
thread_local bool t_counting = false;
thread_local int t_allocations = 0;

void* allocate(std::size_t size) {
  if (t_counting) ++t_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace kestro::log {
namespace {

TEST(LogNoAllocationTest, FilteredStatementsAllocateNothing) {
  auto sink = std::make_shared<CaptureSink>();
  ScopedLayer layer(
      {sink, std::make_shared<ReloadableFilter>(LevelFilter::parse("kestro_desktop=info"))});
  const std::string long_text(200, 'x');
  const auto filtered = [&] {
    KESTRO_LOG_DEBUG("kestro_desktop_lib::sync", "Filtered by level",
                     field("a_rather_long_field_name", long_text));
    KESTRO_LOG_ERROR("hyper::client", "Filtered by target",
                     field("a_rather_long_field_name", long_text));
  };
  filtered();  // first run initialises the statements' caches
  t_counting = true;
  t_allocations = 0;
  for (int i = 0; i < 10; ++i) filtered();
  t_counting = false;
  EXPECT_EQ(t_allocations, 0);
  EXPECT_TRUE(sink->events().empty());

  // The same statement shape does allocate when the event passes (the counter works).
  t_counting = true;
  KESTRO_LOG_INFO("kestro_desktop_lib::sync", "Passes",
                  field("a_rather_long_field_name", long_text));
  t_counting = false;
  EXPECT_GT(t_allocations, 0);
  EXPECT_EQ(sink->events().size(), 1U);
}

}  // namespace
}  // namespace kestro::log
