// Process entry of the main application. For now it builds the application context and reports
// the version it carries; the application shell takes over here once it exists.
#include <fmt/core.h>

#include "config/app_context_thread.h"
#include "config/embedded_frontend.h"

int main() {
  using namespace kestro::config;
  const AppContext context = app_context_or_exit(FrontendAssetTable(embedded_frontend_assets()));
  fmt::print("kestro-desktop {}\n", context.package().version.to_string());
  return 0;
}
