/*
 * Binds one listed file to a prepared upsert and runs it, and separately picks out the values that
 * identify a file's version at the service. What the service's record cannot tell, such as the
 * folder listed or whether the node is a note, comes from the caller's FileRowPlace.
 */
#include "kestro/api/storage/file_row.h"

#include "core/json/writer.h"
#include "db/statements/node_statements.h"

namespace kestro::api {
namespace {

// An absent member and a JSON null both become nullopt, so the column is bound as NULL and not as
// the text "null".
std::optional<std::string> compact_json(const std::optional<json::Value>& value) {
  if (!value || value->is_null()) return std::nullopt;
  return json::write_value(*value);
}

}  // namespace

Result<std::int64_t> upsert_file_row(db::Statement& upsert, const File& file,
                                     const FileRowPlace& place) {
  // Bound texts are not copied: these live until the run below has returned.
  const std::optional<std::string> lock_info = compact_json(file.lock_info);
  const std::optional<std::string> metadata = compact_json(file.metadata);
  using V = db::ListedFileValue;
  upsert.bind_text(V::kFileId, file.id);
  upsert.bind_text(V::kContainerId, place.container_id);
  upsert.bind_text(V::kRefreshed, place.refreshed);
  upsert.bind_text(V::kName, file.name);
  upsert.bind_text(V::kParent, place.parent);
  upsert.bind_text(V::kVersion, file.version);
  upsert.bind_text(V::kCreated, file.created);
  upsert.bind_text(V::kModified, file.modified);
  upsert.bind_int64(V::kSize, file.size);
  upsert.bind_text(V::kHash, file.hash);
  upsert.bind_text(V::kHashAlgo, file.hash_algo);
  upsert.bind_text(V::kMimetype, file.mimetype);
  upsert.bind_text(V::kMimecategory, file.mimecategory);
  upsert.bind_bool(V::kRestricted, file.restricted);
  upsert.bind_bool(V::kDmca, file.dmca);
  upsert.bind_bool(V::kLocked, file.locked);
  upsert.bind_optional_text(V::kLockInfo, lock_info);
  upsert.bind_optional_text(V::kMetadata, metadata);
  // A note arrives here as a plain File, which has no member for its kind, so the caller's flag
  // decides.
  upsert.bind_text(V::kNodeType, place.is_note ? "note" : "file");
  // Bound in both cases because SQLite itself keeps bound values across a reset: a skipped
  // position could carry the previous file's value into this row.
  if (place.zero_since) {
    upsert.bind_text(V::kZeroSince, *place.zero_since);
  } else {
    upsert.bind_null(V::kZeroSince);
  }
  return upsert.run();
}

// The values are matched by position, so their order must be that of the members of
// ServiceFileVersion. Swapping two texts, such as created and modified, would still compile.
db::ServiceFileVersion service_file_version(const File& file) {
  return db::ServiceFileVersion{file.id,   file.version, file.created,  file.modified,
                                file.size, file.hash,    file.hash_algo};
}

}  // namespace kestro::api
