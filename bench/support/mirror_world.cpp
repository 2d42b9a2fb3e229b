#include "support/mirror_world.h"

#include <utility>

#include "support/fake_kestro/routes/storage_routes.h"
#include "support/plain_mirror.h"
#include "support/sql_reading/container_rows.h"
#include "sync/nodes/node_sync.h"

namespace kestro::bench {
namespace {

// The node sync's connections (up to 32), a plain program's and the children's, with room.
constexpr std::size_t kServerThreads = 96;

}  // namespace

MirrorWorld::MirrorWorld(std::size_t nodes, bool realistic) : testing::AppFixture(kServerThreads) {
  // What the application logs by default; the test capture would otherwise keep every debug
  // event of the run, and its memory would count as the sync's.
  log_.capture_only("info");
  testing::install_storage_routes(fake_);
  // 120 children per folder (a full page and a short one), every 8th of them a folder.
  tree_ = realistic ? add_realistic_fake_tree(fake_.account(), kMirrorWorkspace, nodes)
                    : add_fake_tree(fake_.account(), kMirrorWorkspace, nodes, 120, 8);
  database_.open(home_ / "user" / "sync_v1.db");
  plain_database_.open(home_ / "plain" / "sync_v1.db");
  if (HasFatalFailure()) {
    error_ = "a database did not open";
    return;
  }
  state_->set_db_pool(database_.pool());
  state_->replace_auth_if_unchanged(std::nullopt, sign_in());
  testing::insert_workspace(db(), kMirrorWorkspace);
  app();
}

MirrorWorld::~MirrorWorld() { finish(); }

std::optional<std::string> MirrorWorld::sync() {
  const sync::NodeSyncOutcome outcome =
      sync::sync_workspace_nodes(app(), testing::kAccessToken, db(), kMirrorWorkspace);
  fake_.clear_requests();
  log_.clear();
  if (outcome.listing_complete) return std::nullopt;
  return "the node sync did not complete";
}

std::optional<std::string> MirrorWorld::check_plain(std::optional<std::string> failed,
                                                    std::size_t nodes) {
  fake_.clear_requests();
  if (!failed && nodes != this->nodes()) failed = "the plain program missed nodes";
  return failed;
}

std::optional<std::string> MirrorWorld::plain() {
  PlainMirrorCounts counts;
  std::optional<std::string> failed =
      plain_mirror(fake_.base_url(), std::string(testing::kAccessToken), kMirrorWorkspace,
                   plain_database_.connection().handle(), counts);
  return check_plain(std::move(failed), counts.nodes);
}

std::optional<std::string> MirrorWorld::plain_in_flight(std::size_t in_flight,
                                                        std::size_t rows_per_transaction) {
  PlainMirrorCounts counts;
  std::optional<std::string> failed = plain_mirror_in_flight(
      fake_.base_url(), std::string(testing::kAccessToken), kMirrorWorkspace,
      plain_database_.connection().handle(), in_flight, rows_per_transaction, counts);
  return check_plain(std::move(failed), counts.nodes);
}

Status MirrorWorld::clear() {
  const char* empty = "DELETE FROM workspace_files; DELETE FROM workspace_folders;";
  KESTRO_TRY(db().execute_batch(empty));
  return plain_database_.connection().execute_batch(empty);
}

}  // namespace kestro::bench
