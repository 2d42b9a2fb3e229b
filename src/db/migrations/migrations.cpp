/*
 * Holds the SQL of the schema and pairs each up script with its down script in MIGRATIONS. The
 * runner skips versions a database has already recorded, so editing a script here changes nothing
 * in such a database; a schema change needs a new entry at the end of the list. The create scripts
 * therefore show the tables as first made, and later entries add columns to orgs, workspaces,
 * shares, the two file tables and transfer_history. No script declares a foreign key: tables refer
 * to each other by plain text identifiers.
 */
#include "db/migrations/migrations.h"

#include <string_view>

namespace kestro::db {
namespace {

// The domain column, which load_org_for_workspace searches by, has no unique constraint; only id
// and org_id do. Entries 13 and 14 add visible with default 1 and paused with default 0, so
// organisations stored before them come out visible and not paused.
constexpr std::string_view kCreateOrgsUp = R"sql(CREATE TABLE orgs (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  org_id VARCHAR NOT NULL UNIQUE,
  refreshed VARCHAR NOT NULL,
  domain VARCHAR NOT NULL,
  name VARCHAR NOT NULL,
  accent_color VARCHAR,
  background_color VARCHAR,
  background_mode VARCHAR,
  background VARCHAR,
  billing_email VARCHAR,
  closed BOOLEAN,
  created VARCHAR,
  description VARCHAR,
  facebook VARCHAR,
  homepage VARCHAR,
  instagram VARCHAR,
  locked BOOLEAN,
  logo VARCHAR,
  owner_defined VARCHAR,
  parent VARCHAR,
  perm_member_manage VARCHAR,
  plan VARCHAR,
  storage BIGINT,
  subscriber_cancel BOOLEAN,
  subscriber BOOLEAN,
  subscriber_trial_credits BIGINT,
  subscriber_trial_until BIGINT,
  suspended BOOLEAN,
  updated VARCHAR,
  use_background BOOLEAN,
  user_permission VARCHAR,
  user_status VARCHAR
);
)sql";

// org_domain holds the organisation's domain, not its org_id, and may be NULL, in which case
// load_org_for_workspace fails without a query. The UNIQUE constraint already gives workspace_id
// an index, so none is created for it here. Entry 9 adds last_sync_activity.
constexpr std::string_view kCreateWorkspacesUp = R"sql(CREATE TABLE workspaces (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  workspace_id VARCHAR NOT NULL UNIQUE,
  refreshed VARCHAR NOT NULL,
  accent_color VARCHAR,
  closed BOOLEAN,
  archived BOOLEAN,
  description VARCHAR,
  folder_name VARCHAR NOT NULL,
  locked BOOLEAN,
  logo VARCHAR,
  name VARCHAR NOT NULL,
  perm_join VARCHAR NOT NULL,
  perm_member_manage VARCHAR NOT NULL,
  platform BIGINT,
  storage BIGINT,
  intelligence BOOLEAN NOT NULL,
  suspended BOOLEAN,
  user_status VARCHAR,
  owner_defined VARCHAR,
  created VARCHAR,
  updated VARCHAR,
  org_domain VARCHAR
);
)sql";

// The parent is spread over parent_type and three nullable identifier columns, so the schema
// itself does not require a share to have one. The NOT NULL columns have no defaults: an insert
// must give a value for each of them except id, which SQLite assigns, or it fails. BOOLEAN is only
// a numeric affinity in SQLite and does not restrict a column to 0 and 1.
constexpr std::string_view kCreateSharesUp = R"sql(CREATE TABLE shares (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  share_id VARCHAR NOT NULL UNIQUE,
  refreshed VARCHAR NOT NULL,
  title VARCHAR NOT NULL,
  custom_name VARCHAR NOT NULL,
  access_options VARCHAR NOT NULL,
  storage_mode VARCHAR NOT NULL,
  share_category VARCHAR NOT NULL,
  display_type VARCHAR NOT NULL,
  share_level VARCHAR NOT NULL,
  share_type VARCHAR NOT NULL,
  notify VARCHAR NOT NULL,
  parent_type VARCHAR,
  parent_workspace VARCHAR,
  parent_user VARCHAR,
  parent_org VARCHAR,
  creator VARCHAR,
  closed BOOLEAN NOT NULL,
  archived BOOLEAN NOT NULL,
  locked BOOLEAN,
  suspended BOOLEAN,
  is_orphaned BOOLEAN NOT NULL,
  download_enabled BOOLEAN NOT NULL,
  workspace_style BOOLEAN NOT NULL,
  guest_chat_enabled BOOLEAN NOT NULL,
  intelligence BOOLEAN NOT NULL,
  share_link VARCHAR,
  custom_url VARCHAR,
  link_1 VARCHAR,
  link_2 VARCHAR,
  link_3 VARCHAR,
  logo VARCHAR,
  background VARCHAR,
  accent_color VARCHAR,
  background_image VARCHAR NOT NULL,
  platform BIGINT,
  storage BIGINT,
  capabilities VARCHAR NOT NULL,
  activity_tracking VARCHAR NOT NULL,
  comments VARCHAR NOT NULL,
  event_flow VARCHAR NOT NULL,
  filesystem VARCHAR NOT NULL,
  invite VARCHAR NOT NULL,
  member_visibility VARCHAR NOT NULL,
  multiplayer VARCHAR NOT NULL,
  background_color1 VARCHAR,
  background_color2 VARCHAR,
  created VARCHAR,
  updated VARCHAR,
  expires VARCHAR,
  deleted VARCHAR,
  description VARCHAR,
  password VARCHAR,
  user_status VARCHAR,
  folder_node_id VARCHAR
);
)sql";

