/*
 * Builds the SQL that stores, finds, renames and removes folder and file rows; nothing is executed
 * here, the statement or its text goes back to the caller. Table and column names come in as
 * arguments, so one body serves both node families, while values travel as bound parameters.
 * Listed rows are written either by a record upsert or by a fixed text whose positions must match
 * the enums in the header. Rows that carry a temporary id are looked up by a range on the key,
 * later take the service's id through the replace functions, and are left out of the stale search,
 * which compares `refreshed` stamps with the start of a run.
 */
#include "db/statements/node_statements.h"

#include <array>
#include <span>
#include <string>

#include "db/sql/bind.h"
#include "db/sql/identifier.h"
#include "db/sql/value_list.h"
#include "db/statements/common.h"

namespace kestro::db {

// An absent `lock_info` or `metadata` drops its column from the statement, so the SQL text varies
// with the record: with both absent, 18 columns are written instead of 20. `zero_since` goes
// through `nullable_text` instead, because a file that is no longer empty must lose its old stamp.
// A column added here also belongs in `listed_file_upsert_text`, or the two ways of writing a file
// drift apart.
Insert upsert_node_file(const NodeTables& tables, const NodeFileRecord& f) {
  ValueList v(20);
  v.text("file_id", f.file_id)
      .text(tables.container_column, f.container_id)
      .text("refreshed", f.refreshed)
      .text("name", f.name)
      .text("parent", f.parent)
      .text("version", f.version)
      .text("created", f.created)
      .text("modified", f.modified)
      .int64("size", f.size)
      .text("hash", f.hash)
      .text("hash_algo", f.hash_algo)
      .text("mimetype", f.mimetype)
      .text("mimecategory", f.mimecategory)
      .boolean("restricted", f.restricted)
      .boolean("dmca", f.dmca)
      .boolean("locked", f.locked)
      .optional_text("lock_info", f.lock_info)
      .optional_text("metadata", f.metadata)
      .text("node_type", f.node_type)
      .nullable_text("zero_since", f.zero_since);
  return tables.files.upsert(std::move(v), "file_id");
}

// The two column names from `tables` must differ, since both land in the same row: share folders
// already use "share_id" for their container, so their linked share sits in "share_id_field". The
// three optional values leave between 11 and 14 columns in the statement.
Insert upsert_node_folder(const NodeTables& tables, const NodeFolderRecord& f) {
  ValueList v(14);
  v.text("folder_id", f.folder_id)
      .text(tables.container_column, f.container_id)
      .text("refreshed", f.refreshed)
      .text("name", f.name)
      .text("parent", f.parent)
      .text("version", f.version)
      .text("created", f.created)
      .text("modified", f.modified)
      .boolean("restricted", f.restricted)
      .boolean("dmca", f.dmca)
      .boolean("locked", f.locked)
      .optional_boolean("is_share_root", f.is_share_root)
      .optional_text(tables.linked_share_column, f.linked_share_id)
      .optional_text("lock_info", f.lock_info);
  return tables.folders.upsert(std::move(v), "folder_id");
}

namespace {

// A listed column and whether a NULL bound for it keeps the stored value.
struct ListedColumn {
  std::string_view name;
  // False by default, so a bare `{"name"}` entry overwrites the stored value even with NULL. Where
  // it is true, a bound NULL can never clear the column; only another non-NULL value replaces what
  // is stored.
  bool kept_when_null = false;
};

// INSERT INTO t (c1, ..., cn) VALUES (?1, ..., ?n) ON CONFLICT (c1) DO UPDATE SET c2 =
// excluded.c2, ..., ck = coalesce(excluded.ck, t.ck), ...: the key is the first column.
std::string listed_upsert_text(const Table& table, std::span<const ListedColumn> columns) {
  std::string out = "INSERT INTO " + quote_identifier(table.name()) + " (";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote_identifier(columns[i].name);
  }
  out += ") VALUES (";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += '?';
    // SQL parameters count from 1 while the span counts from 0, so columns[0] becomes ?1, which is
    // why the position enums in the header start at 1.
    out += std::to_string(i + 1);
  }
  out += ") ON CONFLICT (" + quote_identifier(columns.front().name) + ") DO UPDATE SET ";
  // Starts at 1 because the key already matched and needs no assignment; the comma test moves
  // along with it, so the first assignment, at i = 1, gets none.
  for (std::size_t i = 1; i < columns.size(); ++i) {
    if (i > 1) out += ", ";
    const std::string column = quote_identifier(columns[i].name);
    const std::string incoming = "excluded." + column;
    out += column + " = ";
    // `excluded` is the row that was about to be inserted, and the name qualified by the table is
    // the row already stored. For a kept column, coalesce takes the new value unless it is NULL
    // and then falls back to the stored one.
    out += columns[i].kept_when_null
               ? "coalesce(" + incoming + ", " + qualify(table.name(), columns[i].name) + ")"
               : incoming;
  }
  return out;
}

}  // namespace

