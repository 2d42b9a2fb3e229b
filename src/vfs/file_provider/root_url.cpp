/*
 * Turns the system's callback answer into a blocking call: the callback sends into a one-shot
 * channel, and the calling thread waits on that channel until a deadline. Path and error travel
 * together in one value, which is then narrowed to a non-empty path or nothing.
 */
#include "vfs/file_provider/root_url.h"

#include <utility>

#include "core/log/log.h"
#include "vfs/file_provider/identity.h"
#include "vfs/file_provider/one_shot.h"

namespace kestro::vfs::file_provider {

namespace pfp = platform::fileprovider;

namespace {
constexpr std::string_view kRootUrlLogTarget = "kestro_desktop_lib::vfs::file_provider::domain";

struct UrlAnswer {
  std::optional<std::string> path;
  std::optional<pfp::ProviderError> error;
};
}  // namespace

std::optional<std::string> get_user_visible_root_url(const DomainEnvironment& env) {
  std::shared_ptr<pfp::DomainManager> manager =
      env.system ? env.system->manager_for_domain(file_provider_domain()) : nullptr;
  if (!manager) return std::nullopt;

  OneShot<UrlAnswer> channel;
  auto sender = channel.sender();
  // Taken before the request goes out, so time spent inside the request itself also counts against
  // the wait.
  const auto deadline = std::chrono::steady_clock::now() + env.system_wait;
  manager->get_user_visible_url(
      std::string(pfp::kRootContainerItemIdentifier),
      [sender = std::move(sender)](std::optional<std::string> path,
                                   std::optional<pfp::ProviderError> error) {
        sender->send(UrlAnswer{std::move(path), std::move(error)});
      });

  auto outcome = channel.receive_until(deadline);
  auto* answer = std::get_if<UrlAnswer>(&outcome);
  if (answer == nullptr) return std::nullopt;
  // A path wins over an error that comes with it, and an empty path counts as no path.
  if (answer->path) {
    if (answer->path->empty()) return std::nullopt;
    return std::move(answer->path);
  }
  if (answer->error) {
    KESTRO_LOG_DEBUG(kRootUrlLogTarget, "getUserVisibleURL failed",
                     log::field("error", answer->error->localized_description));
  }
  return std::nullopt;
}

}  // namespace kestro::vfs::file_provider
