// Every record decodes every column of its table into the field of the same name: each table
// gets one row whose values name their columns, read back through the statements' full-row
// column lists.
#include <gtest/gtest.h>

#include "db/records/activity_event_row.h"
#include "db/records/job_rows.h"
#include "db/records/load.h"
#include "db/records/node_rows.h"
#include "db/records/org_row.h"
#include "db/records/records_fixture.h"
#include "db/records/share_row.h"
#include "db/records/transfer_history_row.h"
#include "db/records/workspace_row.h"
#include "db/statements/activity_events.h"
#include "db/statements/mutation_jobs.h"
#include "db/statements/orgs.h"
#include "db/statements/share_nodes.h"
#include "db/statements/shares.h"
#include "db/statements/transfer_history.h"
#include "db/statements/upload_jobs.h"
#include "db/statements/workspace_nodes.h"
#include "db/statements/workspaces.h"

namespace kestro::db {
namespace {

// Proves the row decoders against real tables: a predictable row goes in, comes back through the
// full select, and the whole record is compared at once. Each block builds a `Layout` over a
// column list, spells out the expected record, then hands the list, the layout and the decoder to
// `round_trip`. The fixture opens a new migrated database for each test, so rows can't leak
// between tests. The `KESTRO_` macros read the local names `R` and `layout`, so a block must
// declare both before its expected record.
class FullRowsTest : public testing::RecordsFixture {
 protected:
  // Writes the named row and reads it back with the full column list and the decoder.
  template <class Decode, std::size_t N>
  auto round_trip(const Table& table, const std::array<std::string_view, N>& columns,
                  const Layout& layout, Decode decode) {
    // The fixture compares the table's declared columns with `layout` before it writes: a wrong
    // count stops the insert, a wrong name or order is reported. Its fatal assertions only leave
    // the void helper they stand in, so this method carries on after a failed insert and the row
    // count below fails too.
    insert_named_row(table.name(), layout);
    auto loaded = load_all_records(db(), table.select(columns), decode);
    // A fatal ASSERT contains a bare `return`, which can't compile in a method that returns a
    // record. The error chain is read only when the check fails.
    EXPECT_TRUE(loaded) << loaded.error().chain();
    // A failed load counts as 0 rows, so the result isn't dereferenced without a value. A count of
    // 2 or more would mean the table already held rows before the insert.
    EXPECT_EQ(loaded ? loaded->size() : 0u, 1u);
    using R = DecodedRecord<Decode>;
    // With no row to give, an empty record goes back, so the caller's comparison still runs and
    // fails instead of `front()` being called on an empty list.
    return loaded && !loaded->empty() ? loaded->front() : R{};
  }
};

// The stored value follows the declared column type: BOOLEAN gives the parity, another type
// containing INT gives the number, and the rest give the name as text. The macro chosen for each
// field must follow the same split, or the two sides differ.
TEST_F(FullRowsTest, OrgRow) {
  // `Layout` keeps a view of the column list, not a copy, so the list must outlive it. Positions
  // count from 0: a numeric column at 22 holds 122, and a boolean one at 23 holds true because 23
  // is odd.
  Layout layout(kOrgColumns);
  using R = OrgRow;
  // Designated initialisers must keep the order in which the record declares its fields, or this
  // won't compile. A text field left out here keeps its default and fails against the stored name.
  // `KESTRO_NUM` casts to the field's own type, so one macro serves different integer widths.
  const R expected{KESTRO_NUM(id),
                   KESTRO_TEXT(org_id),
                   KESTRO_TEXT(refreshed),
                   KESTRO_TEXT(domain),
                   KESTRO_TEXT(name),
                   KESTRO_TEXT(accent_color),
                   KESTRO_TEXT(background_color),
                   KESTRO_TEXT(background_mode),
                   KESTRO_TEXT(background),
                   KESTRO_TEXT(billing_email),
                   KESTRO_FLAG(closed),
                   KESTRO_TEXT(created),
                   KESTRO_TEXT(description),
                   KESTRO_TEXT(facebook),
                   KESTRO_TEXT(homepage),
                   KESTRO_TEXT(instagram),
                   KESTRO_FLAG(locked),
                   KESTRO_TEXT(logo),
                   KESTRO_TEXT(owner_defined),
                   KESTRO_TEXT(parent),
                   KESTRO_TEXT(perm_member_manage),
                   KESTRO_TEXT(plan),
                   KESTRO_NUM(storage),
                   KESTRO_FLAG(subscriber_cancel),
                   KESTRO_FLAG(subscriber),
                   KESTRO_NUM(subscriber_trial_credits),
                   KESTRO_NUM(subscriber_trial_until),
                   KESTRO_FLAG(suspended),
                   KESTRO_TEXT(updated),
                   KESTRO_FLAG(use_background),
                   KESTRO_TEXT(user_permission),
                   KESTRO_TEXT(user_status),
                   KESTRO_FLAG(visible),
                   KESTRO_FLAG(paused)};
  EXPECT_EQ(round_trip(kOrgsTable, kOrgColumns, layout, decode_org_row), expected);
}

TEST_F(FullRowsTest, WorkspaceRow) {
  Layout layout(kWorkspaceColumns);
  using R = WorkspaceRow;
  // `KESTRO_TEXT` just turns the field's name into a string and doesn't consult `layout`. The
  // number and flag macros look the column up, so a name that isn't in the list fails inside
  // `Layout` with that name printed.
  const R expected{KESTRO_NUM(id),
                   KESTRO_TEXT(workspace_id),
                   KESTRO_TEXT(refreshed),
                   KESTRO_TEXT(accent_color),
                   KESTRO_FLAG(closed),
                   KESTRO_FLAG(archived),
                   KESTRO_TEXT(description),
                   KESTRO_TEXT(folder_name),
                   KESTRO_FLAG(locked),
                   KESTRO_TEXT(logo),
                   KESTRO_TEXT(name),
                   KESTRO_TEXT(perm_join),
                   KESTRO_TEXT(perm_member_manage),
                   KESTRO_NUM(platform),
                   KESTRO_NUM(storage),
                   KESTRO_FLAG(intelligence),
                   KESTRO_FLAG(suspended),
                   KESTRO_TEXT(user_status),
                   KESTRO_TEXT(owner_defined),
                   KESTRO_TEXT(created),
                   KESTRO_TEXT(updated),
                   KESTRO_TEXT(org_domain),
                   KESTRO_TEXT(last_sync_activity)};
  EXPECT_EQ(round_trip(kWorkspacesTable, kWorkspaceColumns, layout, decode_workspace_row),
            expected);
}

// Several text columns have near-identical names, such as `link_1` to `link_3`. Since each stores
// its own name, reading the wrong one puts, say, "link_2" into `link_1`, and the failure shows
// which column was read.
TEST_F(FullRowsTest, ShareRow) {
  Layout layout(kShareColumns);
  using R = ShareRow;
  // Flags that stand side by side alternate: at positions 17, 18 and 19 they are true, false and
  // true. A decoder that slips by one column within such a run therefore flips the flags it reads.
  const R expected{KESTRO_NUM(id),
                   KESTRO_TEXT(share_id),
                   KESTRO_TEXT(refreshed),
                   KESTRO_TEXT(title),
                   KESTRO_TEXT(custom_name),
                   KESTRO_TEXT(access_options),
                   KESTRO_TEXT(storage_mode),
                   KESTRO_TEXT(share_category),
                   KESTRO_TEXT(display_type),
                   KESTRO_TEXT(share_level),
                   KESTRO_TEXT(share_type),
                   KESTRO_TEXT(notify),
                   KESTRO_TEXT(parent_type),
                   KESTRO_TEXT(parent_workspace),
                   KESTRO_TEXT(parent_user),
                   KESTRO_TEXT(parent_org),
                   KESTRO_TEXT(creator),
                   KESTRO_FLAG(closed),
                   KESTRO_FLAG(archived),
                   KESTRO_FLAG(locked),
                   KESTRO_FLAG(suspended),
                   KESTRO_FLAG(is_orphaned),
                   KESTRO_FLAG(download_enabled),
                   KESTRO_FLAG(workspace_style),
                   KESTRO_FLAG(guest_chat_enabled),
                   KESTRO_FLAG(intelligence),
                   KESTRO_TEXT(share_link),
                   KESTRO_TEXT(custom_url),
                   KESTRO_TEXT(link_1),
                   KESTRO_TEXT(link_2),
                   KESTRO_TEXT(link_3),
                   KESTRO_TEXT(logo),
                   KESTRO_TEXT(background),
                   KESTRO_TEXT(accent_color),
                   KESTRO_TEXT(background_image),
                   KESTRO_NUM(platform),
                   KESTRO_NUM(storage),
                   KESTRO_TEXT(capabilities),
                   KESTRO_TEXT(activity_tracking),
                   KESTRO_TEXT(comments),
                   KESTRO_TEXT(event_flow),
                   KESTRO_TEXT(filesystem),
                   KESTRO_TEXT(invite),
                   KESTRO_TEXT(member_visibility),
                   KESTRO_TEXT(multiplayer),
                   KESTRO_TEXT(background_color1),
                   KESTRO_TEXT(background_color2),
                   KESTRO_TEXT(created),
                   KESTRO_TEXT(updated),
                   KESTRO_TEXT(expires),
                   KESTRO_TEXT(deleted),
                   KESTRO_TEXT(description),
                   KESTRO_TEXT(password),
                   KESTRO_TEXT(user_status),
                   KESTRO_TEXT(folder_node_id),
                   KESTRO_TEXT(last_sync_activity)};
  EXPECT_EQ(round_trip(kSharesTable, kShareColumns, layout, decode_share_row), expected);
}

// Each table gets its own block because the macros fix the names `layout` and `R`, and a second
// pair needs a new scope. The tables differ, so the second round trip still expects exactly one
// row.
TEST_F(FullRowsTest, FolderRows) {
  {
    Layout layout(kWorkspaceFolderColumns);
    using R = WorkspaceFolderRow;
    const R expected{KESTRO_NUM(id),
                     KESTRO_TEXT(folder_id),
                     KESTRO_TEXT(workspace_id),
                     KESTRO_TEXT(refreshed),
                     KESTRO_TEXT(name),
                     KESTRO_TEXT(parent),
                     KESTRO_TEXT(version),
                     KESTRO_TEXT(created),
                     KESTRO_TEXT(modified),
                     KESTRO_FLAG(restricted),
                     KESTRO_FLAG(dmca),
                     KESTRO_FLAG(locked),
                     KESTRO_FLAG(is_share_root),
                     KESTRO_TEXT(share_id),
                     KESTRO_TEXT(lock_info)};
    EXPECT_EQ(round_trip(kWorkspaceFoldersTable, kWorkspaceFolderColumns, layout,
                         decode_workspace_folder_row),
              expected);
  }
  {
    Layout layout(kShareFolderColumns);
    using R = ShareFolderRow;
    // `share_id` and `share_id_field` come from two separate columns with different stored texts,
    // so a decoder that fills one from the other is caught.
    const R expected{KESTRO_NUM(id),
                     KESTRO_TEXT(folder_id),
                     KESTRO_TEXT(share_id),
                     KESTRO_TEXT(refreshed),
                     KESTRO_TEXT(name),
                     KESTRO_TEXT(parent),
                     KESTRO_TEXT(version),
                     KESTRO_TEXT(created),
                     KESTRO_TEXT(modified),
                     KESTRO_FLAG(restricted),
                     KESTRO_FLAG(dmca),
                     KESTRO_FLAG(locked),
                     KESTRO_FLAG(is_share_root),
                     KESTRO_TEXT(share_id_field),
                     KESTRO_TEXT(lock_info)};
    EXPECT_EQ(round_trip(kShareFoldersTable, kShareFolderColumns, layout, decode_share_folder_row),
              expected);
  }
}

// The two expected records differ only in `workspace_id` against `share_id`, but each table has
// its own column list and decoder. A change to one doesn't reach the other, so both are checked.
TEST_F(FullRowsTest, FileRows) {
  {
    Layout layout(kWorkspaceFileColumns);
    using R = WorkspaceFileRow;
    const R expected{KESTRO_NUM(id),         KESTRO_TEXT(file_id),      KESTRO_TEXT(workspace_id),
                     KESTRO_TEXT(refreshed), KESTRO_TEXT(name),         KESTRO_TEXT(parent),
                     KESTRO_TEXT(version),   KESTRO_TEXT(created),      KESTRO_TEXT(modified),
                     KESTRO_NUM(size),       KESTRO_TEXT(hash),         KESTRO_TEXT(hash_algo),
                     KESTRO_TEXT(mimetype),  KESTRO_TEXT(mimecategory), KESTRO_FLAG(restricted),
                     KESTRO_FLAG(dmca),      KESTRO_FLAG(locked),       KESTRO_TEXT(lock_info),
                     KESTRO_TEXT(metadata),  KESTRO_TEXT(node_type),    KESTRO_TEXT(zero_since)};
    EXPECT_EQ(
        round_trip(kWorkspaceFilesTable, kWorkspaceFileColumns, layout, decode_workspace_file_row),
        expected);
  }
  {
    Layout layout(kShareFileColumns);
    using R = ShareFileRow;
    const R expected{KESTRO_NUM(id),         KESTRO_TEXT(file_id),      KESTRO_TEXT(share_id),
                     KESTRO_TEXT(refreshed), KESTRO_TEXT(name),         KESTRO_TEXT(parent),
                     KESTRO_TEXT(version),   KESTRO_TEXT(created),      KESTRO_TEXT(modified),
                     KESTRO_NUM(size),       KESTRO_TEXT(hash),         KESTRO_TEXT(hash_algo),
                     KESTRO_TEXT(mimetype),  KESTRO_TEXT(mimecategory), KESTRO_FLAG(restricted),
                     KESTRO_FLAG(dmca),      KESTRO_FLAG(locked),       KESTRO_TEXT(lock_info),
                     KESTRO_TEXT(metadata),  KESTRO_TEXT(node_type),    KESTRO_TEXT(zero_since)};
    EXPECT_EQ(round_trip(kShareFilesTable, kShareFileColumns, layout, decode_share_file_row),
              expected);
  }
}

// The JSON columns hold their own names, and the bare word `state_json` isn't valid JSON. The
// decoders are thus held to returning the raw text without parsing it.
TEST_F(FullRowsTest, JobRows) {
  {
    Layout layout(kUploadJobColumns);
    using R = UploadJobRow;
    // The counters can't be swapped unnoticed, as each number depends on its position: at 9 to 12,
    // `retry_count`, `max_retries`, `total_chunks` and `next_chunk_order` would hold 109, 110, 111
    // and 112.
    const R expected{KESTRO_NUM(id),
                     KESTRO_TEXT(file_name),
                     KESTRO_TEXT(temp_file_path),
                     KESTRO_NUM(file_size),
                     KESTRO_TEXT(file_hash),
                     KESTRO_TEXT(target_json),
                     KESTRO_TEXT(api_session_id),
                     KESTRO_TEXT(state_json),
                     KESTRO_TEXT(status_category),
                     KESTRO_NUM(retry_count),
                     KESTRO_NUM(max_retries),
                     KESTRO_NUM(total_chunks),
                     KESTRO_NUM(next_chunk_order),
                     KESTRO_TEXT(created_at),
                     KESTRO_TEXT(updated_at),
                     KESTRO_NUM(rename_suffix)};
    EXPECT_EQ(round_trip(kUploadJobsTable, kUploadJobColumns, layout, decode_upload_job_row),
              expected);
  }
  {
    Layout layout(kMutationJobColumns);
    using R = MutationJobRow;
    const R expected{KESTRO_NUM(id),
                     KESTRO_TEXT(mutation_type),
                     KESTRO_TEXT(container_type),
                     KESTRO_TEXT(container_id),
                     KESTRO_TEXT(node_type),
                     KESTRO_TEXT(node_id),
                     KESTRO_TEXT(payload_json),
                     KESTRO_TEXT(state_json),
                     KESTRO_TEXT(status_category),
                     KESTRO_NUM(retry_count),
                     KESTRO_NUM(max_retries),
                     KESTRO_TEXT(error_message),
                     KESTRO_TEXT(created_at),
                     KESTRO_TEXT(updated_at)};
    EXPECT_EQ(round_trip(kMutationJobsTable, kMutationJobColumns, layout, decode_mutation_job_row),
              expected);
  }
}

TEST_F(FullRowsTest, ActivityEventAndTransferHistoryRows) {
  {
    Layout layout(kActivityEventColumns);
    using R = ActivityEventRow;
    const R expected{KESTRO_NUM(id),
                     KESTRO_TEXT(event_id),
                     KESTRO_TEXT(name),
                     KESTRO_TEXT(description),
                     KESTRO_TEXT(created),
                     KESTRO_FLAG(acknowledged),
                     KESTRO_TEXT(category),
                     KESTRO_TEXT(subcategory),
                     KESTRO_TEXT(object_id),
                     KESTRO_TEXT(calling_user_id),
                     KESTRO_TEXT(calling_user_name),
                     KESTRO_TEXT(org_id),
                     KESTRO_TEXT(workspace_id),
                     KESTRO_TEXT(share_id),
                     KESTRO_TEXT(user_id),
                     KESTRO_TEXT(filename),
                     KESTRO_NUM(file_size),
                     KESTRO_TEXT(fetched_at)};
    // `acknowledged` is an INTEGER column: the generic row holds 100 + its position there.
    ActivityEventRow got =
        round_trip(kActivityEventsTable, kActivityEventColumns, layout, decode_activity_event_row);
    // `expected` is const, so the correction goes on a copy. `KESTRO_FLAG` used the parity, which
    // isn't what this column stores: at position 6 the parity would say false while the row held
    // 106, which has to decode as true. Setting the field outright makes the check independent of
    // the column's position.
    ActivityEventRow want = expected;
    want.acknowledged = true;
    EXPECT_EQ(got, want);
  }
  {
    Layout layout(kTransferHistoryColumns);
    using R = TransferHistoryRow;
    // `file_name` and `old_file_name` store different texts, so reading either one in place of the
    // other fails the comparison.
    const R expected{
        KESTRO_NUM(id),          KESTRO_TEXT(direction),      KESTRO_TEXT(status),
        KESTRO_TEXT(file_name),  KESTRO_NUM(file_size),       KESTRO_TEXT(workspace_id),
        KESTRO_TEXT(share_id),   KESTRO_TEXT(error_message),  KESTRO_TEXT(created_at),
        KESTRO_TEXT(updated_at), KESTRO_TEXT(operation_type), KESTRO_TEXT(old_file_name)};
    EXPECT_EQ(round_trip(kTransferHistoryTable, kTransferHistoryColumns, layout,
                         decode_transfer_history_row),
              expected);
  }
}

}  // namespace
}  // namespace kestro::db
