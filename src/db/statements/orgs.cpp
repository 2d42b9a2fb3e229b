/*
 * Builds the statements for the local list of organisations, with the caller's values passed
 * through `bind` or a `ValueList`. A refresh cycle upserts each listed organisation with a new
 * `refreshed` stamp, then deletes the rows still stamped before the cycle began. The delete has to
 * follow the upserts, or it would also drop organisations that are still listed.
 */
#include "db/statements/orgs.h"

#include "db/sql/bind.h"
#include "db/sql/value_list.h"

namespace kestro::db {
namespace {
constexpr const Table& orgs = kOrgsTable;
}  // namespace

// Names 31 of the 34 columns in `kOrgColumns`, leaving out `id`, `visible` and `paused`. A new
// mirrored column needs an entry here, in `OrgRecord` and in `kOrgColumns`.
Insert upsert_org(const OrgRecord& org) {
  ValueList v;
  v.text("org_id", org.org_id)
      .text("refreshed", org.refreshed)
      .text("domain", org.domain)
      .text("name", org.name)
      .optional_text("accent_color", org.accent_color)
      .optional_text("background_color", org.background_color)
      .optional_text("background_mode", org.background_mode)
      .optional_text("background", org.background)
      .optional_text("billing_email", org.billing_email)
      .optional_boolean("closed", org.closed)
      .optional_text("created", org.created)
      .optional_text("description", org.description)
      .optional_text("facebook", org.facebook)
      .optional_text("homepage", org.homepage)
      .optional_text("instagram", org.instagram)
      .optional_boolean("locked", org.locked)
      .optional_text("logo", org.logo)
      .optional_text("owner_defined", org.owner_defined)
      .optional_text("parent", org.parent)
      .optional_text("perm_member_manage", org.perm_member_manage)
      .optional_text("plan", org.plan)
      .optional_int64("storage", org.storage)
      .optional_boolean("subscriber_cancel", org.subscriber_cancel)
      .optional_boolean("subscriber", org.subscriber)
      .optional_int64("subscriber_trial_credits", org.subscriber_trial_credits)
      .optional_int64("subscriber_trial_until", org.subscriber_trial_until)
      .optional_boolean("suspended", org.suspended)
      .optional_text("updated", org.updated)
      .optional_boolean("use_background", org.use_background)
      .optional_text("user_permission", org.user_permission)
      .optional_text("user_status", org.user_status);
  // `org_id` is the conflict key: a second upsert of the same organisation updates its row instead
  // of adding another.
  return orgs.upsert(std::move(v), "org_id");
}

// The comparison is strict and works on text, so both stamps must be in the same form. With a
// cycle start of 10:00:05, a row stamped 10:00:04 goes and one stamped 10:00:05 stays.
Delete delete_stale_orgs(std::string_view cycle_start) {
  return orgs.delete_where(orgs.lt("refreshed", bind::text(cycle_start)));
}

Update update_org_visible(bool visible, std::string_view org_id) {
  return orgs.update()
      .set("visible", bind::boolean(visible))
      .where(orgs.eq("org_id", bind::text(org_id)));
}

Update update_org_paused(bool paused, std::string_view org_id) {
  return orgs.update()
      .set("paused", bind::boolean(paused))
      .where(orgs.eq("org_id", bind::text(org_id)));
}

Select select_paused_org_ids() {
  return orgs.select({"org_id"}).where(orgs.eq("paused", bind::boolean(true)));
}

Select select_org_domains() { return orgs.select({"domain", "org_id"}); }

Select select_all_orgs() { return orgs.select(kOrgColumns); }

// A row whose `visible` is NULL does not match, since SQL equality with NULL is never true.
Select select_visible_orgs() {
  return orgs.select(kOrgColumns).where(orgs.eq("visible", bind::boolean(true)));
}

Select select_org_visible(std::string_view org_id) {
  return orgs.select({"visible"}).where(orgs.eq("org_id", bind::text(org_id))).limit(1);
}

Select select_org_by_id(std::string_view org_id) {
  return orgs.select(kOrgColumns).where(orgs.eq("org_id", bind::text(org_id))).limit(1);
}

// The text must equal the stored domain; no case folding or trimming happens here.
Select select_org_by_domain(std::string_view domain) {
  return orgs.select(kOrgColumns).where(orgs.eq("domain", bind::text(domain))).limit(1);
}

Select select_org_name_by_domain(std::string_view domain) {
  return orgs.select({"name"}).where(orgs.eq("domain", bind::text(domain))).limit(1);
}

}  // namespace kestro::db
