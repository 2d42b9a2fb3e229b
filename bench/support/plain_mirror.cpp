/*
 * Walks a workspace's folder tree over HTTP and stores each node as a row, either one request at a
 * time or with several under way. In both programs a reply gathers in a string through `append`,
 * then insert_page parses it, writes its rows and pushes the subfolders it finds onto the queue
 * that feeds the next requests. Both use PlainStatements, so the tables must exist before it is
 * built, and a transaction must be open before insert_page runs. A run ends when the queue is
 * empty and no listing is left.
 */
#include "support/plain_mirror.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::bench {
namespace {

// The numbered parameters serve both the insert and the update, so one set of 19 binds covers a
// new file and one already stored. The numbers must match the indexes in insert_page.
constexpr const char* kFileUpsert =
    "INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, version, "
    "created, modified, size, hash, hash_algo, mimetype, mimecategory, restricted, dmca, locked, "
    "lock_info, metadata, node_type, zero_since) VALUES "
    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, NULL) "
    "ON CONFLICT (file_id) DO UPDATE SET workspace_id = ?2, refreshed = ?3, name = ?4, "
    "parent = ?5, version = ?6, created = ?7, modified = ?8, size = ?9, hash = ?10, "
    "hash_algo = ?11, mimetype = ?12, mimecategory = ?13, restricted = ?14, dmca = ?15, "
    "locked = ?16, lock_info = ?17, metadata = ?18, node_type = ?19, zero_since = NULL";
