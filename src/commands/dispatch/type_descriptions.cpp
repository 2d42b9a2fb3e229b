/*
 * Builds a description of the commands and of the named types their answers use. build_named_types
 * writes the types out by hand, and named_type_descriptions keeps that list for the whole run.
 * collect_command_types walks the command table, copies each row into a CommandDescription and
 * calls describe on its types, which looks names up in the list and copies those it reaches into
 * the type map. The hand-written list is tied to the table and to its own fields by name alone, so
 * a renamed type must be changed in each place.
 */
#include "commands/dispatch/type_descriptions.h"

#include <algorithm>
#include <functional>

#include "commands/dispatch/command_table.h"

namespace kestro::commands {
namespace {

using Shape = NamedTypeDescription::Shape;

// Elements are declared before the types that wrap them, and each is a constant of its own because
// describe follows the wrapper's inner pointer long after this point. For example, kEventEntries
// leads to kEventEntry, which holds the name "EventEntry" and not the fields; those are found by
// looking the name up. That indirection lets a type be mentioned before its description exists.
constexpr TypeExpr kText = type::text;
constexpr TypeExpr kNullableText = type::nullable(type::text);
constexpr TypeExpr kNullableI64 = type::nullable(type::i64);
constexpr TypeExpr kNullableBool = type::nullable(type::boolean);
constexpr TypeExpr kUpdateInfo = type::named("UpdateInfo");
constexpr TypeExpr kNullableUpdateInfo = type::nullable(kUpdateInfo);
constexpr TypeExpr kCreditUsage = type::named("CreditUsage");
constexpr TypeExpr kNullableCreditUsage = type::nullable(kCreditUsage);
constexpr TypeExpr kBillingError = type::named("BillingError");
constexpr TypeExpr kNullableBillingError = type::nullable(kBillingError);
constexpr TypeExpr kEventEntry = type::named("EventEntry");
constexpr TypeExpr kEventEntries = type::list(kEventEntry);
constexpr TypeExpr kContainerActivityGroup = type::named("ContainerActivityGroup");
constexpr TypeExpr kContainerActivityGroups = type::list(kContainerActivityGroup);
constexpr TypeExpr kOrgActivityGroup = type::named("OrgActivityGroup");
constexpr TypeExpr kOrgActivityGroups = type::list(kOrgActivityGroup);
constexpr TypeExpr kTransferEntry = type::named("TransferHistoryEntry");
constexpr TypeExpr kTransferEntries = type::list(kTransferEntry);
constexpr TypeExpr kContainerTransferGroup = type::named("ContainerTransferGroup");
constexpr TypeExpr kContainerTransferGroups = type::list(kContainerTransferGroup);
constexpr TypeExpr kOrgTransferGroup = type::named("OrgTransferGroup");
constexpr TypeExpr kOrgTransferGroups = type::list(kOrgTransferGroup);

// A field whose key is expected to be present, even where its type is nullable and the value may
// be null.
FieldDescription f(std::string_view name, TypeExpr type, std::string_view doc = {}) {
  return FieldDescription{name, type, doc, false};
}
// A field whose key may be missing. This is separate from nullability: the type passed in still
// says whether null is allowed when the key is there.
FieldDescription optional(std::string_view name, TypeExpr type) {
  return FieldDescription{name, type, {}, true};
}

// The initialisers are positional: name, doc, shape, fields, variants. A record fills the fields
// and leaves the variants empty, an enumeration does the reverse, and describe relies on this by
// walking both lists without checking the shape. The order of entries here is the order of
// named_type_descriptions, while the type map follows first use instead: ActivityResponse comes
// third there, because get_grouped_activity_events is the first row after get_mount_state with a
// named answer.
std::vector<NamedTypeDescription> build_named_types() {
  std::vector<NamedTypeDescription> types;
  types.push_back(
      {"GetLoginStateCommandResult",
       "",
       Shape::kEnum,
       {},
       {{"LoggedIn", "", {f("user_id", kText), f("user_email", kText), f("expires_at", kText)}},
        {"LoggedOut", "", {}}}});
  types.push_back({"MountState",
                   " State of the FUSE filesystem mount",
                   Shape::kEnum,
                   {},
                   {{"Unmounted", "", {}},
                    {"Mounting", "", {}},
                    {"Mounted", "", {f("mount_path", kText), f("mounted_at", kText)}},
                    {"Error", "", {f("message", kText)}}}});
  types.push_back({"SyncStatusState",
                   "",
                   Shape::kEnum,
                   {},
                   {{"Connected", "", {}},
                    {"Syncing",
                     "",
                     {f("processing_count", type::i64), f("uploading_count", type::i64),
                      f("total_chunks", type::i64), f("completed_chunks", type::i64)}},
                    {"Paused", "", {}},
                    {"Offline", "", {}}}});
  types.push_back({"UpdateInfo",
                   "",
                   Shape::kRecord,
                   {f("version", kText), f("body", kNullableText), f("date", kNullableText)},
                   {}});
  types.push_back({"UpdateCheckState",
                   " The outcome of the last update check that ended.",
                   Shape::kRecord,
                   {f("update", kNullableUpdateInfo), f("error", kNullableText)},
                   {}});
  // Besides its own fields, this type brings CreditUsage, BillingError and, through the latter,
  // BillingErrorKind into the type map.
  types.push_back({"OrgInfo",
                   "",
                   Shape::kRecord,
                   {f("org_id", kText),
                    f("domain", kText),
                    f("name", kText),
                    f("description", kNullableText),
                    f("logo", kNullableText),
                    f("plan", kNullableText),
                    f("storage", kNullableI64),
                    f("user_permission", kNullableText),
                    f("user_status", kNullableText),
                    f("billing_email", kNullableText),
                    f("homepage", kNullableText),
                    f("created", kNullableText),
                    f("updated", kNullableText),
                    f("subscriber", kNullableBool),
                    f("subscriber_cancel", kNullableBool),
                    f("suspended", kNullableBool),
                    f("locked", kNullableBool),
                    f("closed", kNullableBool),
                    f("accent_color", kNullableText),
                    f("background_color", kNullableText),
                    f("workspace_count", type::usize),
                    f("credit_usage", kNullableCreditUsage),
                    f("billing_error", kNullableBillingError),
                    f("paused", type::boolean)},
                   {}});
  types.push_back({"OverLimitOrg",
                   "",
                   Shape::kRecord,
                   {f("org_name", kText), f("org_id", kText), f("credits_used", type::i64),
                    f("free_credit_allowance", type::i64), f("days_remaining", type::i32)},
                   {}});
  types.push_back(
      {"CreditUsage",
       " Credit usage snapshot for an organization, fetched from the billing API.",
       Shape::kRecord,
       {f("org_id", kText), f("credit_limits_enabled", type::boolean),
        f("over_free_allowance", type::boolean), f("plan", kText), f("credits_used", type::i64),
        f("free_credit_allowance", type::i64), f("credits_remaining", type::i64),
        f("usage_percentage", type::f64), f("period_end", kText), f("days_remaining", type::i32)},
       {}});
  types.push_back(
      {"BillingError",
       " A billing error captured from an API response.",
       Shape::kRecord,
       {f("kind", type::named("BillingErrorKind")),
        f("message", kText, " The error message from the API (may include usage details).")},
       {}});
  // No command answers with this type directly; it is reached through the kind field of
  // BillingError, so dropping that field would drop it from the type map.
  types.push_back(
      {"BillingErrorKind",
       " Categorises the three billing error codes.",
       Shape::kEnum,
       {},
       {{"SubscriptionRequired", "", {}},
        {"SubscriptionUpgradeRequired", " 1695 \u2014 feature requires a higher-tier plan.", {}},
        {"CreditLimitExceeded", " 1696 \u2014 free-tier credit limit exceeded.", {}}}});
  // Events under other form a flat list, whereas those under orgs are nested by organization and
  // then by container.
  types.push_back({"ActivityResponse",
                   "",
                   Shape::kRecord,
                   {f("orgs", kOrgActivityGroups), f("other", kEventEntries)},
                   {}});
  types.push_back(
      {"OrgActivityGroup",
       "",
       Shape::kRecord,
       {f("org_id", kText), f("org_name", kText), f("workspaces", kContainerActivityGroups),
        f("shares", kContainerActivityGroups)},
       {}});
  types.push_back(
      {"ContainerActivityGroup",
       "",
       Shape::kRecord,
       {f("container_id", kText), f("container_name", kText), f("entries", kEventEntries)},
       {}});
  // Only name is required. Every other key may be absent, and may also be null when present.
  types.push_back(
      {"EventEntry",
       "",
       Shape::kRecord,
       {optional("event_id", kNullableText), f("name", kText),
        optional("description", kNullableText), optional("created", kNullableText),
        optional("acknowledged", kNullableBool), optional("category", kNullableText),
        optional("subcategory", kNullableText), optional("object_id", kNullableText),
        optional("calling_user_id", kNullableText), optional("calling_user_name", kNullableText),
        optional("org_id", kNullableText), optional("workspace_id", kNullableText),
        optional("share_id", kNullableText), optional("user_id", kNullableText),
        optional("filename", kNullableText), optional("file_size", kNullableI64)},
       {}});
  // Unlike the flat other list of ActivityResponse, shared_with_me keeps its entries grouped by
  // container.
  types.push_back({"TransferActivityResponse",
                   "",
                   Shape::kRecord,
                   {f("orgs", kOrgTransferGroups), f("shared_with_me", kContainerTransferGroups)},
                   {}});
  types.push_back(
      {"OrgTransferGroup",
       "",
       Shape::kRecord,
       {f("org_id", kText), f("org_name", kText), f("workspaces", kContainerTransferGroups),
        f("shares", kContainerTransferGroups)},
       {}});
  types.push_back(
      {"ContainerTransferGroup",
       "",
       Shape::kRecord,
       {f("container_id", kText), f("container_name", kText), f("entries", kTransferEntries)},
       {}});
  types.push_back(
      {"TransferHistoryEntry",
       "",
       Shape::kRecord,
       {f("id", type::i32), f("direction", kText), f("status", kText), f("file_name", kText),
        f("file_size", type::i64), f("workspace_id", kNullableText), f("share_id", kNullableText),
        f("error_message", kNullableText), f("created_at", kText),
        f("operation_type", kNullableText), f("old_file_name", kNullableText)},
       {}});
  return types;
}

// Searches the complete static list, not the type map under construction. The pointer stays valid
// because that list is not changed after it is built.
const NamedTypeDescription* find_named(std::string_view name) {
  for (const NamedTypeDescription& t : named_type_descriptions()) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// Enters every named type reachable from `type` into the map, each once.
void describe(const TypeExpr& type, CommandTypes& out) {
  switch (type.kind) {
    case TypeExpr::Kind::kNullable:
    case TypeExpr::Kind::kList:
      // The wrapper itself is not entered; only a named type at the end of the chain is. A
      // nullable UpdateInfo adds just UpdateInfo.
      describe(*type.inner, out);
      return;
    case TypeExpr::Kind::kNamed: {
      // Stops both repeated work and endless recursion. OrgActivityGroup refers to
      // ContainerActivityGroup twice, in workspaces and shares, and the second visit ends here.
      if (out.find_type(type.name) != nullptr) return;
      const NamedTypeDescription* named = find_named(type.name);
      // A name without a description is skipped silently, leaving a reference in the output that
      // find_type answers with null.
      if (named == nullptr) return;
      // Entered before its fields are walked, so types that refer to one another end.
      out.type_map.push_back(*named);
      // The walk reads from named, in the static list, and not from the copy just pushed: the
      // recursive calls push to type_map as well and may reallocate it. Depth first,
      // ActivityResponse is followed by OrgActivityGroup, ContainerActivityGroup and EventEntry.
      for (const FieldDescription& field : named->fields) describe(field.type, out);
      for (const VariantDescription& variant : named->variants) {
        for (const FieldDescription& field : variant.fields) describe(field.type, out);
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace

const std::vector<NamedTypeDescription>& named_type_descriptions() {
  // Built on the first call and once only, even if several threads arrive together. The
  // descriptions hold string views of literals, so copies of them remain valid too.
  static const std::vector<NamedTypeDescription> types = build_named_types();
  return types;
}

// Covers the types entered so far, which is what describe needs while the map grows. The pointer
// is invalidated when type_map reallocates, so it should not be kept across further additions.
const NamedTypeDescription* CommandTypes::find_type(std::string_view name) const {
  for (const NamedTypeDescription& t : type_map) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

CommandTypes collect_command_types() {
  CommandTypes out;
  for (const CommandSpec& entry : command_table()) {
    CommandDescription command;
    command.name = entry.name;
    for (const ArgSpec& arg : entry.args) {
      // Any kind other than kText is published as boolean, so a new ArgType needs a case of its
      // own here.
      const TypeExpr type = arg.type == ArgType::kText ? type::text : type::boolean;
      command.arguments.push_back({arg.name, type});
      describe(type, out);
    }
    command.value_or_error = entry.answer == AnswerKind::kValueOrError;
    command.value = entry.value;
    command.asynchronous = entry.runs == Runs::kTask;
    // Runs in table order, which decides the order of the type map. CreditUsage is entered through
    // OrgInfo at get_organizations, so the later refresh_org_credits row adds nothing.
    describe(entry.value, out);
    out.commands.push_back(std::move(command));
  }
  return out;
}

}  // namespace kestro::commands
