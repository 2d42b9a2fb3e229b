// Small helpers of the route files: optional members as their value or null.
#pragma once

#include <optional>

#include "core/json/value.h"

namespace kestro::testing {

template <class T>
json::Value or_null(const std::optional<T>& value) {
  return value ? json::Value(*value) : json::Value();
}

}  // namespace kestro::testing