// Files and folders live in separate tables, so listing one folder means reading both for the same
// workspace_id and parent. UNIQUE covers file_id or folder_id alone, not together with
// workspace_id, so an identifier can be stored once across all workspaces. Names are not unique
// within a folder, and the indexes from create_query_indexes do not make them so.
constexpr std::string_view kCreateWorkspaceNodesUp = R"sql(CREATE TABLE workspace_files (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  file_id VARCHAR NOT NULL,
  workspace_id VARCHAR NOT NULL,
  refreshed VARCHAR NOT NULL,
  name VARCHAR NOT NULL,
  parent VARCHAR NOT NULL,
  version VARCHAR NOT NULL,
  created VARCHAR NOT NULL,
  modified VARCHAR NOT NULL,
  size BIGINT NOT NULL,
  hash VARCHAR NOT NULL,
  hash_algo VARCHAR NOT NULL,
  mimetype VARCHAR NOT NULL,
  mimecategory VARCHAR NOT NULL,
  restricted BOOLEAN NOT NULL,
  dmca BOOLEAN NOT NULL,
  locked BOOLEAN NOT NULL,
  lock_info VARCHAR,
  metadata VARCHAR,
  UNIQUE (file_id)
);

CREATE TABLE workspace_folders (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  folder_id VARCHAR NOT NULL,
  workspace_id VARCHAR NOT NULL,
  refreshed VARCHAR NOT NULL,
  name VARCHAR NOT NULL,
  parent VARCHAR NOT NULL,
  version VARCHAR NOT NULL,
  created VARCHAR NOT NULL,
  modified VARCHAR NOT NULL,
  restricted BOOLEAN NOT NULL,
  dmca BOOLEAN NOT NULL,
  locked BOOLEAN NOT NULL,
  is_share_root BOOLEAN,
  share_id VARCHAR,
  lock_info VARCHAR,
  UNIQUE (folder_id)
);
)sql";

// Mirrors the workspace node tables with share_id as the container. In workspace_folders a
// nullable share_id follows is_share_root; here that name is already taken by the NOT NULL
// container column, and a table cannot use a name twice, so the column in that place is
// share_id_field. Queries carried over from one table to the other must allow for this.
constexpr std::string_view kCreateShareNodesUp = R"sql(CREATE TABLE share_files (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  file_id VARCHAR NOT NULL,
  share_id VARCHAR NOT NULL,
  refreshed VARCHAR NOT NULL,
  name VARCHAR NOT NULL,
  parent VARCHAR NOT NULL,
  version VARCHAR NOT NULL,
  created VARCHAR NOT NULL,
  modified VARCHAR NOT NULL,
  size BIGINT NOT NULL,
  hash VARCHAR NOT NULL,
  hash_algo VARCHAR NOT NULL,
  mimetype VARCHAR NOT NULL,
  mimecategory VARCHAR NOT NULL,
  restricted BOOLEAN NOT NULL,
  dmca BOOLEAN NOT NULL,
  locked BOOLEAN NOT NULL,
  lock_info VARCHAR,
  metadata VARCHAR,
  UNIQUE (file_id)
);

CREATE TABLE share_folders (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  folder_id VARCHAR NOT NULL,
  share_id VARCHAR NOT NULL,
  refreshed VARCHAR NOT NULL,
  name VARCHAR NOT NULL,
  parent VARCHAR NOT NULL,
  version VARCHAR NOT NULL,
  created VARCHAR NOT NULL,
  modified VARCHAR NOT NULL,
  restricted BOOLEAN NOT NULL,
  dmca BOOLEAN NOT NULL,
  locked BOOLEAN NOT NULL,
  is_share_root BOOLEAN,
  share_id_field VARCHAR,
  lock_info VARCHAR,
  UNIQUE (folder_id)
);
)sql";

