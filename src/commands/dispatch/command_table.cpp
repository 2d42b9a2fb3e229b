/*
 * Holds one constant row per frontend command and finds a row by its name. The dispatcher looks a
 * call up with find_command, decodes it by the row's argument list and runs the row's body inline
 * or on a task, while collect_command_types walks the same rows in order to describe them.
 * Argument lists and shared answer types are constants defined ahead of the rows that use them.
 * Nothing here changes at run time, so a pointer to a row stays valid for the whole run.
 */
#include "commands/dispatch/command_table.h"

#include <array>

#include "commands/activity/activity_commands.h"
#include "commands/app_info/app_info.h"
#include "commands/auth/sign_in.h"
#include "commands/dispatch/shell_command_bodies.h"
#include "commands/files/local_folders.h"
#include "commands/mount/mount.h"
#include "commands/orgs/org_commands.h"
#include "commands/sync/sync_commands.h"
#include "commands/sync_activity/transfer_activity.h"

namespace kestro::commands {
namespace {

using AK = AnswerKind;

// A list gives decode_args the names and kinds to look for, and its order gives the indexes a body
// reads by: submit_error_report_command takes text(0), the single entry of kDescription.
// Reordering a list therefore means changing the body too. The empty list spells out its type
// because nothing can be deduced from no initialisers; the others take their element type and
// length from theirs.
constexpr std::array<ArgSpec, 0> kNoArgs{};
constexpr std::array kCallbackUrl{ArgSpec{"callback_url", ArgType::kText}};
constexpr std::array kLevel{ArgSpec{"level", ArgType::kText}};
constexpr std::array kDomain{ArgSpec{"domain", ArgType::kText}};
constexpr std::array kEventId{ArgSpec{"event_id", ArgType::kText}};
constexpr std::array kLocalFolder{ArgSpec{"container_type", ArgType::kText},
                                  ArgSpec{"container_id", ArgType::kText},
                                  ArgSpec{"parent_id", ArgType::kText}};
constexpr std::array kPath{ArgSpec{"path", ArgType::kText}};
constexpr std::array kOrgId{ArgSpec{"org_id", ArgType::kText}};
// The one list that mixes kinds: org_id is text at index 0, paused is boolean at index 1.
constexpr std::array kOrgPaused{ArgSpec{"org_id", ArgType::kText},
                                ArgSpec{"paused", ArgType::kBoolean}};
constexpr std::array kDescription{ArgSpec{"description", ArgType::kText}};

// A nullable or list type reaches its element through a pointer that describe follows later, so
// the element must be a lasting object such as these. The text given to type::named has to match a
// name in build_named_types exactly: describe passes over an unknown name without an error, and
// the type would then be absent from the type map.
constexpr TypeExpr kNullableTextAnswer = type::nullable(type::text);
constexpr TypeExpr kOrgInfo = type::named("OrgInfo");
constexpr TypeExpr kOverLimitOrg = type::named("OverLimitOrg");
constexpr TypeExpr kCreditUsageAnswer = type::named("CreditUsage");
constexpr TypeExpr kUpdateInfoAnswer = type::named("UpdateInfo");
constexpr TypeExpr kUpdateCheckState = type::named("UpdateCheckState");

// The columns are name, arguments, answer kind, value type, where it runs, and body. The
// dispatcher does not consult the answer kind or value type, so a body that fails under kPlain is
// still rejected with its message, and the value type must be kept in step with the body's JSON by
// hand. A new row needs the array size raised, since a 36th initialiser for 35 elements does not
// compile.
constexpr std::array<CommandSpec, 35> kCommands{{
    {"get_login_state", kNoArgs, AK::kPlain, type::named("GetLoginStateCommandResult"),
     Runs::kInline, get_login_state_command},
    {"start_login", kNoArgs, AK::kValueOrError, type::nothing, Runs::kTask, start_login_command},
    {"complete_login", kCallbackUrl, AK::kValueOrError, type::nothing, Runs::kTask,
     complete_login_command},
    {"logout", kNoArgs, AK::kValueOrError, type::nothing, Runs::kTask, logout_command},
    {"get_mount_state", kNoArgs, AK::kPlain, type::named("MountState"), Runs::kInline,
     get_mount_state_command},
    {"get_mount_path_preference", kNoArgs, AK::kPlain, kNullableTextAnswer, Runs::kInline,
     get_mount_path_preference_command},
    {"select_mount_path", kNoArgs, AK::kValueOrError, kNullableTextAnswer, Runs::kTask,
     select_mount_path_command},
    {"mount_filesystem", kNoArgs, AK::kValueOrError, type::nothing, Runs::kInline,
     mount_filesystem_command},
    {"unmount_filesystem", kNoArgs, AK::kValueOrError, type::nothing, Runs::kInline,
     unmount_filesystem_command},
    {"clear_mount_path_preference", kNoArgs, AK::kValueOrError, type::nothing, Runs::kInline,
     clear_mount_path_preference_command},
    {"reset_file_provider_domain", kNoArgs, AK::kValueOrError, type::nothing, Runs::kInline,
     reset_file_provider_domain_command},
    {"get_log_level", kNoArgs, AK::kValueOrError, type::text, Runs::kInline, get_log_level_command},
    {"set_log_level", kLevel, AK::kValueOrError, type::nothing, Runs::kInline,
     set_log_level_command},
    {"get_log_directory", kNoArgs, AK::kValueOrError, type::text, Runs::kInline,
     get_log_directory_command},
    {"get_home_url", kNoArgs, AK::kPlain, type::text, Runs::kInline, get_home_url_command},
    {"get_org_settings_url", kDomain, AK::kPlain, type::text, Runs::kInline,
     get_org_settings_url_command},
    {"get_grouped_activity_events", kNoArgs, AK::kValueOrError, type::named("ActivityResponse"),
     Runs::kTask, get_grouped_activity_events_command},
    {"acknowledge_activity_event", kEventId, AK::kValueOrError, type::nothing, Runs::kTask,
     acknowledge_activity_event_command},
    {"trigger_sync", kNoArgs, AK::kValueOrError, type::text, Runs::kTask, trigger_sync_command},
    {"get_sync_status", kNoArgs, AK::kValueOrError, type::named("SyncStatusState"), Runs::kTask,
     get_sync_status_command},
    {"pause_sync", kNoArgs, AK::kValueOrError, type::nothing, Runs::kTask, pause_sync_command},
    {"resume_sync", kNoArgs, AK::kValueOrError, type::nothing, Runs::kTask, resume_sync_command},
    {"cancel_all_uploads", kNoArgs, AK::kValueOrError, type::u32, Runs::kTask,
     cancel_all_uploads_command},
    {"open_local_folder", kLocalFolder, AK::kValueOrError, type::text, Runs::kInline,
     open_local_folder_command},
    {"reveal_path", kPath, AK::kValueOrError, type::nothing, Runs::kTask, reveal_path_command},
    {"check_for_update", kNoArgs, AK::kValueOrError, type::nullable(kUpdateInfoAnswer), Runs::kTask,
     check_for_update_command},
    {"get_update_check_state", kNoArgs, AK::kValueOrError, type::nullable(kUpdateCheckState),
     Runs::kInline, get_update_check_state_command},
    {"install_update", kNoArgs, AK::kValueOrError, type::nothing, Runs::kTask,
     install_update_command},
    {"get_current_version", kNoArgs, AK::kPlain, type::text, Runs::kInline,
     get_current_version_command},
    {"get_transfer_activity", kNoArgs, AK::kValueOrError, type::named("TransferActivityResponse"),
     Runs::kTask, get_transfer_activity_command},
    {"get_organizations", kNoArgs, AK::kValueOrError, type::list(kOrgInfo), Runs::kTask,
     get_organizations_command},
    {"refresh_org_credits", kOrgId, AK::kValueOrError, type::nullable(kCreditUsageAnswer),
     Runs::kTask, refresh_org_credits_command},
    {"get_over_limit_orgs", kNoArgs, AK::kValueOrError, type::list(kOverLimitOrg), Runs::kTask,
     get_over_limit_orgs_command},
    {"set_org_paused", kOrgPaused, AK::kValueOrError, type::nothing, Runs::kTask,
     set_org_paused_command},
    {"submit_error_report", kDescription, AK::kValueOrError, type::nothing, Runs::kTask,
     submit_error_report_command},
}};

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

// The pointer leads into the constant table, which lets dispatch_command hand it to a task that
// outlives the call. Were two rows to share a name, the later one would be described but never
// dispatched.
const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& entry : kCommands) {
    if (entry.name == name) return &entry;
  }
  // dispatch_command turns this into false and leaves the invocation unanswered, so that the shell
  // can reject it.
  return nullptr;
}

}  // namespace kestro::commands