// The text depends only on `tables`, not on which values are present, so one prepared statement
// can serve every row; that is why the optional columns use the keep flag here instead of being
// left out. The order of the entries is the binding contract: entry n is bound at position n of
// `ListedFileValue`.
std::string listed_file_upsert_text(const NodeTables& tables) {
  const std::array<ListedColumn, 20> columns = {{{"file_id"},
                                                 {tables.container_column},
                                                 {"refreshed"},
                                                 {"name"},
                                                 {"parent"},
                                                 {"version"},
                                                 {"created"},
                                                 {"modified"},
                                                 {"size"},
                                                 {"hash"},
                                                 {"hash_algo"},
                                                 {"mimetype"},
                                                 {"mimecategory"},
                                                 {"restricted"},
                                                 {"dmca"},
                                                 {"locked"},
                                                 {"lock_info", true},
                                                 {"metadata", true},
                                                 {"node_type"},
                                                 {"zero_since"}}};
  // Ties the last position to the array's length. It does not notice two entries that swap places,
  // so reorder the array and the enum together.
  static_assert(ListedFileValue::kZeroSince == 20);
  return listed_upsert_text(tables.files, columns);
}

// The same contract as for files, with `ListedFolderValue` as the positions. Three columns keep
// their stored value on NULL: `is_share_root`, the linked share and `lock_info`, the same three
// that `upsert_node_folder` treats as optional.
std::string listed_folder_upsert_text(const NodeTables& tables) {
  const std::array<ListedColumn, 14> columns = {{{"folder_id"},
                                                 {tables.container_column},
                                                 {"refreshed"},
                                                 {"name"},
                                                 {"parent"},
                                                 {"version"},
                                                 {"created"},
                                                 {"modified"},
                                                 {"restricted"},
                                                 {"dmca"},
                                                 {"locked"},
                                                 {"is_share_root", true},
                                                 {tables.linked_share_column, true},
                                                 {"lock_info", true}}};
  static_assert(ListedFolderValue::kLockInfo == 14);
  return listed_upsert_text(tables.folders, columns);
}

// Renews only the stamp, which is enough to keep an otherwise unchanged row out of
// `select_stale_nodes` as long as the stamp is not earlier than that run's start. An id without a
// row changes nothing.
Update update_node_refreshed(const Table& table, std::string_view key_column,
                             std::string_view refreshed, std::string_view id) {
  return table.update()
      .set("refreshed", bind::text(refreshed))
      .where(table.eq(key_column, bind::text(id)));
}

Select select_temp_node_by_name(const Table& table, std::string_view key_column,
                                std::string_view container_column, std::string_view container_id,
                                std::string_view parent, std::string_view name) {
  // A range on the key column instead of LIKE "temp_%": the key's unique index serves it, so
  // the lookup reads the few temporary rows instead of the whole table for every listed node.
  // It selects the ids that begin with exactly "temp_" (LIKE would also take other letter
  // cases and any character for the "_", which callers refuse anyway).
  return table.select({key_column})
      .where(all_of(table.eq(container_column, bind::text(container_id)),
                    table.eq("parent", bind::text(parent)), table.eq("name", bind::text(name)),
                    table.ge(key_column, bind::text(kTempIdPrefix)),
                    table.lt(key_column, bind::text(kTempIdPrefixEnd))))
      .limit(1);
}

// The key range is half open, so the end bound itself is excluded. Ordering by key makes the
// result repeatable when several temporary rows share a parent.
Select select_temp_nodes_at(const Table& table, std::string_view key_column,
                            std::string_view container_column, std::string_view container_id,
                            std::string_view parent) {
  return table.select({key_column, "name"})
      .where(all_of(table.eq(container_column, bind::text(container_id)),
                    table.eq("parent", bind::text(parent)),
                    table.ge(key_column, bind::text(kTempIdPrefix)),
                    table.lt(key_column, bind::text(kTempIdPrefixEnd))))
      .order_by(key_column, Order::Asc);
}

// There is no DISTINCT: a container with three temporary rows comes back three times, so a caller
// that wants each container once must remove the repeats.
Select select_temp_node_containers(const Table& table, std::string_view key_column,
                                   std::string_view container_column) {
  // Only the range on the key: with the container's equality beside it the planner takes the
  // (container, parent) index and reads every row of the container to find none.
  return table.select({container_column})
      .where(all_of(table.ge(key_column, bind::text(kTempIdPrefix)),
                    table.lt(key_column, bind::text(kTempIdPrefixEnd))));
}

// Rows come back in no promised order, an unknown id yields no row, and a repeated id yields its
// row once. Match results to `ids` by the key column, not by position.
Select select_nodes_by_ids(const Table& table, std::span<const std::string_view> columns,
                           std::string_view key_column, std::span<const std::string> ids) {
  return table.select(columns).where(table.in_text_array(key_column, ids));
}

