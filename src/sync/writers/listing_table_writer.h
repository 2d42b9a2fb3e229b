// The one skeleton of the file and the folder listing writers: writing the nodes of one folder
// listing into one node table, whatever the kind of node. `Rules` (file_writer.cpp,
// folder_writer.cpp) gives what the kinds differ in: the node's record (`Node`), how the
// stored row is read back (`read_stored`, into a `StoredRow`), the table (`table`), how a
// temporary row the listing matches is taken in (`absorb_temp_row`) and how a listed node is
// written (`write_listed`), with two flags for the rest.
//
// For each listing: one query for the temporary rows at the listing's place (none when the
// container holds none), one for the stored rows of the listed nodes; then, for each listed
// node, in order:
//   1. a temporary row ("temp_" id) at the same parent and name is the node created locally
//      that the service now lists: `absorb_temp_row` takes it in, then the queued mutation and
//      upload jobs naming the temporary id are rewritten to the listed id (also when it could
//      not be taken in, when `kRewriteJobsWhenTempStays`); never by a listed node that has a
//      pending job, which is an older node leaving the place the new one took;
//   2. a node with a pending job: a removal leaves it unwritten (marked seen, not even
//      refreshed), except a deletion the service accepted before the walk, which the listing
//      refutes (the job is recorded to end failed) and the node is written; a pending change the
//      service shows is confirmed and the row only refreshed (written, when the row lacks the
//      change: a walk that began before the job was queued wrote the old values over it), one
//      it does not show yet only refreshes the row, one the service overrode is marked
//      conflicted and written;
//   3. `write_listed` writes the row through the table's kept upsert (`upsert`), binding the
//      record's own values, and records what the commit must be followed by.
// The records (resolved temporary files when `kRecordsResolvedTemps`, containers to enumerate
// again) come back from `take_records` for after the commit.
//
// Internal to the writers. Threads: the thread that holds the connection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/log/log.h"
#include "db/helpers/transfer_history_rows.h"
#include "db/records/row_reader.h"
#include "db/sql/run.h"
#include "db/sqlite/connection.h"
#include "db/sqlite/statement.h"
#include "jobs/mutations/pending_set.h"
#include "jobs/mutations/temp_id.h"
#include "sync/writers/listing_scope.h"
#include "sync/writers/listing_statements.h"
#include "sync/writers/node_kind.h"

namespace kestro::sync {

// What the writers read back of a listed node's stored row.
struct StoredRow {
  std::string name;
  std::string parent;
  std::optional<std::string> zero_since;  // files only
};

template <class Rules>
class ListingTableWriter {
 public:
  using Node = typename Rules::Node;
  using Stored = StoredRow;

  ListingTableWriter(db::Connection& connection, const NodeKind& kind, const ListingScope& scope,
                     mutations::PendingSet& pending, const WriterEnvironment& env,
                     ListingStatements& statements)
      : connection_(connection),
        kind_(kind),
        table_(Rules::table(kind)),
        scope_(scope),
        pending_(pending),
        env_(env),
        statements_(statements) {}

  void write_all(std::span<const Node> nodes) {
    if (nodes.empty()) return;
    temp_rows_ =
        statements_.load_temp_rows(connection_, table_, scope_.container_id, scope_.parent);
    load_stored_rows(nodes);
    for (const Node& node : nodes) write(node);
  }

  // What the commit must be followed by, in the order found (duplicates kept).
  std::vector<std::string> take_records() { return std::move(records_); }

  // For the rules.
  db::Connection& connection() { return connection_; }
  const NodeKind& kind() const { return kind_; }
  const ListingScope& scope() const { return scope_; }
  const WriterEnvironment& env() const { return env_; }
  // The stored row of a listed node, none when it has none.
  const Stored* stored(const std::string& id) const {
    auto found = stored_.find(id);
    return found == stored_.end() ? nullptr : &found->second;
  }
  std::unordered_map<std::string, Stored>& stored_rows() { return stored_; }
  void record(std::string record) { records_.push_back(std::move(record)); }

  // A "rename" row of the transfer history; one that fails is no reason to skip the node.
  void record_rename(const std::string& name, std::int64_t size, const std::string& old_name) {
    (void)db::insert_transfer_history_row(
        connection_, db::build_transfer_history_row("download", "completed", name, size,
                                                    kind_.history_workspace_id(scope_.container_id),
                                                    kind_.history_share_id(scope_.container_id),
                                                    std::nullopt, "rename", old_name, env_.clock));
  }

  // Runs the table's upsert through `run` (db::Statement& -> Result<std::int64_t>: binds the
  // row's values and runs it); a failure is logged with the node's id and the node skipped.
  template <class Run>
  void upsert(const std::string& id, Run&& run) {
    Result<db::Statement*> statement = statements_.upsert(connection_, table_);
    Result<std::int64_t> written = [&]() -> Result<std::int64_t> {
      if (!statement) return fail(statement.error());
      return run(**statement);
    }();
    if (!written) {
      KESTRO_LOG_ERROR(kind_.log_target, table_.upsert_failed,
                       log::field(std::string(table_.id_field), id),
                       log::field("error", written.error()));
    }
  }

 private:
  void write(const Node& node) {
    const mutations::PendingEntry* entry = mutations::find_pending_job_for_node(pending_, node.id);
    // A node with a job of its own on its way is one the service knew before: a temporary row
    // of its name is a new node made where it is leaving (deleted, renamed or moved away, as
    // git's checkout and an editor's save do), which waits for its own creation.
    if (entry == nullptr) resolve_temp_row(node);
    if (entry != nullptr && !settle_pending(node, *entry)) return;
    Rules::write_listed(*this, node);
  }

