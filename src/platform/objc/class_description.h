// Static descriptions of run-time classes and their registration with the registry.
//
// A description lists, in order, the protocols and methods to add (a protocol is added where it
// stands among the methods, and only when the runtime knows it), then the instance variables.
// `register_described_class` builds the class pair, asks `implementation` for each method's
// implementation, adds everything in the description's order and registers the class.
//
// Pure data and one function; any thread. Failures: the registry's (a class of that name
// exists) and a method for which `implementation` has none; the half-built pair is disposed.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "core/error/error.h"
#include "platform/objc/runtime.h"

namespace kestro::objc {

struct ClassStep {
  enum class Kind { Protocol, Method };
  Kind kind;
  std::string_view name;   // protocol name or selector
  std::string_view types;  // a method's type encoding
};

struct IvarDescription {
  std::string_view name;
  std::string_view types;
  std::size_t size;
  std::size_t alignment;
};

struct ClassDescription {
  std::string_view name;
  std::string_view superclass;
  std::span<const ClassStep> steps;
  std::span<const IvarDescription> ivars;
};

constexpr ClassStep protocol(std::string_view name) {
  return ClassStep{ClassStep::Kind::Protocol, name, {}};
}
constexpr ClassStep method(std::string_view selector, std::string_view types) {
  return ClassStep{ClassStep::Kind::Method, selector, types};
}

using ImplementationLookup = std::function<Imp(std::string_view selector)>;

Result<const Class*> register_described_class(const ClassDescription& description,
                                              const ImplementationLookup& implementation);

}  // namespace kestro::objc