// Removes every row that matches, so the column decides the reach: the key hits at most one row,
// while "parent" hits all direct children but not what lies deeper.
Delete delete_node_where_equal(const Table& table, std::string_view column,
                               std::string_view value) {
  return table.delete_where(table.eq(column, bind::text(value)));
}

Delete delete_nodes_where_in(const Table& table, std::string_view column,
                             std::span<const std::string> values) {
  return table.delete_where(table.in(column, bind::texts(values)));
}

// The comparison is strict and made on text: a row stamped exactly `run_start` is kept, and both
// stamps must have the same form for text order to be time order. Ids in `pending_ids` are held
// back even when their stamp is old. Temporary ids are excluded by LIKE, which is slightly wider
// than the key range used above: an id such as "TEMP_1" is skipped here but is not found by the
// temporary lookups.
Select select_stale_nodes(const Table& table, std::string_view key_column,
                          std::string_view container_column, std::string_view container_id,
                          std::string_view run_start, std::span<const std::string> pending_ids) {
  return table.select({key_column, "name"})
      .where(all_of(table.eq(container_column, bind::text(container_id)),
                    table.lt("refreshed", bind::text(run_start)),
                    table.not_in(key_column, bind::texts(pending_ids)),
                    table.not_like(key_column, bind::text(kTempIdPattern))));
}

Select select_node_columns(const Table& table, std::span<const std::string_view> columns,
                           std::string_view key_column, std::string_view id) {
  return table.select(columns).where(table.eq(key_column, bind::text(id))).limit(1);
}

Select select_nodes_by_parent(const Table& table, std::span<const std::string_view> columns,
                              std::string_view container_column, std::string_view container_id,
                              std::string_view parent) {
  return table.select(columns).where(all_of(table.eq(container_column, bind::text(container_id)),
                                            table.eq("parent", bind::text(parent))));
}

// No limit is set, so if a temporary row and a listed row share the name in one folder, both are
// returned and the caller has to choose.
Select select_nodes_by_parent_and_name(const Table& table,
                                       std::span<const std::string_view> columns,
                                       std::string_view container_column,
                                       std::string_view container_id, std::string_view parent,
                                       std::string_view name) {
  return table.select(columns).where(all_of(table.eq(container_column, bind::text(container_id)),
                                            table.eq("parent", bind::text(parent)),
                                            table.eq("name", bind::text(name))));
}

// As the key is unique, the count is 0 or 1. A result of 1 means that `replace_folder_id` could
// not give this id to another row without breaking that uniqueness.
Count count_folders_with_id(const NodeTables& tables, std::string_view folder_id) {
  return tables.folders.count_where(tables.folders.eq("folder_id", bind::text(folder_id)));
}

// WHERE is evaluated against the old row, so setting the key that it tests is fine; running it
// again matches nothing, as `temp_id` is gone. Only the folder's own row is named here: children
// that hold `temp_id` as their parent are the work of `reparent_nodes`. The new id comes first and
// the old one last, and swapped arguments would still compile.
Update replace_folder_id(const NodeTables& tables, std::string_view real_id,
                         std::string_view version, std::string_view created,
                         std::string_view modified, std::string_view refreshed,
                         std::string_view temp_id) {
  return tables.folders.update()
      .set("folder_id", bind::text(real_id))
      .set("version", bind::text(version))
      .set("created", bind::text(created))
      .set("modified", bind::text(modified))
      .set("refreshed", bind::text(refreshed))
      .where(tables.folders.eq("folder_id", bind::text(temp_id)));
}

// `zero_since` is not among the columns set, so it keeps its value even when `size` changes, until
// an upsert of the file writes it.
Update replace_file_id(const NodeTables& tables, const ServiceFileVersion& listed,
                       std::string_view refreshed, std::string_view temp_id) {
  return tables.files.update()
      .set("file_id", bind::text(listed.file_id))
      .set("version", bind::text(listed.version))
      .set("created", bind::text(listed.created))
      .set("modified", bind::text(listed.modified))
      .set("size", bind::int64(listed.size))
      .set("hash", bind::text(listed.hash))
      .set("hash_algo", bind::text(listed.hash_algo))
      .set("refreshed", bind::text(refreshed))
      .where(tables.files.eq("file_id", bind::text(temp_id)));
}

// Works on one table, so moving a folder's whole content takes one call for the folders table and
// one for the files table. Only direct children change, since deeper rows point to their own
// parents. No container is tested, so `old_parent` must be an id that means the same folder
// everywhere in the table.
Update reparent_nodes(const Table& table, std::string_view new_parent,
                      std::string_view old_parent) {
  return table.update()
      .set("parent", bind::text(new_parent))
      .where(table.eq("parent", bind::text(old_parent)));
}

}  // namespace kestro::db