  void load_stored_rows(std::span<const Node> nodes) {
    std::vector<std::string> ids;
    ids.reserve(nodes.size());
    for (const Node& node : nodes) ids.push_back(node.id);
    // A failed query finds no stored row, as a failed look-up of one did.
    Result<std::vector<db::Row>> rows = db::load_all(connection_, table_.select_stored(ids));
    if (!rows) return;
    stored_.reserve(rows->size());
    for (db::Row& row : *rows) {
      std::string id;
      Stored stored;
      db::RowReader reader(row, db::RowReader::kTakeTexts);
      if (Rules::read_stored(reader, id, stored)) {
        stored_.emplace(std::move(id), std::move(stored));
      }
    }
  }

  void resolve_temp_row(const Node& node) {
    // The first temporary row at the place with the node's name, in id order, as the look-up
    // of one row at a time found them.
    auto found = temp_rows_.find(node.name);
    if (found == temp_rows_.end() || found->second.empty()) return;
    const std::string& first = found->second.front();
    if (!is_temp_id(first) || first == node.id) return;
    // The pending set was read when the walk began. A job given the node's identifier since
    // (an upload that ended hands it the jobs queued for its file, a deletion among them) makes
    // it an older node leaving as well.
    if (Result<bool> live = mutations::node_has_live_mutation_job(connection_, node.id);
        !live || *live)
      return;
    std::string temp_id = first;

    KESTRO_LOG_INFO(kind_.log_target, table_.resolving_temp, log::field("temp_id", temp_id),
                    log::field("real_id", node.id), log::field("name", node.name));
    const bool absorbed = Rules::absorb_temp_row(*this, node, temp_id);
    // A row still there is met again by the next node of that name.
    if (absorbed) found->second.pop_front();
    if (!absorbed && !Rules::kRewriteJobsWhenTempStays) return;
    // Jobs queued for the node while it was only local (an edit waiting for upload, a rename)
    // would otherwise name an item the service never heard of.
    if (Status rewritten =
            mutations::resolve_temp_id_in_mutation_jobs(connection_, temp_id, node.id, env_.clock);
        !rewritten) {
      KESTRO_LOG_ERROR(kind_.log_target, "Failed to resolve temp ID in mutation jobs during sync",
                       log::field("temp_id", temp_id), log::field("error", rewritten.error()));
    }
    if (Status rewritten =
            mutations::resolve_temp_id_in_upload_jobs(connection_, temp_id, node.id, env_.clock);
        !rewritten) {
      KESTRO_LOG_ERROR(kind_.log_target, "Failed to resolve temp ID in upload jobs during sync",
                       log::field("temp_id", temp_id), log::field("error", rewritten.error()));
    }
    if (absorbed && Rules::kRecordsResolvedTemps) records_.push_back(std::move(temp_id));
  }

  // Applies the pending job's rule; true when the listed values are to be written.
  bool settle_pending(const Node& node, const mutations::PendingEntry& entry) {
    const auto* change = std::get_if<mutations::PendingChange>(&entry);
    if (change == nullptr) {
      // A deletion the service accepted before this walk, yet it lists the node: the deletion
      // did not take, and the node shows again.
      if (mutations::refute_pushed_deletion(pending_, node.id)) return true;
      // A delete or transfer is on its way: the listing must not bring the node back.
      mutations::mark_node_seen(pending_, node.id);
      return false;
    }
    switch (mutations::compare_listed_node(*change, node.name, scope_.parent)) {
      case mutations::ListingComparison::Confirmed:
        mutations::mark_job_confirmed(pending_, change->job_id);
        // The row holds the change already, unless a walk that began before the job was queued
        // wrote the old values over it: then the service's (the changed) values are written.
        if (lost_change(node.id, *change)) return true;
        break;
      case mutations::ListingComparison::Conflicted:
        KESTRO_LOG_WARN(kind_.log_target, table_.conflict, log::field("node_id", node.id),
                        log::field("job_id", change->job_id));
        mutations::mark_job_conflicted(pending_, change->job_id);
        return true;
      case mutations::ListingComparison::Unchanged:
        break;
    }
    if (Result<std::int64_t> updated =
            db::execute(connection_, table_.update_refreshed(scope_.refreshed, node.id));
        !updated) {
      KESTRO_LOG_ERROR(kind_.log_target, table_.refresh_failed,
                       log::field(std::string(table_.id_field), node.id),
                       log::field("error", updated.error()));
    }
    return false;
  }

  // Whether the stored row lacks the change's new name or parent.
  bool lost_change(const std::string& id, const mutations::PendingChange& change) const {
    const Stored* row = stored(id);
    if (row == nullptr) return false;
    return (change.new_name && row->name != *change.new_name) ||
           (change.new_parent_id && row->parent != *change.new_parent_id);
  }

  db::Connection& connection_;
  const NodeKind& kind_;
  const ListingTable& table_;
  const ListingScope& scope_;
  mutations::PendingSet& pending_;
  const WriterEnvironment& env_;
  ListingStatements& statements_;
  ListingStatements::TempRowsByName temp_rows_;     // by name, in id order
  std::unordered_map<std::string, Stored> stored_;  // by id
  std::vector<std::string> records_;
};

}  // namespace kestro::sync
