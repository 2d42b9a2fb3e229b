// The process-wide set of sinks that every logging statement writes to.
//
// A `Layer` is a sink with its own filter; a layer without a filter receives every event of
// every level and target. Layers are added for the process (the application installs its
// standard-output and file layers once at start) or for a scope (`ScopedLayer`, for example a
// test's capture sink). Since each test binary runs each test in its own process, a capture
// layer sees only its own test's events.
//
// Spans are shown to a filtered layer only when its filter accepts the span's level and
// target.
//
// Thread safety: every function may be called from any thread at any time, also while other
// threads log; a layer added or removed is seen by the very next event. Nothing here fails
// except on allocation failure.
#pragma once

#include <cstdint>
#include <memory>

#include "core/log/reloadable_filter.h"
#include "core/log/sink.h"

namespace kestro::log {

struct Layer {
  std::shared_ptr<Sink> sink;
  std::shared_ptr<ReloadableFilter> filter;  // null: every event
};

using LayerId = std::uint64_t;

// Adds a layer for the rest of the process or until `remove_layer`.
LayerId add_layer(Layer layer);

// Removes a layer; unknown ids are ignored. The sink may still receive an event that another
// thread was already dispatching.
void remove_layer(LayerId id);

// Flushes every installed sink (for example before the process ends).
void flush_all();

// A layer installed for the lifetime of this object. Move-only.
class ScopedLayer {
 public:
  explicit ScopedLayer(Layer layer);
  ~ScopedLayer();
  ScopedLayer(ScopedLayer&& other) noexcept;
  ScopedLayer& operator=(ScopedLayer&& other) noexcept;
  ScopedLayer(const ScopedLayer&) = delete;
  ScopedLayer& operator=(const ScopedLayer&) = delete;

 private:
  LayerId id_ = 0;
};

}  // namespace kestro::log