// state_json holds JSON, so its default keeps the double quotes inside the SQL quotes: the stored
// text is nine characters long and parses as a JSON string, which the bare word would not. A row
// inserted with only the required columns starts as active with retry_count 0, max_retries 5 and
// next_chunk_order 1, while total_chunks is still 0. The two time columns have no default, so the
// writer supplies them.
constexpr std::string_view kCreateUploadJobsUp = R"sql(CREATE TABLE upload_jobs (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  file_name TEXT NOT NULL,
  temp_file_path TEXT NOT NULL,
  file_size BIGINT NOT NULL DEFAULT 0,
  file_hash TEXT NOT NULL DEFAULT '',
  target_json TEXT NOT NULL,
  api_session_id TEXT,
  state_json TEXT NOT NULL DEFAULT '"Pending"',
  status_category TEXT NOT NULL DEFAULT 'active',
  retry_count INTEGER NOT NULL DEFAULT 0,
  max_retries INTEGER NOT NULL DEFAULT 5,
  total_chunks INTEGER NOT NULL DEFAULT 0,
  next_chunk_order INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  rename_suffix INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX idx_upload_jobs_status ON upload_jobs (status_category);
)sql";

// Migration 10 reverts to exactly this, so both use the one text.
constexpr std::string_view kCreateSyncChangelog = R"sql(CREATE TABLE sync_changelog (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  detected_at TEXT NOT NULL,
  change_type TEXT NOT NULL,
  node_type TEXT NOT NULL,
  container_type TEXT NOT NULL,
  container_id TEXT NOT NULL,
  container_name TEXT NOT NULL,
  container_slug TEXT NOT NULL,
  org_domain TEXT NOT NULL DEFAULT '',
  node_id TEXT NOT NULL,
  node_name TEXT NOT NULL,
  parent_id TEXT NOT NULL,
  previous_name TEXT,
  previous_parent TEXT,
  size BIGINT,
  version TEXT
);

CREATE INDEX idx_sync_changelog_detected_at ON sync_changelog (detected_at);
)sql";

// Serves as the down script of entry 7 and the up script of entry 10. IF EXISTS lets it succeed
// when the table is already gone. SQLite drops a table's indexes along with it, so the index on
// detected_at needs no statement here, and the create text can make it again when entry 10 is
// reverted.
constexpr std::string_view kDropSyncChangelog = "DROP TABLE IF EXISTS sync_changelog;\n";

// State, status and retry columns start with the same defaults as in upload_jobs, including the
// quoted JSON string. The index on node_id is not unique, so several jobs may be stored for one
// node. payload_json has no default and must come with the insert, while error_message starts as
// NULL.
constexpr std::string_view kCreateMutationJobsUp = R"sql(CREATE TABLE mutation_jobs (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  mutation_type TEXT NOT NULL,
  container_type TEXT NOT NULL,
  container_id TEXT NOT NULL,
  node_type TEXT NOT NULL,
  node_id TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  state_json TEXT NOT NULL DEFAULT '"Pending"',
  status_category TEXT NOT NULL DEFAULT 'active',
  retry_count INTEGER NOT NULL DEFAULT 0,
  max_retries INTEGER NOT NULL DEFAULT 5,
  error_message TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE INDEX idx_mutation_jobs_status ON mutation_jobs (status_category);
CREATE INDEX idx_mutation_jobs_node ON mutation_jobs (node_id);
)sql";

// SQLite adds one column per ALTER TABLE, hence two statements; the entry runs in a transaction,
// so both tables gain the column or neither does. Without a default, rows already present read
// NULL.
constexpr std::string_view kAddSyncActivityUp =
    R"sql(ALTER TABLE workspaces ADD COLUMN last_sync_activity TEXT;
ALTER TABLE shares ADD COLUMN last_sync_activity TEXT;
)sql";

// A no-op: the added columns stay.
constexpr std::string_view kAddSyncActivityDown =
    R"sql(-- The last_sync_activity columns are left in place.
SELECT 1;
)sql";

// The UNIQUE event_id is what keeps an event that arrives again in a later batch from being stored
// twice, and NOT NULL fits collect_event_entries, which leaves out entries without one. The index
// on created serves the prune, which looks for values below a cutoff. A NULL never compares as
// less than the cutoff, which is why rows without created survive it.
constexpr std::string_view kCreateActivityEventsUp = R"sql(CREATE TABLE activity_events (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  event_id TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  description TEXT,
  created TEXT,
  acknowledged INTEGER,
  category TEXT,
  subcategory TEXT,
  object_id TEXT,
  calling_user_id TEXT,
  calling_user_name TEXT,
  org_id TEXT,
  workspace_id TEXT,
  share_id TEXT,
  user_id TEXT,
  filename TEXT,
  file_size BIGINT,
  fetched_at TEXT NOT NULL
);

CREATE INDEX idx_activity_events_created ON activity_events (created);
)sql";

