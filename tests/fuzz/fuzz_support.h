// Helpers of the fuzz targets: the input as text, and the check that turns a broken promise
// of a reader (a round trip that does not hold, an answer that breaks its own rules) into a
// crash the fuzzer reports, with the reason on stderr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kestro::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return size == 0 ? std::string_view()
                   : std::string_view(reinterpret_cast<const char*>(data), size);
}

[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline void check(bool holds, const char* what) {
  if (!holds) broken(what);
}

}  // namespace kestro::fuzz
