// A share of the service's list as the row the share-list step writes into `shares`.
//
// `NewShareRow` is the statement record of `db::upsert_share`: every column but `id` and
// `last_sync_activity`, and no password member at all, so the share's password cannot reach
// the database. `new_share_row` fills it from a `ShareDetails`: texts copied unchanged, the
// nested settings as compact JSON text in their member order (`serialize_share_settings`),
// `background_image` as decimal text, `refreshed` as given (one stamp per list, RFC 3339 with
// "+00:00", see `time::format_rfc3339`).
//
// `upsert_share` writes one row by itself (no transaction): an INSERT of the present values
// that turns into an UPDATE of those same columns when the share exists, so an absent optional
// value leaves a stored one as it was.
//
// Conversion is pure and cannot fail (the writer writes every value; a non-finite opacity is
// null). `upsert_share` runs on the caller's connection, on the thread that holds it, and
// returns the database's error unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "db/sqlite/connection.h"
#include "db/statements/shares.h"
#include "kestro/api/share/share.h"

namespace kestro::api {

using NewShareRow = db::ShareRecord;

std::string serialize_share_settings(const Capabilities& settings);
std::string serialize_share_settings(const ActivityTracking& settings);
std::string serialize_share_settings(const Comments& settings);
std::string serialize_share_settings(const EventFlow& settings);
std::string serialize_share_settings(const Filesystem& settings);
std::string serialize_share_settings(const Invite& settings);
std::string serialize_share_settings(const MemberVisibility& settings);
std::string serialize_share_settings(const Multiplayer& settings);
std::string serialize_share_settings(const BackgroundColor& settings);

NewShareRow new_share_row(const ShareDetails& share, std::string_view refreshed);

// The number of rows changed (1), or the database's error.
Result<std::int64_t> upsert_share(db::Connection& connection, const NewShareRow& row);

}  // namespace kestro::api
