/*
 * Picks the links out of the launch arguments once, at construction, and serves that fixed list in
 * two ways: `init` posts it as an event, and `call` answers it on request. Since `links_` does not
 * change afterwards, a page that missed the event can still ask for the same links.
 */
#include "platform/shell/plugins/deep_link_plugin.h"

#include <fmt/format.h>

#include <cctype>

#include "core/log/log.h"

namespace kestro::shell {
namespace {

constexpr const char* kTarget = "kestro_desktop_lib::platform::shell";

bool has_scheme(std::string_view arg, std::string_view scheme) {
  // At least one character must follow the colon: with "kestro", "kestro:" has 7 characters and is
  // refused, while "kestro:x" has 8 and passes. The size test also keeps the index of the colon in
  // range.
  if (arg.size() <= scheme.size() + 1 || arg[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    // `tolower` is undefined for negative values, hence the casts.
    if (std::tolower(static_cast<unsigned char>(arg[i])) !=
        std::tolower(static_cast<unsigned char>(scheme[i]))) {
      return false;
    }
  }
  return true;
}

json::Value list_of(const std::vector<std::string>& links) {
  json::Value list = json::Value::array();
  for (const std::string& link : links) list.push(link);
  return list;
}

}  // namespace

DeepLinkPlugin::DeepLinkPlugin(std::vector<std::string> argv, std::vector<std::string> schemes)
    : links_(links_in(argv, schemes)) {}

std::vector<std::string> DeepLinkPlugin::links_in(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& schemes) {
  std::vector<std::string> links;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    for (const std::string& scheme : schemes) {
      if (has_scheme(argv[i], scheme)) {
        links.push_back(argv[i]);
        // One match is enough; going on would list the argument twice when two schemes differ only
        // in letter case.
        break;
      }
    }
  }
  return links;
}

Status DeepLinkPlugin::init(App& app) {
  if (links_.empty()) return {};
  KESTRO_LOG_DEBUG(kTarget, "Started with deep links",
                   log::field("links", static_cast<std::uint64_t>(links_.size())));
  App handle = app;
  // The task gets its own copy of the list, so it does not depend on the plugin when it runs.
  json::Value list = list_of(links_);
  app.post([handle, list] {
    // Delivery is best effort, as for any opened URL.
    if (auto sent = handle.emit("deep-link://new-url", list); !sent) {
      KESTRO_LOG_WARN(kTarget, "Failed to emit the launch's deep links",
                      log::field("error", sent.error().message()));
    }
  });
  return {};
}

Result<json::Value> DeepLinkPlugin::call(App&, std::string_view command, const json::Value&,
                                         const CommandScopes&) {
  if (command == "get_current") return links_.empty() ? json::Value() : list_of(links_);
  return fail(fmt::format("Command plugin:deep-link|{} not found", command));
}

}  // namespace kestro::shell
