// Process entry of the main application. For now it reports its version and exits; the
// application shell takes over here once it exists.
#include <fmt/core.h>

#include "config/build_settings.h"

int main() {
  fmt::print("kestro-desktop {}\n", kestro::config::kAppVersion);
  return 0;
}
