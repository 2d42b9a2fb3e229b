/*
 * Keeps a per-thread list of pointers to the data of live spans; constructing an accepted Span
 * appends to it and destroying the Span removes the entry.
 */
#include "core/log/span.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/log/callsite.h"
#include "core/log/span_stack.h"

namespace kestro::log {
namespace detail {
namespace {

std::vector<const SpanData*>& stack() {
  thread_local std::vector<const SpanData*> spans;
  return spans;
}

}  // namespace

std::span<const SpanData* const> current_spans() noexcept {
  const auto& spans = stack();
  return {spans.data(), spans.size()};
}

void push_span(const SpanData* span) { stack().push_back(span); }

void pop_span(const SpanData* span) noexcept {
  // Normally the innermost; searching keeps the stack right if spans end out of order.
  auto& spans = stack();
  const auto it = std::find(spans.rbegin(), spans.rend(), span);
  // erase needs a forward iterator, and the base of a reverse iterator points one element past it,
  // hence the step before the conversion.
  if (it != spans.rend()) spans.erase(std::next(it).base());
}

}  // namespace detail

Span::Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields) {
  if (!detail::level_enabled(level) || !detail::interested(level, target)) return;
  data_.level = level;
  data_.target = std::string(target);
  data_.name = std::string(name);
  data_.fields = std::move(fields);
  // The stack stores the address of data_, so the object must stay in place until its destructor
  // runs.
  detail::push_span(&data_);
  entered_ = true;
}

Span::~Span() {
  if (entered_) detail::pop_span(&data_);
}

}  // namespace kestro::log
