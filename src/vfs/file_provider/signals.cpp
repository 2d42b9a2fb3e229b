/*
 * Advances the counter the extension compares, then tells the system which enumerators to ask
 * again. The increment comes before the signals, so an extension that wakes at once already finds
 * the new value. The root and working set are signalled before the claimed container list is read,
 * so a problem with that list cannot hold them back. Answers arrive later in callbacks that do
 * nothing but log.
 */
#include "vfs/file_provider/signals.h"

#include <set>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "path/change_records.h"
#include "vfs/file_provider/identity.h"
#include "vfs/file_provider/sync_anchor.h"

namespace kestro::vfs::file_provider {

namespace pfp = platform::fileprovider;

namespace {

constexpr std::string_view kSignalsLogTarget = "kestro_desktop_lib::vfs::file_provider::domain";

void on_signal_root_done(std::optional<pfp::ProviderError> error) {
  if (error) {
    KESTRO_LOG_WARN(kSignalsLogTarget, "signalEnumerator(root) failed",
                    log::field("error", error->localized_description));
  } else {
    KESTRO_LOG_DEBUG(kSignalsLogTarget, "signalEnumerator(root) completed successfully");
  }
}

void on_signal_working_set_done(std::optional<pfp::ProviderError> error) {
  if (error) {
    KESTRO_LOG_WARN(kSignalsLogTarget, "signalEnumerator(workingSet) failed",
                    log::field("error", error->localized_description));
  } else {
    KESTRO_LOG_DEBUG(kSignalsLogTarget, "signalEnumerator(workingSet) completed successfully");
  }
}

// Takes the identifier as well, because several of these callbacks can be outstanding and the log
// line must tell them apart.
void on_signal_container_done(const std::string& container,
                              std::optional<pfp::ProviderError> error) {
  if (error) {
    KESTRO_LOG_WARN(kSignalsLogTarget, "signalEnumerator(container) failed",
                    log::field("container", container),
                    log::field("error", error->localized_description));
  } else {
    KESTRO_LOG_DEBUG(kSignalsLogTarget, "signalEnumerator(container) completed successfully",
                     log::field("container", container));
  }
}

}  // namespace

// Claiming takes the lines over from the file, so a caller that drops the result loses those
// signals.
std::vector<std::string> take_changed_containers(const std::filesystem::path& container) {
  auto lines = path::claim_line_file(container, path::kChangedContainersFile);
  if (!lines) {
    // The file stays in place, so its identifiers are signalled by the next call.
    KESTRO_LOG_WARN(kSignalsLogTarget, "Failed to claim changed containers",
                    log::field("error", lines.error()));
    return {};
  }
  // A line ending "\r\n" names the same container as one ending "\n".
  std::vector<std::string> identifiers;
  identifiers.reserve(lines->size());
  for (std::string& line : *lines) {
    // The strip comes before the empty test, so a line holding just "\r" is dropped as well.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) identifiers.push_back(std::move(line));
  }
  return identifiers;
}

void signal_file_provider_changes(const DomainEnvironment& env) {
  if (!is_extension_bundled(env.executable)) return;

  // A failed increment does not stop the signals.
  if (!increment_sync_anchor(env.container())) {
    KESTRO_LOG_ERROR(kSignalsLogTarget,
                     "Sync anchor increment failed — extension may miss changes from this cycle");
  }

  std::shared_ptr<pfp::DomainManager> manager =
      env.system ? env.system->manager_for_domain(file_provider_domain()) : nullptr;
  if (!manager) {
    KESTRO_LOG_DEBUG(kSignalsLogTarget,
                     "No NSFileProviderManager for domain — extension may not be registered");
    return;
  }

  manager->signal_enumerator(std::string(pfp::kRootContainerItemIdentifier), on_signal_root_done);
  manager->signal_enumerator(std::string(pfp::kWorkingSetContainerItemIdentifier),
                             on_signal_working_set_done);

  const auto container = env.container();
  if (!container) return;
  const std::vector<std::string> changed = take_changed_containers(*container);
  // After an empty claim there is nothing to signal, and the summary line is left out too.
  if (changed.empty()) return;

  const std::set<std::string> distinct(changed.begin(), changed.end());
  for (const std::string& identifier : distinct) {
    // The identifier is captured by value: the answer may come after this function has returned
    // and the set is gone.
    manager->signal_enumerator(identifier, [identifier](std::optional<pfp::ProviderError> error) {
      on_signal_container_done(identifier, std::move(error));
    });
  }
  // Counts claimed lines, not signals: the lines A, A, B give two signals and a count of 3.
  KESTRO_LOG_INFO(kSignalsLogTarget, "Signaled specific containers for rename/move",
                  log::field("count", changed.size()));
}

}  // namespace kestro::vfs::file_provider
