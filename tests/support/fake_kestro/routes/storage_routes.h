// Storage routes of the fake service, over the account's nodes, for workspaces and shares
// alike ("v1.0/{workspace|share}/{container_id}/storage/{node_id}/..."): the paged listing
// ("list"), folder creation ("createfolder"), rename ("update", "updatenote" for workspace
// notes), move ("move"), delete ("delete", DELETE) and transfer into another container
// ("transfer") and a file's contents ("read", GET with the query "start" and "length": those
// bytes of the file, status 206; a share is addressed there by its custom name). The bearer
// token is required (401 with code 10008 otherwise).
//
// The listing sorts a folder's children by name, serves `page_size` of them per page (100 when
// not given) and hands out opaque cursors holding "+", "/" and "=". A cursor of an older
// listing generation, or one the account's fault counters refuse, is code 175408 (HTTP 400).
// Every change of a tree starts a new generation. Unknown nodes are code 1650 (HTTP 404), a
// name already taken in the destination folder 1658 (HTTP 409), unless the account names other
// codes (or allows shared names); a malformed request is 1605 (HTTP 400).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/fake_kestro/fake_kestro.h"

namespace kestro::testing {

inline constexpr std::int64_t kFakeCodeCursorInvalid = 175408;
inline constexpr std::int64_t kFakeCodeNodeNotFound = 1650;
inline constexpr std::int64_t kFakeCodeNameConflict = 1658;

void install_storage_routes(FakeKestro& fake);

// Adds a node to the account and returns its id ("node-N" unless `node.id` is set).
std::string add_fake_node(FakeAccount& account, FakeNode node);
// A folder, or a file whose contents are "contents of <id>"; `parent_id` empty is the root.
void add_fake_node(FakeAccount& account, const std::string& container_id, const std::string& id,
                   const std::string& parent_id, const std::string& name, bool is_folder);

// Makes every cursor handed out so far invalid.
void invalidate_listing_cursors(FakeAccount& account);

// Lower-case hex SHA-256 of `bytes`.
std::string fake_sha256_hex(std::string_view bytes);

}  // namespace kestro::testing