// Both workspace_id and share_id may be NULL, and no constraint asks for one of them. The time
// columns have no default; build_transfer_history_row fills them. Entry 15 adds operation_type and
// old_file_name as nullable columns, so rows written before it read NULL there.
constexpr std::string_view kCreateTransferHistoryUp = R"sql(CREATE TABLE transfer_history (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  direction TEXT NOT NULL,
  status TEXT NOT NULL,
  file_name TEXT NOT NULL,
  file_size BIGINT NOT NULL DEFAULT 0,
  workspace_id TEXT,
  share_id TEXT,
  error_message TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE INDEX idx_transfer_history_created_at ON transfer_history (created_at);
CREATE INDEX idx_transfer_history_status ON transfer_history (status);
)sql";

}  // namespace

// Versions compare as text, which matters because their lengths differ: entry 9 gives
// 202603030000000000 and entry 10 gives 20260312000001. As text the first sorts lower, at the
// seventh character, though as a number it is larger. Entries 10 and 11 share a date and differ
// only in the last digit. A new entry needs the array size raised here and in the header; a size
// larger than the list leaves an entry with an empty identifier, which the runner refuses. No
// entry sets run_in_transaction, so each runs inside one.
constinit const std::array<Migration, 17> MIGRATIONS = {{
    {"2026-01-27-223746-0000_create_orgs", kCreateOrgsUp, "DROP TABLE orgs;\n"},
    {"2026-01-29-145526-0000_create_workspaces", kCreateWorkspacesUp, "DROP TABLE workspaces;\n"},
    {"2026-01-29-171307-0000_create_shares", kCreateSharesUp, "DROP TABLE shares;\n"},
    {"2026-01-29-203555-0000_create_workspace_nodes", kCreateWorkspaceNodesUp,
     "DROP TABLE workspace_files;\nDROP TABLE workspace_folders;\n"},
    {"2026-01-29-214045-0000_create_share_nodes", kCreateShareNodesUp,
     "DROP TABLE share_files;\nDROP TABLE share_folders;\n"},
    {"2026-02-12-000000-0000_create_upload_jobs", kCreateUploadJobsUp,
     "DROP INDEX IF EXISTS idx_upload_jobs_status;\nDROP TABLE IF EXISTS upload_jobs;\n"},
    {"2026-02-23-000000-0000_create_sync_changelog", kCreateSyncChangelog, kDropSyncChangelog},
    {"2026-02-25-000000-0000_create_mutation_jobs", kCreateMutationJobsUp,
     "DROP TABLE mutation_jobs;\n"},
    {"2026-03-03-000000-0000_add_sync_activity", kAddSyncActivityUp, kAddSyncActivityDown},
    {"2026-03-12-000001_drop_sync_changelog", kDropSyncChangelog, kCreateSyncChangelog},
    {"2026-03-12-000002_create_activity_events", kCreateActivityEventsUp,
     "DROP TABLE activity_events;\n"},
    {"2026-03-19-000000_create_transfer_history", kCreateTransferHistoryUp,
     "DROP TABLE IF EXISTS transfer_history;\n"},
    {"2026-03-25-000000_add_org_visible",
     "ALTER TABLE orgs ADD COLUMN visible BOOLEAN NOT NULL DEFAULT 1;\n",
     "ALTER TABLE orgs DROP COLUMN visible;\n"},
    {"2026-03-26-000000_add_org_paused",
     "ALTER TABLE orgs ADD COLUMN paused BOOLEAN NOT NULL DEFAULT 0;\n",
     "ALTER TABLE orgs DROP COLUMN paused;\n"},
    {"2026-03-31-000000_add_rename_tracking",
     "ALTER TABLE transfer_history ADD COLUMN operation_type TEXT;\n"
     "ALTER TABLE transfer_history ADD COLUMN old_file_name TEXT;\n",
     "ALTER TABLE transfer_history DROP COLUMN operation_type;\n"
     "ALTER TABLE transfer_history DROP COLUMN old_file_name;\n"},
    {"2026-04-01-000000_add_node_type_to_files",
     "ALTER TABLE workspace_files ADD COLUMN node_type TEXT NOT NULL DEFAULT 'file';\n"
     "ALTER TABLE share_files ADD COLUMN node_type TEXT NOT NULL DEFAULT 'file';\n",
     "ALTER TABLE workspace_files DROP COLUMN node_type;\n"
     "ALTER TABLE share_files DROP COLUMN node_type;\n"},
    {"2026-04-02-000000_add_zero_since",
     "ALTER TABLE workspace_files ADD COLUMN zero_since TEXT;\n"
     "ALTER TABLE share_files ADD COLUMN zero_since TEXT;\n",
     "ALTER TABLE workspace_files DROP COLUMN zero_since;\n"
     "ALTER TABLE share_files DROP COLUMN zero_since;\n"},
}};

}  // namespace kestro::db
