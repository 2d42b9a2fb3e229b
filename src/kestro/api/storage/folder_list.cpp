/*
 * Reads the children of a folder page by page and returns them divided by kind.
 * storage_folder_list builds the endpoint and the logging context and picks the page type for the
 * container; list_pages then gathers the nodes of all pages in one vector, which split_nodes
 * divides at the end. Between requests only the query's cursor changes, and a failure on a later
 * page drops what was gathered before it.
 */
#include "kestro/api/storage/folder_list.h"

#include <fmt/format.h>

#include <utility>

#include "core/log/log.h"
#include "kestro/api/error.h"
#include "kestro/api/http/url.h"
#include "kestro/api/request.h"
#include "kestro/api/response.h"

namespace kestro::api {
namespace {

// Holds views only: the endpoint string lives in storage_folder_list and the identifiers belong to
// its caller, so a context must not outlive that call.
struct ListingContext {
  ContainerType type;
  std::string_view target;
  std::string_view endpoint;
  std::string_view container_id;
  std::string_view folder_id;

  bool is_share() const { return type == ContainerType::Share; }
};

// The endpoint field is written for shares only; workspace lines carry just the page.
void log_fetching(const ListingContext& c, int page) {
  if (c.is_share()) {
    KESTRO_LOG_DEBUG(c.target, "Fetching page", log::field("endpoint", c.endpoint),
                     log::field("page", page));
  } else {
    KESTRO_LOG_DEBUG(c.target, "Fetching page", log::field("page", page));
  }
}

// Called before the counter is reset, so the page logged is the one whose cursor was refused.
void log_restart(const ListingContext& c, int page) {
  constexpr std::string_view kMessage = "Pagination cursor invalidated, restarting folder listing";
  if (c.is_share()) {
    KESTRO_LOG_INFO(c.target, kMessage, log::field("share_id", c.container_id),
                    log::field("folder_id", c.folder_id), log::field("page", page));
  } else {
    KESTRO_LOG_INFO(c.target, kMessage, log::field("folder_id", c.folder_id),
                    log::field("page", page));
  }
}

void log_complete(const ListingContext& c, const FolderListing& listing) {
  if (c.is_share()) {
    KESTRO_LOG_DEBUG(c.target, "Share storage folder list complete",
                     log::field("endpoint", c.endpoint),
                     log::field("file_count", listing.files.size()),
                     log::field("note_count", listing.notes.size()),
                     log::field("folder_count", listing.folders.size()));
  } else {
    KESTRO_LOG_DEBUG(c.target, "Workspace storage folder list complete",
                     log::field("file_count", listing.files.size()),
                     log::field("note_count", listing.notes.size()),
                     log::field("folder_count", listing.folders.size()));
  }
}

// Splits the nodes, keeping their order; each node is moved once.
FolderListing split_nodes(std::vector<Node>&& nodes) {
  FolderListing listing;
  // Counting first lets each list reserve its exact size. Notes are the remainder, as a Node has
  // three alternatives: 100 nodes with 60 files and 30 folders leave room for 10 notes.
  std::size_t files = 0;
  std::size_t folders = 0;
  for (const Node& node : nodes) {
    if (std::holds_alternative<File>(node)) ++files;
    if (std::holds_alternative<Folder>(node)) ++folders;
  }
  listing.files.reserve(files);
  listing.folders.reserve(folders);
  listing.notes.reserve(nodes.size() - files - folders);
  for (Node& node : nodes) {
    // get_if matches the alternative held, not its base class, so a Note does not pass as a File
    // here although it derives from it.
    if (auto* file = std::get_if<File>(&node)) {
      listing.files.push_back(std::move(*file));
    } else if (auto* folder = std::get_if<Folder>(&node)) {
      listing.folders.push_back(std::move(*folder));
    } else {
      // The cast moves only the File part out of the note. Nothing is lost, since Note adds no
      // members of its own.
      listing.notes.push_back(std::move(static_cast<File&>(std::get<Note>(node))));
    }
  }
  return listing;
}

// The two page types have the same members and differ in the record name they are read under, so
// one loop serves both.
template <class Page>
Result<FolderListing> list_pages(const ApiClient& client, std::string_view access_token,
                                 const ListingContext& c,
                                 const runtime::CancellationToken& cancel) {
  std::vector<Node> nodes;
  // The cursor starts out absent, which makes the first request ask for the first page.
  NodeListQuery query{"name", "asc", kListingPageSize, std::nullopt};
  // Counts pages since the start or the last restart; it serves the log lines and error texts and
  // does not steer the loop.
  int page = 0;
  bool restarted = false;
  while (true) {
    ++page;
    log_fetching(c, page);
    // Built anew in each round, because the query with the current cursor is added to the URL.
    http::Request request = get_json_request(client, c.endpoint);
    request.url = http::with_query(std::move(request.url), query.pairs());
    with_bearer_auth(request, access_token);
    ApiOutcome<Page> outcome = send_api_request<Page>(client, request, cancel);
    if (outcome.is_failure()) return fail(outcome.failure());
    if (outcome.is_api_failure()) {
      const ApiFailure& failure = outcome.api_failure();
      // A restart needs all three conditions. Without a cursor in the request there is nothing to
      // drop, and the flag is never cleared, so a second refusal falls through to the warning and
      // the error even if more pages were read in between.
      if (failure.error.code == kCodeListingCursorInvalid && query.cursor && !restarted) {
        log_restart(c, page);
        // The first page is read again, so keeping the nodes would list children twice. If page 3
        // is refused, the nodes of pages 1 and 2 go, and the counter set to 0 becomes 1 at the top
        // of the loop.
        nodes.clear();
        query.cursor.reset();
        page = 0;
        restarted = true;
        continue;
      }
      KESTRO_LOG(log::Level::Warn, c.target,
                 c.is_share() ? "Failed to list share storage folder"
                              : "Failed to list workspace storage folder",
                 log::field("error_code", failure.error.code),
                 log::field("error_text", failure.error.text));
      return fail(to_error(failure.to_kestro_api_error()));
    }
    Page& answer = outcome.value();
    // Taken before the move below, after which the vector no longer tells the page's size.
    const std::size_t in_page = answer.nodes.items.size();
    // Takes over the whole vector when nothing has been gathered yet, which saves moving the nodes
    // one by one; this also applies after an empty page.
    if (nodes.empty()) {
      nodes = std::move(answer.nodes.items);
    } else {
      for (Node& node : answer.nodes.items) nodes.push_back(std::move(node));
    }
    const Pagination& pagination = answer.pagination;
    KESTRO_LOG_DEBUG(c.target, "Page retrieved", log::field("nodes_in_page", in_page),
                     log::field("total_nodes", nodes.size()),
                     log::field("has_more", pagination.has_more));
    // Tested before the cursor, so a last page may carry a next cursor or none and still ends the
    // listing normally.
    if (!pagination.has_more) break;
    // Fetching again without a cursor, or with the same one, would read the same page forever.
    if (!pagination.next_cursor) {
      return fail(fmt::format(
          "Folder listing page {} says more pages follow but carries no next cursor (url={})", page,
          http::url_for_display(request.url)));
    }
    // This cannot match on the first page: the query has no cursor then, while next_cursor was
    // just found to be present.
    if (query.cursor == pagination.next_cursor) {
      return fail(
          fmt::format("Folder listing page {} hands back the cursor it was asked with (url={})",
                      page, http::url_for_display(request.url)));
    }
    query.cursor = pagination.next_cursor;
  }
  FolderListing listing = split_nodes(std::move(nodes));
  log_complete(c, listing);
  return listing;
}

}  // namespace

// Runs once per request, so a cursor set after one page appears in the next query.
http::FormFields NodeListQuery::pairs() const {
  http::FormFields out;
  if (sort_by) out.emplace_back("sort_by", *sort_by);
  if (sort_dir) out.emplace_back("sort_dir", *sort_dir);
  if (page_size) out.emplace_back("page_size", std::to_string(*page_size));
  if (cursor) out.emplace_back("cursor", *cursor);
  return out;
}

Result<FolderListing> storage_folder_list(const ApiClient& client, std::string_view access_token,
                                          ContainerType type, std::string_view container_id,
                                          std::string_view folder_id,
                                          const runtime::CancellationToken& cancel) {
  // Kept in a named local because the context below holds a view of it. A bad identifier returns
  // here, before the span is opened or a request is sent.
  KESTRO_ASSIGN_OR_RETURN(const std::string endpoint,
                          storage_node_path(type, container_id, folder_id, "list"));
  const ListingContext context{
      type, type == ContainerType::Share ? kShareNodeTarget : kWorkspaceNodeTarget, endpoint,
      container_id, folder_id};
  // Stays in scope until the function returns, so the page loop runs inside it.
  log::Span span(log::Level::Info, context.target, "storage_folder_list",
                 {log::field("endpoint", endpoint),
                  log::field(std::string(container_id_field(type)), container_id),
                  log::field("folder_id", folder_id)});
  if (type == ContainerType::Share) {
    return list_pages<ShareStorageListPage>(client, access_token, context, cancel);
  }
  return list_pages<WorkspaceStorageListPage>(client, access_token, context, cancel);
}

}  // namespace kestro::api
