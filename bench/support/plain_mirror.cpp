#include "support/plain_mirror.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

namespace kestro::bench {
namespace {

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

size_t append(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void bind_text(sqlite3_stmt* s, int index, std::string_view text) {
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

std::string text_of(const nlohmann::json& node, const char* key) {
  auto it = node.find(key);
  return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int flag_of(const nlohmann::json& node, const char* key) {
  auto it = node.find(key);
  return it != node.end() && it->is_boolean() && it->get<bool>() ? 1 : 0;
}

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
  return Statement(statement);
}

}  // namespace

std::optional<std::string> plain_mirror(const std::string& base_url,
                                        const std::string& access_token,
                                        const std::string& workspace_id, sqlite3* db,
                                        PlainMirrorCounts& counts) {
  std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
  if (!easy) return "no curl handle";
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  headers.reset(curl_slist_append(nullptr, "accept: application/json"));
  headers.reset(curl_slist_append(headers.release(),
                                  ("authorization: Bearer " + access_token).c_str()));
  std::string body;
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &append);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy.get(), CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);

  Statement file_upsert = prepare(db, kFileUpsert);
  Statement folder_upsert = prepare(db, kFolderUpsert);
  Statement begin = prepare(db, "BEGIN IMMEDIATE");
  Statement commit = prepare(db, "COMMIT");
  if (!file_upsert || !folder_upsert || !begin || !commit) return sqlite3_errmsg(db);
  const std::string refreshed = "2026-12-15T12:00:00.123456+00:00";

  std::deque<std::string> queue{"root"};
  while (!queue.empty()) {
    const std::string folder = std::move(queue.front());
    queue.pop_front();
    const std::string parent = folder == "root" ? workspace_id : folder;
    std::optional<std::string> cursor;
    for (;;) {
      std::string url = fmt::format(
          "{}v1.0/workspace/{}/storage/{}/list?sort_by=name&sort_dir=asc&page_size=100", base_url,
          workspace_id, folder);
      if (cursor) {
        char* escaped =
            curl_easy_escape(easy.get(), cursor->data(), static_cast<int>(cursor->size()));
        url += "&cursor=";
        url += escaped;
        curl_free(escaped);
      }
      body.clear();
      curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
      ++counts.requests;
      if (CURLcode code = curl_easy_perform(easy.get()); code != CURLE_OK) {
        return fmt::format("{}: {}", url, curl_easy_strerror(code));
      }
      nlohmann::json page = nlohmann::json::parse(body, nullptr, false);
      if (page.is_discarded() || !page.contains("nodes")) return "unreadable page: " + body;

      sqlite3_step(begin.get());
      sqlite3_reset(begin.get());
      for (const nlohmann::json& node : page["nodes"]["items"]) {
        const std::string type = text_of(node, "type");
        const bool is_folder = type == "folder";
        sqlite3_stmt* s = is_folder ? folder_upsert.get() : file_upsert.get();
        bind_text(s, 1, text_of(node, "id"));
        bind_text(s, 2, workspace_id);
        bind_text(s, 3, refreshed);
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
          sqlite3_bind_int64(s, 9, size != node.end() && size->is_number() ? size->get<long long>()
                                                                           : 0);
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
        sqlite3_reset(s);
        if (rc != SQLITE_DONE) return sqlite3_errmsg(db);
        ++counts.nodes;
      }
      if (sqlite3_step(commit.get()) != SQLITE_DONE) return sqlite3_errmsg(db);
      sqlite3_reset(commit.get());

      const nlohmann::json& pagination = page["pagination"];
      if (!pagination.value("has_more", false)) break;
      cursor = pagination.value("next_cursor", std::string());
    }
  }
  return std::nullopt;
}

}  // namespace kestro::bench
