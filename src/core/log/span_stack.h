// Internal: the calling thread's stack of entered spans, outermost first.
#pragma once

#include <span>

#include "core/log/event.h"

namespace kestro::log::detail {

std::span<const SpanData* const> current_spans() noexcept;
void push_span(const SpanData* span);
void pop_span(const SpanData* span) noexcept;

// Recomputes the global level check and invalidates every callsite cache; called after a
// filter changes.
void refresh_interest();

}  // namespace kestro::log::detail
