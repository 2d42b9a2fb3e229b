/*
 * Decodes one `orgs` row in a single positional read of 34 columns, stopping with the reader's
 * error if it fails.
 */
#include "db/records/org_row.h"

#include "db/records/row_reader.h"

namespace kestro::db {

Result<OrgRow> decode_org_row(const Row& row) {
  RowReader reader(row);
  OrgRow o;
  // Order here must follow the table, not the alphabet: the local flags `visible` and `paused`
  // come last and, unlike `closed` or `locked`, are not optional.
  KESTRO_TRY(reader.read(o.id, o.org_id, o.refreshed, o.domain, o.name, o.accent_color,
                         o.background_color, o.background_mode, o.background, o.billing_email,
                         o.closed, o.created, o.description, o.facebook, o.homepage, o.instagram,
                         o.locked, o.logo, o.owner_defined, o.parent, o.perm_member_manage, o.plan,
                         o.storage, o.subscriber_cancel, o.subscriber, o.subscriber_trial_credits,
                         o.subscriber_trial_until, o.suspended, o.updated, o.use_background,
                         o.user_permission, o.user_status, o.visible, o.paused));
  return o;
}

}  // namespace kestro::db
