/*
 * Fills a string with the low byte of each successive 32-bit xorshift state, so a shorter result
 * is a prefix of a longer one.
 */
#include "support/files/pattern_bytes.h"

#include <cstdint>

namespace kestro::testing {

std::string pattern_bytes(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return out;
}

}  // namespace kestro::testing
