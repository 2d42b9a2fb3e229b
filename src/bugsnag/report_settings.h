// What every report needs from the build settings: the project key, the notify endpoint and
// the product web site named as the sender. Read through config/settings.h, the one reader of
// build settings and their environment overrides (KESTRO_BUGSNAG_API_KEY,
// KESTRO_BUGSNAG_NOTIFY_URL, KESTRO_PRODUCT_URL).
//
// Any thread; fails with the settings reader's error for a malformed value.
#pragma once

#include <string>

#include "core/error/error.h"

namespace kestro::bugsnag {

struct ReportSettings {
  std::string api_key;
  std::string notify_url;
  std::string notifier_url;
};

Result<ReportSettings> load_report_settings();

}  // namespace kestro::bugsnag
