/*
 * Registers, removes and reimports the domain, turning the backend's completion handlers into
 * blocking calls with a time limit. A version number kept in the app-group container decides how
 * much a registration does: when it does not match the built-in one, the domain is removed before
 * the add, and the bundle registration, icon cache and items are refreshed after it. The change
 * signal needs a delay, so it runs on a detached thread with its own copy of the environment.
 */
#include "vfs/file_provider/registration.h"

#include <cstddef>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log/log.h"
#include "path/owner_only.h"
#include "vfs/file_provider/identity.h"
#include "vfs/file_provider/one_shot.h"
#include "vfs/file_provider/signals.h"

namespace kestro::vfs::file_provider {

namespace fs = std::filesystem;
namespace pfp = platform::fileprovider;

namespace {

constexpr std::string_view kRegistrationLogTarget =
    "kestro_desktop_lib::vfs::file_provider::domain";

using Answer = std::optional<pfp::ProviderError>;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The version file is small; a link in its place is not followed (it counts as absent, and
// the next write replaces the link itself).
constexpr std::size_t kMaxVersionBytes = 64;

// No container, an unreadable file and text that does not parse all count as changed, so without a
// container every registration takes the long path.
bool version_unchanged(const std::optional<fs::path>& container) {
  if (!container) return false;
  std::string text;
  if (path::read_file_no_follow(*container / kDomainRegistrationVersionFile, text,
                                kMaxVersionBytes) != 0) {
    return false;
  }
  return parse_registration_version(text) == kDomainRegistrationVersion;
}

// By atomic replace: a symbolic link planted in the file's place is replaced, never written
// through.
Status write_version(const fs::path& container) {
  return path::write_file_atomically(container / kDomainRegistrationVersionFile,
                                     std::to_string(kDomainRegistrationVersion));
}

// Calls `start` with a handler that hands its answer through a one-shot channel and waits for
// that answer until the environment's wait after the call.
template <class Start>
Status wait_for_system(const DomainEnvironment& env, Start&& start, std::string_view timeout_text,
                       std::string_view channel_text, std::string_view failure_text) {
  OneShot<Answer> channel;
  // Fixed before `start` runs, so time spent inside the backend's call counts against the wait.
  const auto deadline = std::chrono::steady_clock::now() + env.system_wait;
  // The handler holds the only sender. Keeping another one in this function would stop the channel
  // from closing when the backend drops the handler unanswered, and the wait would then last until
  // the deadline.
  start([sender = channel.sender()](Answer error) { sender->send(std::move(error)); });
  auto outcome = channel.receive_until(deadline);
  // Giving up does not cancel the request, which may still take effect later. A late answer goes
  // into the channel's shared state, which the handler keeps alive.
  if (std::holds_alternative<OneShot<Answer>::TimedOut>(outcome)) {
    return fail(std::string(timeout_text));
  }
  if (std::holds_alternative<OneShot<Answer>::Closed>(outcome)) {
    return fail(fmt::format("{}{}", channel_text, kClosedChannelText));
  }
  // An empty answer means success.
  const Answer& answer = std::get<Answer>(outcome);
  if (answer) {
    return fail(fmt::format("{}: {} (domain={}, code={})", failure_text,
                            answer->localized_description, answer->domain, answer->code));
  }
  return ok();
}

void run_program(const DomainEnvironment& env, std::vector<std::string> argv) {
  if (!env.runner) return;
  (void)env.runner->run(argv);  // start failures and exit statuses do not matter here
}

// Starts a detached thread; when none can be had the work is skipped rather than run on the
// caller's thread, so the caller never waits out the delay.
void start_detached(std::function<void()> body, std::string_view what) {
  try {
    // Nothing joins this thread, so `body` must own all that it uses.
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    KESTRO_LOG_WARN(kRegistrationLogTarget, "Failed to start background thread",
                    log::field("thread", what), log::field("error", std::string(e.what())));
  }
}

void on_reimport_done(Answer error) {
  if (error) {
    KESTRO_LOG_WARN(kRegistrationLogTarget, "reimportItemsBelowItem(root) failed",
                    log::field("error", error->localized_description));
  } else {
    KESTRO_LOG_INFO(kRegistrationLogTarget,
                    "reimportItemsBelowItem(root) completed — extension will restart");
  }
}

}  // namespace

// Accepts surrounding white space and one leading "+": " +7\n" gives 7, while "", "+", "-1", "+ 7"
// and "4294967296" give nothing.
std::optional<std::uint32_t> parse_registration_version(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the value within 32 bits before the next multiplication, so
    // the 64-bit arithmetic cannot overflow however many digits follow.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Blocks the caller for the system's answers: one wait for the add and, when the version changed,
// another before it for the removal, each limited by `system_wait`.
Status register_file_provider_domain(const DomainEnvironment& env) {
  if (!is_extension_bundled(env.executable)) {
    KESTRO_LOG_DEBUG(kRegistrationLogTarget,
                     "File Provider extension bundle not found, skipping domain registration");
    return ok();
  }
  if (!env.system) return fail("No File Provider system");
  const pfp::Domain domain = file_provider_domain();

  // Asked for once, so that the version is read from and written to the same folder.
  const auto container = env.container();
  // Kept in a variable because the file is overwritten before the second test further down.
  const bool unchanged = version_unchanged(container);
  if (!unchanged) {
    KESTRO_LOG_INFO(kRegistrationLogTarget,
                    "Domain registration version changed — removing domain for re-registration");
    (void)remove_file_provider_domain(env);  // a failed removal does not stop the add
  }

  // The add runs even when the version is unchanged. A failure returns before the version is
  // written, so an outdated number stays in place and the next registration takes the long path
  // again.
  KESTRO_TRY(wait_for_system(
      env, [&](pfp::Completion done) { env.system->add_domain(domain, std::move(done)); },
      "Timed out adding File Provider domain",
      "Channel error adding domain: ", "Failed to add File Provider domain"));
  KESTRO_LOG_INFO(kRegistrationLogTarget, "File Provider domain registered");

  if (container) {
    // A failed write is only logged, since the domain is registered by then; if the old number
    // remains, the next registration repeats the removal and the refresh.
    if (Status written = write_version(*container); !written) {
      KESTRO_LOG_WARN(kRegistrationLogTarget, "Failed to write domain registration version",
                      log::field("error", written.error()));
    }
  }

  if (!unchanged) {
    if (auto bundle = app_bundle_path(env.executable)) {
      KESTRO_LOG_INFO(kRegistrationLogTarget, "Re-registering app bundle with Launch Services",
                      log::field("app_bundle", bundle->string()));
      run_program(env, {std::string(kLsregisterPath), "-f", bundle->string()});
    }
    KESTRO_LOG_INFO(kRegistrationLogTarget, "Flushing icon cache (killing IconServicesAgent)");
    run_program(env, {"killall", "IconServicesAgent"});
    reimport_all(env);
  }

  // The lambda copies the environment, although `env` is a reference here, because the thread
  // outlives this call.
  start_detached([env] { run_file_provider_signal_thread(env); }, "file provider signal");
  return ok();
}

// Also the first step of a registration whose version changed, where its failure is ignored.
Status remove_file_provider_domain(const DomainEnvironment& env) {
  if (!is_extension_bundled(env.executable)) return ok();
  if (!env.system) return fail("No File Provider system");
  const pfp::Domain domain = file_provider_domain();
  KESTRO_TRY(wait_for_system(
      env, [&](pfp::Completion done) { env.system->remove_domain(domain, std::move(done)); },
      "Timed out removing File Provider domain",
      "Channel error removing domain: ", "Failed to remove File Provider domain"));
  KESTRO_LOG_INFO(kRegistrationLogTarget, "File Provider domain removed");
  // Reached only after the system has confirmed the removal; on an error or a timeout the marker
  // stays.
  if (const auto container = env.container()) {
    std::error_code ignored;  // no marker to delete is fine
    fs::remove(*container / kInitialSyncCompleteFile, ignored);
  }
  return ok();
}

void reimport_all(const DomainEnvironment& env) {
  if (!is_extension_bundled(env.executable) || !env.system) return;
  std::shared_ptr<pfp::DomainManager> manager =
      env.system->manager_for_domain(file_provider_domain());
  if (!manager) {
    KESTRO_LOG_DEBUG(kRegistrationLogTarget, "reimport_all: No NSFileProviderManager for domain");
    return;
  }
  KESTRO_LOG_INFO(kRegistrationLogTarget, "Requesting reimport of all items below root container");
  // Does not wait for the outcome. The handler is a plain function without captured state, so it
  // may run after this call has returned.
  manager->reimport_items_below(std::string(pfp::kRootContainerItemIdentifier), on_reimport_done);
}

// Takes the environment by value, which keeps the shared backends alive through the sleep.
void run_file_provider_signal_thread(DomainEnvironment env) {
  std::this_thread::sleep_for(env.signal_delay);
  signal_file_provider_changes(env);
}

void run_delayed_reimport_thread(DomainEnvironment env) {
  // The sleep cannot be cut short, and the checks in `reimport_all` are made only after it.
  std::this_thread::sleep_for(env.reimport_delay);
  reimport_all(env);
}

}  // namespace kestro::vfs::file_provider
