/*
 * Follows the source links from the outermost error inwards, to join the messages or to reach the
 * innermost error.
 */
#include "core/error/error.h"

namespace kestro {

std::string Error::chain() const {
  std::string out = message_;
  for (const Error* e = source(); e != nullptr; e = e->source()) {
    out += ": ";
    out += e->message_;
  }
  return out;
}

const Error& Error::root() const {
  const Error* e = this;
  while (e->source() != nullptr) e = e->source();
  return *e;
}

}  // namespace kestro