constexpr const char* kFolderUpsert =
    "INSERT INTO workspace_folders (folder_id, workspace_id, refreshed, name, parent, version, "
    "created, modified, restricted, dmca, locked, lock_info) VALUES "
    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
    "ON CONFLICT (folder_id) DO UPDATE SET workspace_id = ?2, refreshed = ?3, name = ?4, "
    "parent = ?5, version = ?6, created = ?7, modified = ?8, restricted = ?9, dmca = ?10, "
    "locked = ?11, lock_info = ?12";

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// libcurl may call this several times for one reply, so it appends; the string is cleared before
// each request. Returning a number other than the bytes received would make libcurl abort the
// transfer.
size_t append(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void bind_text(sqlite3_stmt* s, int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text at once. Callers pass temporaries such as the
  // result of text_of, which are gone before the statement is stepped.
  sqlite3_bind_text64(s, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// A member as stored: text as it is, null as NULL, anything else as its compact JSON.
void bind_json(sqlite3_stmt* s, int index, const nlohmann::json& node, const char* key) {
  auto it = node.find(key);
  if (it == node.end() || it->is_null()) {
    sqlite3_bind_null(s, index);
  } else if (it->is_string()) {
    bind_text(s, index, it->get_ref<const std::string&>());
  } else {
    bind_text(s, index, it->dump());
  }
}

// A missing member, a null or one of another type gives an empty text, so such columns hold '' and
// not NULL, unlike those bound by bind_json.
std::string text_of(const nlohmann::json& node, const char* key) {
  auto it = node.find(key);
  return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts: a number 1 or the text "true" gives 0, as does a missing member.
int flag_of(const nlohmann::json& node, const char* key) {
  auto it = node.find(key);
  return it != node.end() && it->is_boolean() && it->get<bool>() ? 1 : 0;
}

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  // The flag tells SQLite that the statement will be kept and used many times. On failure
  // `statement` stays null, which is what PlainStatements::ready looks for.
  sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
  return Statement(statement);
}

// The statements of both programs, prepared once.
struct PlainStatements {
  Statement file_upsert;
  Statement folder_upsert;
  Statement begin;
  Statement commit;

  explicit PlainStatements(sqlite3* db)
      : file_upsert(prepare(db, kFileUpsert)),
        folder_upsert(prepare(db, kFolderUpsert)),
        begin(prepare(db, "BEGIN IMMEDIATE")),
        commit(prepare(db, "COMMIT")) {}
  bool ready() const { return file_upsert && folder_upsert && begin && commit; }
};

constexpr const char* kRefreshed = "2026-12-15T12:00:00.123456+00:00";

// The listing request of one page of `folder`.
std::string listing_url(CURL* easy, const std::string& base_url, const std::string& workspace_id,
                        const std::string& folder, const std::optional<std::string>& cursor) {
  // No separator is put after base_url, so it must end in a slash. `folder` goes in as it is:
  // "root" for the top, else an id taken from a listing.
  std::string url =
      fmt::format("{}v1.0/workspace/{}/storage/{}/list?sort_by=name&sort_dir=asc&page_size=100",
                  base_url, workspace_id, folder);
  if (cursor) {
    // Escaped because a cursor may hold characters with a meaning in a query: "a+b" becomes
    // "a%2Bb". The result is libcurl's memory, hence curl_free.
    char* escaped = curl_easy_escape(easy, cursor->data(), static_cast<int>(cursor->size()));
    url += "&cursor=";
    url += escaped;
    curl_free(escaped);
  }
  return url;
}

// One easy handle set up for the listing requests; the headers must outlive it.
void set_up_listing_handle(CURL* easy, curl_slist* headers, std::string* body) {
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append);
  // The handle keeps this pointer from request to request, so the string must stay at one address
  // for as long as requests run.
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, body);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
}

std::unique_ptr<curl_slist, SlistDeleter> listing_headers(const std::string& access_token) {
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  headers.reset(curl_slist_append(nullptr, "accept: application/json"));
  headers.reset(
      curl_slist_append(headers.release(), ("authorization: Bearer " + access_token).c_str()));
  return headers;
}

// Inserts the nodes of one page (stored under `folder`, the workspace for its root) inside the
// caller's transaction and queues its subfolders. The cursor of the next page when there is
// one; an error text when the page or a statement failed.
struct PageOutcome {
  std::optional<std::string> error;
  std::optional<std::string> next_cursor;
};

PageOutcome insert_page(sqlite3* db, PlainStatements& statements, const std::string& body,
                        const std::string& workspace_id, const std::string& folder,
                        std::deque<std::string>& queue, PlainMirrorCounts& counts) {
  PageOutcome outcome;
  // With exceptions turned off, bad JSON gives a discarded value. A reply with an HTTP error
  // status also gets this far, since libcurl is not asked to fail on one; without "nodes" it is
  // refused, with its body as the error text.
  nlohmann::json page = nlohmann::json::parse(body, nullptr, false);
  if (page.is_discarded() || !page.contains("nodes")) {
    outcome.error = "unreadable page: " + body;
    return outcome;
  }
  // The top folder is listed as "root", but its children are stored with the workspace's id as
  // their parent.
  const std::string parent = folder == "root" ? workspace_id : folder;
  for (const nlohmann::json& node : page["nodes"]["items"]) {
    const std::string type = text_of(node, "type");
    const bool is_folder = type == "folder";
    sqlite3_stmt* s = is_folder ? statements.folder_upsert.get() : statements.file_upsert.get();
    // sqlite3_reset keeps the old bindings, so each parameter of the chosen statement is bound
    // again for each node; a skipped one would carry over the value of an earlier row.
    bind_text(s, 1, text_of(node, "id"));
    bind_text(s, 2, workspace_id);
    bind_text(s, 3, kRefreshed);
    bind_text(s, 4, text_of(node, "name"));
    bind_text(s, 5, parent);
    bind_text(s, 6, text_of(node, "version"));
    bind_text(s, 7, text_of(node, "created"));
    bind_text(s, 8, text_of(node, "modified"));
    if (is_folder) {
      sqlite3_bind_int(s, 9, flag_of(node, "restricted"));
      sqlite3_bind_int(s, 10, flag_of(node, "dmca"));
      sqlite3_bind_int(s, 11, flag_of(node, "locked"));
      bind_json(s, 12, node, "lock_info");
      queue.push_back(text_of(node, "id"));
    } else {
      auto size = node.find("size");
      sqlite3_bind_int64(s, 9,
                         size != node.end() && size->is_number() ? size->get<long long>() : 0);
      bind_text(s, 10, text_of(node, "hash"));
      bind_text(s, 11, text_of(node, "hash_algo"));
      bind_text(s, 12, text_of(node, "mimetype"));
      bind_text(s, 13, text_of(node, "mimecategory"));
      sqlite3_bind_int(s, 14, flag_of(node, "restricted"));
      sqlite3_bind_int(s, 15, flag_of(node, "dmca"));
      sqlite3_bind_int(s, 16, flag_of(node, "locked"));
      bind_json(s, 17, node, "lock_info");
      bind_json(s, 18, node, "metadata");
      bind_text(s, 19, type);
    }
    const int rc = sqlite3_step(s);
    // The reset comes before the check so that the statement is ready again on both paths; the
    // failure's message is still there for sqlite3_errmsg.
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) {
      outcome.error = sqlite3_errmsg(db);
      return outcome;
    }
    ++counts.nodes;
  }
  const nlohmann::json& pagination = page["pagination"];
  if (pagination.value("has_more", false)) {
    outcome.next_cursor = pagination.value("next_cursor", std::string());
  }
  return outcome;
}

