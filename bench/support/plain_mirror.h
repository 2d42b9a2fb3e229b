// The yardstick of the node sync's speed: a plain program that mirrors one workspace's folder
// tree the straightforward way. It lists each folder page by page from the service (one
// libcurl handle kept for the whole run, 100 nodes a page, breadth first), parses each page
// into a JSON tree and inserts its rows into the node tables with statements prepared once,
// one transaction per page, with the database's default durability. It keeps none of the
// engine's rules (no temporary rows, pending jobs, history, records or sweep).
//
// One thread; the connection is the caller's and must have the user database's schema.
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

}  // namespace kestro::bench
