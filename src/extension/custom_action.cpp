/*
 * Turns selected item identifiers into web addresses and opens them one after another.
 * perform_action passes each identifier to page_url_for_identifier, which borrows a connection,
 * parses the identifier and lets page_url choose by its kind. workspace_page and share_page then
 * read the rows they need and join the host from web_url_base with encoded names. A missing row,
 * unusable settings or a refused segment travels up as an empty optional, and perform_action logs
 * it and moves on to the next item.
 */
#include "extension/custom_action.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "config/settings.h"
#include "db/helpers/container_lookups.h"
#include "db/records/load.h"
#include "db/sql/run.h"
#include "db/statements/orgs.h"
#include "extension/data/containers.h"
#include "extension/data/nodes.h"
#include "extension/identifiers.h"
#include "extension/log.h"
#include "extension/state.h"
#include "kestro/api/http/form_encoding.h"
#include "kestro/api/request.h"
#include "platform/process/detached_runner.h"
#include "platform/shell/opener.h"

namespace kestro::extension {

namespace {

// Uses the root locale so that the result is the same whatever the user's language: under Turkish
// rules "I" would become a dotless letter and the address would differ. ICU also lowers letters
// outside ASCII, such as "É" to "é", which a byte-wise loop would miss.
std::string lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// The name or identifier as one path segment; none for one that would change the path.
std::optional<std::string> segment(std::string_view text) {
  auto encoded = api::path_segment(text);
  if (!encoded) return std::nullopt;
  return std::move(*encoded);
}

// Only the workspace's name is lower-cased; `last` is an identifier or the word "root" and keeps
// its case. With the name "Design" and the folder "34" the path becomes
// "/workspace/design/storage/34".
std::optional<std::string> workspace_page(db::Connection& db, std::string_view workspace_id,
                                          std::string_view last) {
  auto workspace = db::load_workspace_by_id(db, workspace_id);
  if (!workspace) return std::nullopt;
  auto base = web_url_base(workspace->org_domain);
  auto name = segment(lower(workspace->folder_name));
  auto tail = segment(last);
  if (!base || !name || !tail) return std::nullopt;
  return fmt::format("{}/workspace/{}/storage/{}", *base, *name, *tail);
}

// The parent workspace is asked first, and once its row is found its domain is the answer; the
// parent organisation counts only when there is no workspace or its row cannot be loaded. An empty
// answer is not a failure: web_url_base then uses the bare web domain.
std::optional<std::string> share_org_domain(db::Connection& db, const db::ShareRow& share) {
  if (share.parent_workspace) {
    if (auto workspace = db::load_workspace_by_id(db, *share.parent_workspace))
      return workspace->org_domain;
  }
  if (share.parent_org) {
    if (auto org = from_org_id(db, *share.parent_org)) return org->domain;
  }
  return std::nullopt;
}

std::optional<std::string> share_page(db::Connection& db, std::string_view share_id,
                                      const std::optional<std::string>& folder) {
  auto share = from_share_id(db, share_id);
  if (!share) return std::nullopt;
  auto base = web_url_base(share_org_domain(db, *share));
  auto name = segment(lower(share->custom_name));
  if (!base || !name) return std::nullopt;
  std::string url = fmt::format("{}/shared/{}", *base, *name);
  if (folder) url += "?folder=" + api::http::form_urlencode(*folder);
  return url;
}

std::optional<std::string> page_url(db::Connection& db, const ParsedIdentifier& parsed) {
  switch (parsed.kind) {
    case Kind::Workspace:
      return workspace_page(db, parsed.id, "root");
    case Kind::WorkspaceFolder: {
      auto folder = workspace_folder_from_external_id(db, parsed.id);
      if (!folder) return std::nullopt;
      return workspace_page(db, folder->workspace_id, folder->folder_id);
    }
    // A file opens the folder that holds it. A file at the top has its workspace's identifier as
    // its parent, so with workspace "12" a parent "12" becomes "root", while a parent "34" is used
    // as it stands.
    case Kind::WorkspaceFile: {
      auto file = find_workspace_file(db, parsed.id);
      if (!file) return std::nullopt;
      return workspace_page(db, file->workspace_id,
                            file->parent == file->workspace_id ? "root" : file->parent);
    }
    case Kind::Share:
      return share_page(db, parsed.id, std::nullopt);
    case Kind::ShareFolder: {
      auto folder = share_folder_from_external_id(db, parsed.id);
      if (!folder) return std::nullopt;
      return share_page(db, folder->share_id, folder->folder_id);
    }
    // Same rule as for workspace files, except that the top of a share is addressed by leaving out
    // the folder query.
    case Kind::ShareFile: {
      auto file = find_share_file(db, parsed.id);
      if (!file) return std::nullopt;
      return share_page(
          db, file->share_id,
          file->parent == file->share_id ? std::nullopt : std::optional<std::string>(file->parent));
    }
    // The default also takes any kind added later, so a new kind has no page until it gets its own
    // case.
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> web_url_base(const std::optional<std::string>& org_domain) {
  auto settings = config::load_settings();
  if (!settings) {
    extension_log(fmt::format("web_url_base: {}", settings.error().message()));
    return std::nullopt;
  }
  // Only a domain of DNS labels may stand before the web domain: anything else could change
  // the URL's host.
  if (org_domain && !org_domain->empty()) {
    if (auto label = config::check_domain(*org_domain))
      return fmt::format("https://{}.{}", *label, settings->web_domain);
  }
  return fmt::format("https://{}", settings->web_domain);
}

// The borrowed connection lives only as long as this call, so perform_action holds none while it
// starts the opener. No connection and no page look the same to the caller.
std::optional<std::string> page_url_for_identifier(std::string_view identifier) {
  std::optional<db::PooledConnection> connection = get_db_conn();
  if (!connection) return std::nullopt;
  return page_url(connection->get(), parse_item_identifier(identifier));
}

void perform_action(const std::vector<std::string>& identifiers) {
  extension_log("performAction called");
  extension_log(fmt::format("performAction: {} item(s)", identifiers.size()));
  // A launcher set in the environment takes precedence; the detached runner is the fallback. One
  // opener serves the whole selection.
  std::shared_ptr<platform::process::ProcessRunner> launcher = extension_environment().launcher;
  if (!launcher) launcher = std::make_shared<platform::process::DetachedProcessRunner>();
  const shell::Opener opener(std::move(launcher));
  for (const std::string& identifier : identifiers) {
    extension_log(fmt::format("performAction identifier: {}", identifier));
    std::optional<std::string> url = page_url_for_identifier(identifier);
    if (!url) {
      extension_log(fmt::format("Could not build URL for identifier: {}", identifier));
      continue;
    }
    extension_log(fmt::format("Opening URL: {}", *url));
    // The pattern names https only, which matches the prefix that web_url_base writes; if one
    // changes, the other has to follow.
    if (auto opened = opener.open_url(*url, {"https://*"}); opened)
      extension_log("Spawned /usr/bin/open successfully");
    else
      extension_log(fmt::format("Failed to spawn /usr/bin/open: {}", opened.error().message()));
  }
}

}  // namespace kestro::extension