std::optional<std::string> run(sqlite3* db, Statement& statement) {
  const int rc = sqlite3_step(statement.get());
  sqlite3_reset(statement.get());
  if (rc != SQLITE_DONE) return sqlite3_errmsg(db);
  return std::nullopt;
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// One listing under way in the parallel program.
struct Transfer {
  std::unique_ptr<CURL, CurlDeleter> easy;
  // libcurl writes here through the pointer set once in set_up_listing_handle, so a Transfer must
  // stay where it was allocated.
  std::string body;
  std::string folder;
  std::optional<std::string> cursor;
  std::string url;
};

}  // namespace

std::optional<std::string> plain_mirror(const std::string& base_url,
                                        const std::string& access_token,
                                        const std::string& workspace_id, sqlite3* db,
                                        PlainMirrorCounts& counts) {
  std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
  if (!easy) return "no curl handle";
  const auto headers = listing_headers(access_token);
  std::string body;
  set_up_listing_handle(easy.get(), headers.get(), &body);

  PlainStatements statements(db);
  if (!statements.ready()) return sqlite3_errmsg(db);

  std::deque<std::string> queue{"root"};
  while (!queue.empty()) {
    const std::string folder = std::move(queue.front());
    queue.pop_front();
    std::optional<std::string> cursor;
    for (;;) {
      const std::string url = listing_url(easy.get(), base_url, workspace_id, folder, cursor);
      body.clear();
      curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
      ++counts.requests;
      if (CURLcode code = curl_easy_perform(easy.get()); code != CURLE_OK) {
        return fmt::format("{}: {}", url, curl_easy_strerror(code));
      }
      // Begun only once the reply is in, so the write lock of BEGIN IMMEDIATE is not held while
      // waiting for the service.
      if (auto failed = run(db, statements.begin)) return failed;
      PageOutcome page = insert_page(db, statements, body, workspace_id, folder, queue, counts);
      if (page.error) return page.error;
      if (auto failed = run(db, statements.commit)) return failed;
      if (!page.next_cursor) break;
      cursor = std::move(page.next_cursor);
    }
  }
  return std::nullopt;
}

