// The organisations page: every organisation with its joined-workspace count, credit usage,
// billing error and paused flag; one organisation's credit usage refreshed; the organisations
// over their free allowance; and pausing or resuming one organisation.
//
// Lists are sorted by name, byte-wise on the UTF-8 text, stably. A failing workspace count or
// name lookup only degrades its field (0, or the identifier as the name). `set_org_paused`
// changes the in-memory flag first, then the `orgs` column; resuming wakes the upload
// processor. None of them logs.
//
// Threads: the commands run as tasks; each takes its own pooled connection.
#pragma once

#include <vector>

#include "commands/interface/command_spec.h"
#include "commands/orgs/org_types.h"

namespace kestro::commands {

Result<std::vector<OrgInfo>> list_organizations(const app::AppHandle& app);
Result<std::vector<OverLimitOrg>> list_over_limit_orgs(const app::AppHandle& app);

Result<json::Value> get_organizations_command(const CommandContext& context, const CommandArgs&);
Result<json::Value> refresh_org_credits_command(const CommandContext& context,
                                                const CommandArgs& args);
Result<json::Value> get_over_limit_orgs_command(const CommandContext& context, const CommandArgs&);
Result<json::Value> set_org_paused_command(const CommandContext& context, const CommandArgs& args);

}  // namespace kestro::commands
