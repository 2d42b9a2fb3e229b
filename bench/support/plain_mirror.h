// The yardsticks of the node sync's speed: plain programs that mirror one workspace's folder
// tree the straightforward way, each page of 100 nodes parsed into a JSON tree and its rows
// inserted into the node tables with statements prepared once, with the database's default
// durability. They keep none of the engine's rules (no temporary rows, pending jobs, history,
// records, sweep, nor any order between a folder's commit and the listing of its subfolders).
//
// `plain_mirror` lists one folder at a time, page by page, breadth first, on one libcurl
// handle kept for the whole run, and commits one transaction per page.
//
// `plain_mirror_in_flight` keeps `in_flight` listings going at once on one thread (a libcurl
// multi handle), queues each listed subfolder as soon as its page is read, and commits once
// `rows_per_transaction` rows are written (and at the end): what a plain program does to hide
// the link's latency.
//
// One thread each; the connection is the caller's and must have the user database's schema.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

struct sqlite3;

namespace kestro::bench {

struct PlainMirrorCounts {
  std::size_t nodes = 0;
  std::size_t requests = 0;
};

// The error text when a request, a page or a statement failed; none when the tree is stored.
std::optional<std::string> plain_mirror(const std::string& base_url,
                                        const std::string& access_token,
                                        const std::string& workspace_id, sqlite3* db,
                                        PlainMirrorCounts& counts);

std::optional<std::string> plain_mirror_in_flight(const std::string& base_url,
                                                  const std::string& access_token,
                                                  const std::string& workspace_id, sqlite3* db,
                                                  std::size_t in_flight,
                                                  std::size_t rows_per_transaction,
                                                  PlainMirrorCounts& counts);

}  // namespace kestro::bench