// One loop fills the idle transfers from the queue, lets libcurl move the active ones on, stores
// the finished pages and then waits. `in_flight` must be at least 1: with 0 nothing can start and
// the loop ends at once.
std::optional<std::string> plain_mirror_in_flight(const std::string& base_url,
                                                  const std::string& access_token,
                                                  const std::string& workspace_id, sqlite3* db,
                                                  std::size_t in_flight,
                                                  std::size_t rows_per_transaction,
                                                  PlainMirrorCounts& counts) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return "no curl multi handle";
  curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(in_flight));
  const auto headers = listing_headers(access_token);
  // Declared after `headers`, so the easy handles go first when the function returns; libcurl
  // holds the header list only by pointer.
  std::vector<std::unique_ptr<Transfer>> transfers;
  std::vector<Transfer*> idle;
  for (std::size_t i = 0; i < in_flight; ++i) {
    auto transfer = std::make_unique<Transfer>();
    transfer->easy.reset(curl_easy_init());
    if (!transfer->easy) return "no curl handle";
    set_up_listing_handle(transfer->easy.get(), headers.get(), &transfer->body);
    curl_easy_setopt(transfer->easy.get(), CURLOPT_PRIVATE, transfer.get());
    idle.push_back(transfer.get());
    transfers.push_back(std::move(transfer));
  }

  PlainStatements statements(db);
  if (!statements.ready()) return sqlite3_errmsg(db);

  std::size_t active = 0;
  // The transfer must not be attached to the multi handle when this is called: a handle that is
  // already added is refused.
  const auto start = [&](Transfer& transfer) -> std::optional<std::string> {
    transfer.url =
        listing_url(transfer.easy.get(), base_url, workspace_id, transfer.folder, transfer.cursor);
    transfer.body.clear();
    curl_easy_setopt(transfer.easy.get(), CURLOPT_URL, transfer.url.c_str());
    if (curl_multi_add_handle(multi.get(), transfer.easy.get()) != CURLM_OK) {
      return "cannot start a transfer";
    }
    ++counts.requests;
    ++active;
    return std::nullopt;
  };

  std::deque<std::string> queue{"root"};
  bool in_transaction = false;
  std::size_t rows = 0;
  for (;;) {
    while (!idle.empty() && !queue.empty()) {
      Transfer& transfer = *idle.back();
      idle.pop_back();
      transfer.folder = std::move(queue.front());
      queue.pop_front();
      transfer.cursor.reset();
      if (auto failed = start(transfer)) return failed;
    }
    // With nothing active, each transfer is idle, so the loop above stopped because the queue ran
    // empty: the tree is done.
    if (active == 0) break;
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return "curl_multi_perform failed";
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      // Read before the handle is removed, since removing it invalidates the message. The removal
      // has to come before the handle can be added again.
      const CURLcode code = message->data.result;
      curl_multi_remove_handle(multi.get(), message->easy_handle);
      --active;
      if (code != CURLE_OK) return fmt::format("{}: {}", transfer->url, curl_easy_strerror(code));
      if (!in_transaction) {
        if (auto failed = run(db, statements.begin)) return failed;
        in_transaction = true;
      }
      const std::size_t before = counts.nodes;
      PageOutcome page = insert_page(db, statements, transfer->body, workspace_id, transfer->folder,
                                     queue, counts);
      if (page.error) return page.error;
      rows += counts.nodes - before;
      // Checked after whole pages only, so a transaction can run over the limit: with 250 and
      // pages of 100 rows it commits at 300.
      if (rows >= rows_per_transaction) {
        if (auto failed = run(db, statements.commit)) return failed;
        in_transaction = false;
        rows = 0;
      }
      if (page.next_cursor) {
        transfer->cursor = std::move(page.next_cursor);
        // The next page goes out on the same transfer at once, ahead of the queued folders.
        if (auto failed = start(*transfer)) return failed;
      } else {
        idle.push_back(transfer);
      }
    }
    if (!idle.empty() && !queue.empty()) continue;  // start them before waiting
    // Returns early when a connection has something to do; the 100 ms are only the longest wait.
    if (active > 0) curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
  }
  // Pages stored since the last commit are still pending here and would not be kept without this.
  if (in_transaction) {
    if (auto failed = run(db, statements.commit)) return failed;
  }
  return std::nullopt;
}

}  // namespace kestro::bench
