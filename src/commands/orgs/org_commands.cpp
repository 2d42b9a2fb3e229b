/*
 * Joins organisation rows from the database with values that live only in the application state:
 * credit usage, billing errors and the paused flag. The two list functions do the joining and
 * sorting and return plain records, and their commands only turn those into JSON. One list starts
 * from the database rows and looks up usage for each; the other starts from the usage map and
 * looks up names. The remaining commands act on one organisation, whose identifier is their first
 * argument.
 */
#include "commands/orgs/org_commands.h"

#include <algorithm>

#include "commands/orgs/org_tables.h"
#include "core/json/json.h"
#include "db/records/load.h"
#include "db/sql/run.h"
#include "db/statements/orgs.h"
#include "sync/lists/credits.h"

namespace kestro::commands {
namespace {

// Container state is keyed by kind and identifier together, so lookups and writes for an
// organisation must all build the key here to reach the same entry.
state::ContainerKey org_key(const std::string& org_id) {
  return state::ContainerKey{state::ContainerKind::Org, org_id};
}

// Copies only what the row itself holds. The workspace count, credit usage, billing error and
// paused flag keep their defaults until `list_organizations` fills them in.
OrgInfo org_info(const db::OrgRow& row) {
  OrgInfo info;
  info.org_id = row.org_id;
  info.domain = row.domain;
  info.name = row.name;
  info.description = row.description;
  info.logo = row.logo;
  info.plan = row.plan;
  info.storage = row.storage;
  info.user_permission = row.user_permission;
  info.user_status = row.user_status;
  info.billing_email = row.billing_email;
  info.homepage = row.homepage;
  info.created = row.created;
  info.updated = row.updated;
  info.subscriber = row.subscriber;
  info.subscriber_cancel = row.subscriber_cancel;
  info.suspended = row.suspended;
  info.locked = row.locked;
  info.closed = row.closed;
  info.accent_color = row.accent_color;
  info.background_color = row.background_color;
  return info;
}

}  // namespace

Result<std::vector<OrgInfo>> list_organizations(const app::AppHandle& app) {
  state::AppState& state = app.state();
  std::optional<db::PooledConnection> connection = state.get_pooled_connection();
  if (!connection) return fail("No database connection");
  auto orgs = load_all_orgs(connection->get());
  if (!orgs) return fail(orgs.error().message());
  // A local copy taken once before the loop, so every organisation in one answer is matched
  // against the same set of usage figures.
  const auto usage = state.get_credit_usage_map();
  std::vector<OrgInfo> out;
  out.reserve(orgs->size());
  for (const db::OrgRow& row : *orgs) {
    OrgInfo info = org_info(row);
    // This runs one query per organisation, on the connection that loaded the list.
    auto joined = load_joined_workspaces(row, connection->get());
    info.workspace_count = joined ? joined->size() : 0;
    if (const auto it = usage.find(row.org_id); it != usage.end()) info.credit_usage = it->second;
    info.billing_error = state.container_state().get_billing_error(org_key(row.org_id));
    const auto status = state.container_state().get_container_status(org_key(row.org_id));
    // The flag is read from the container state, not from the row; an organisation with no status
    // there counts as not paused.
    info.paused = status && status->paused;
    out.push_back(std::move(info));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const OrgInfo& a, const OrgInfo& b) { return name_less(a.name, b.name); });
  return out;
}

Result<std::vector<OverLimitOrg>> list_over_limit_orgs(const app::AppHandle& app) {
  state::AppState& state = app.state();
  const auto usage = state.get_credit_usage_map();
  std::optional<db::PooledConnection> connection = state.get_pooled_connection();
  if (!connection) return fail("No database connection");
  std::vector<OverLimitOrg> out;
  // Only organisations with an entry in the usage map can appear, so one whose usage is not held
  // in memory is absent even if it has a row.
  for (const auto& [org_id, credit] : usage) {
    if (!credit.over_free_allowance) continue;
    auto row =
        db::load_first_record(connection->get(), db::select_org_by_id(org_id), db::decode_org_row);
    // The fields are filled by position, and the first two are both strings: swapping name and
    // identifier would still compile.
    out.push_back(OverLimitOrg{row ? row->name : org_id, org_id, credit.credits_used,
                               credit.free_credit_allowance, credit.days_remaining});
  }
  std::stable_sort(out.begin(), out.end(), [](const OverLimitOrg& a, const OverLimitOrg& b) {
    return name_less(a.org_name, b.org_name);
  });
  return out;
}

Result<json::Value> get_organizations_command(const CommandContext& context, const CommandArgs&) {
  KESTRO_ASSIGN_OR_RETURN(std::vector<OrgInfo> orgs, list_organizations(context.app));
  return json::to_value(orgs);
}

Result<json::Value> refresh_org_credits_command(const CommandContext& context,
                                                const CommandArgs& args) {
  const std::string& org_id = args.text(0);
  // The refresh must come before the read below, because the answer is taken from the state and
  // not from this call.
  sync::refresh_org_credit_usage(context.app, org_id);
  return json::to_value(context.state().get_org_credit_usage(org_id));
}

Result<json::Value> get_over_limit_orgs_command(const CommandContext& context, const CommandArgs&) {
  KESTRO_ASSIGN_OR_RETURN(std::vector<OverLimitOrg> orgs, list_over_limit_orgs(context.app));
  return json::to_value(orgs);
}

Result<json::Value> set_org_paused_command(const CommandContext& context, const CommandArgs& args) {
  const std::string& org_id = args.text(0);
  const bool paused = args.boolean(1);
  state::AppState& state = context.state();
  state.container_state().set_container_paused(org_key(org_id), paused);
  std::optional<db::PooledConnection> connection = state.get_pooled_connection();
  if (!connection) return fail("No database connection");
  if (auto updated = db::execute(connection->get(), db::update_org_paused(paused, org_id));
      !updated) {
    return fail(updated.error().message());
  }
  // The wake-up comes after both the flag and the column have changed, so the processor does not
  // start on the old values. Pausing sends none.
  if (!paused) state.notify_upload_processor();
  return json::Value(nullptr);
}

}  // namespace kestro::commands
