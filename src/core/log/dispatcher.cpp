#include "core/log/dispatcher.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "core/log/callsite.h"
#include "core/log/span_stack.h"

namespace kestro::log {
namespace detail {

constinit std::atomic<std::uint8_t> g_max_level{kNothingEnabled};
constinit std::atomic<std::uint64_t> g_generation{1};

namespace {

struct LayerEntry {
  LayerId id = 0;
  Layer layer;
};
using LayerSet = std::vector<LayerEntry>;

struct Registry {
  std::mutex mutex;  // serialises changes of the set and of the derived level check
  std::atomic<std::shared_ptr<const LayerSet>> layers{std::make_shared<const LayerSet>()};
  LayerId next_id = 1;
};

// Never destroyed, so that logging from static destructors finds a valid registry.
Registry& registry() {
  static Registry* const instance = new Registry();
  return *instance;
}

// Called with the registry's mutex held, so that concurrent changes cannot store their
// derived values out of order.
void refresh_locked(const LayerSet& layers) {
  std::uint8_t most_verbose = kNothingEnabled;
  for (const auto& entry : layers) {
    std::optional<Level> level =
        entry.layer.filter ? entry.layer.filter->max_level() : std::optional(Level::Trace);
    if (level) most_verbose = std::min(most_verbose, static_cast<std::uint8_t>(*level));
  }
  g_max_level.store(most_verbose, std::memory_order_release);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

std::uint64_t thread_id() noexcept {
  thread_local const std::uint64_t id = static_cast<std::uint64_t>(::gettid());
  return id;
}

// Set while this thread hands an event to the sinks: events a sink logs are dropped.
thread_local bool t_dispatching = false;

}  // namespace

void refresh_interest() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  refresh_locked(*r.layers.load(std::memory_order_acquire));
}

bool interested(Level level, std::string_view target) noexcept {
  try {
    const auto layers = registry().layers.load(std::memory_order_acquire);
    for (const auto& entry : *layers) {
      if (!entry.layer.filter || entry.layer.filter->enabled(level, target)) return true;
    }
  } catch (...) {
    // A filter that cannot take its lock counts as not interested.
  }
  return false;
}

void dispatch(Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields) noexcept {
  if (t_dispatching) return;
  t_dispatching = true;
  struct Reset {
    ~Reset() { t_dispatching = false; }
  } reset;
  try {
    const auto layers = registry().layers.load(std::memory_order_acquire);
    const auto spans = current_spans();
    Event event;
    event.level = level;
    event.target = target;
    event.message = message;
    event.fields = std::span<const Field>(fields.begin(), fields.size());
    event.spans = spans;
    event.timestamp = std::chrono::system_clock::now();
    event.thread_id = thread_id();
    std::vector<const SpanData*> visible;
    for (const auto& entry : *layers) {
      try {
        const auto& filter = entry.layer.filter;
        if (filter && !filter->enabled(level, target)) continue;
        Event for_layer = event;
        if (filter && !spans.empty()) {
          visible.clear();
          for (const SpanData* span : spans) {
            if (filter->enabled(span->level, span->target)) visible.push_back(span);
          }
          if (visible.size() != spans.size()) for_layer.spans = visible;
        }
        entry.layer.sink->write(for_layer);
      } catch (...) {
        // A failing sink loses this event; the others still get it.
      }
    }
  } catch (...) {
    // Logging never fails the caller; the event is lost.
  }
}

}  // namespace detail

LayerId add_layer(Layer layer) {
  auto& r = detail::registry();
  std::lock_guard lock(r.mutex);
  const LayerId id = r.next_id++;
  auto next = std::make_shared<detail::LayerSet>(*r.layers.load(std::memory_order_acquire));
  next->push_back({id, std::move(layer)});
  // Publish the set before bumping the generation, so that no callsite can store a decision
  // made against the old set under the new generation.
  r.layers.store(next, std::memory_order_release);
  detail::refresh_locked(*next);
  return id;
}

void remove_layer(LayerId id) {
  auto& r = detail::registry();
  std::lock_guard lock(r.mutex);
  auto next = std::make_shared<detail::LayerSet>(*r.layers.load(std::memory_order_acquire));
  const auto removed = std::remove_if(next->begin(), next->end(),
                                      [id](const detail::LayerEntry& e) { return e.id == id; });
  if (removed == next->end()) return;
  next->erase(removed, next->end());
  r.layers.store(next, std::memory_order_release);
  detail::refresh_locked(*next);
}

void flush_all() {
  const auto layers = detail::registry().layers.load(std::memory_order_acquire);
  for (const auto& entry : *layers) {
    try {
      entry.layer.sink->flush();
    } catch (...) {
      // Flushing is best effort; a failing sink does not stop the others.
    }
  }
}

ScopedLayer::ScopedLayer(Layer layer) : id_(add_layer(std::move(layer))) {}

ScopedLayer::~ScopedLayer() {
  if (id_ != 0) remove_layer(id_);
}

ScopedLayer::ScopedLayer(ScopedLayer&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

ScopedLayer& ScopedLayer::operator=(ScopedLayer&& other) noexcept {
  if (this != &other) {
    if (id_ != 0) remove_layer(id_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

}  // namespace kestro::log
