// The seed of a run's random kill points: KESTRO_CRASH_SEED when it is set, else a new one,
// printed once (with `label`) so that a failed run can be repeated.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace kestro::crash::testing {

inline std::uint32_t crash_seed(const char* label) {
  static const std::uint32_t seed = [label] {
    const char* given = std::getenv("KESTRO_CRASH_SEED");
    const std::uint32_t chosen = given != nullptr
                                     ? static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10))
                                     : std::random_device{}();
    std::printf("%s seed: %u (KESTRO_CRASH_SEED=%u repeats it)\n", label, chosen, chosen);
    std::fflush(stdout);
    return chosen;
  }();
  return seed;
}

}  // namespace kestro::crash::testing
