/*
 * Gives a measured child the log and the sign-in that its step runs with; the log layer has to be
 * held by the caller for as long as the step should log.
 */
#include "support/child_setup.h"

#include <fcntl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "authorization/stored_auth.h"
#include "core/log/fd_line_writer.h"
#include "core/log/json_sink.h"
#include "core/log/level_filter.h"

namespace kestro::bench {

log::ScopedLayer log_as_the_application(const std::filesystem::path& file) {
  // Appends, so a second run in the same folder keeps the earlier lines.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  return log::ScopedLayer(
      log::Layer{std::make_shared<log::JsonSink>(std::make_shared<log::FdLineWriter>(fd),
                                                 log::JsonLineOptions{}),
                 std::make_shared<log::ReloadableFilter>(log::LevelFilter::parse("info"))});
}

void sign_in(ChildApp& child, db::DbPool pool, const std::string& token) {
  child.state().set_db_pool(std::move(pool));
  // The expiry is counted from the child's own manual clock, not from the system's time.
  child.state().replace_auth_if_unchanged(
      std::nullopt,
      authorization::StoredAuth{token, child.clock().utc_now() + std::chrono::hours(1), "u1",
                                "user@example.com", "refresh"});
}

}  // namespace kestro::bench
