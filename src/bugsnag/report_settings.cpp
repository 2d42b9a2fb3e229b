/*
 * Loads the build settings and moves the three values that reports need into a struct, passing on
 * a load error unchanged.
 */
#include "bugsnag/report_settings.h"

#include "config/settings.h"

namespace kestro::bugsnag {

Result<ReportSettings> load_report_settings() {
  KESTRO_ASSIGN_OR_RETURN(config::Settings settings, config::load_settings());
  return ReportSettings{std::move(settings.bugsnag_api_key), std::move(settings.bugsnag_notify_url),
                        std::move(settings.product_url)};
}

}  // namespace kestro::bugsnag
