#include "platform/shell/updater/updater.h"

#include <sys/utsname.h>

#include <fmt/format.h>


#include "config/semantic_version.h"
#include "core/json/json.h"
#include "platform/shell/updater/minisign.h"

namespace kestro::shell {
namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::optional<std::string> optional_text(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

}  // namespace

Result<int> compare_versions(std::string_view a, std::string_view b) {
  if (a.starts_with('v')) a.remove_prefix(1);
  if (b.starts_with('v')) b.remove_prefix(1);
  KESTRO_ASSIGN_OR_RETURN(const auto x, config::parse_semantic_version(a));
  KESTRO_ASSIGN_OR_RETURN(const auto y, config::parse_semantic_version(b));
  const auto order = config::compare_precedence(x, y);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

std::string machine_arch() {
  utsname name{};
  if (::uname(&name) != 0) return "unknown";
  return name.machine;
}

Result<Updater> Updater::create(UpdaterConfig config, api::http::Client client, Installer installer) {
  if (config.public_key.empty() || config.endpoint.empty()) return fail("Updater not available");
  KESTRO_TRY(compare_versions(config.current_version, config.current_version));
  return Updater(std::move(config), std::move(client), std::move(installer));
}

Result<std::optional<Update>> Updater::check() const {
  const std::string url = replace_all(replace_all(config_.endpoint, "{{target}}", "linux"), "{{arch}}",
                                      machine_arch());
  KESTRO_ASSIGN_OR_RETURN(const auto response, client_.send(api::http::Request(api::http::Method::Get, url)));
  if (response.status < 200 || response.status > 299) {
    return fail(fmt::format("Update manifest request failed with status: {}", response.status));
  }
  auto manifest = json::parse(response.body);
  if (!manifest || !manifest->is_object()) return fail("The update manifest is not a JSON object");
  auto version = optional_text(*manifest, "version");
  auto archive = optional_text(*manifest, "url");
  auto signature = optional_text(*manifest, "signature");
  if (!version || !archive) return fail("The update manifest lacks its version or url");
  KESTRO_ASSIGN_OR_RETURN(const int order, compare_versions(*version, config_.current_version));
  if (order <= 0) return std::optional<Update>();
  return std::optional<Update>(Update{*version, optional_text(*manifest, "notes"),
                                      optional_text(*manifest, "pub_date"), *archive,
                                      signature.value_or("")});
}

Status Updater::download_and_install(const Update& update, const Progress& on_chunk,
                                     const std::function<void()>& on_finished) const {
  if (update.signature.empty()) return fail("The update carries no signature");
  std::string archive;
  std::optional<std::uint64_t> total;
  runtime::CancellationToken never;
  const auto response = client_.send(api::http::Request(api::http::Method::Get, update.url), never,
                                     [&](std::string_view chunk) -> Status {
                                       archive.append(chunk);
                                       if (on_chunk) on_chunk(chunk.size(), total);
                                       return {};
                                     });
  if (!response) return fail(response.error());
  if (response->status < 200 || response->status > 299) {
    return fail(fmt::format("Download request failed with status: {}", response->status));
  }
  if (on_finished) on_finished();
  // Nothing reaches the disk before the signature holds; a bad download is dropped here.
  if (auto verified = verify_minisign(archive, update.signature, config_.public_key); !verified) {
    return fail(verified.error().context("The downloaded update was refused"));
  }
  return installer_(archive);
}

}  // namespace kestro::shell
