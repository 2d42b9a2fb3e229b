/*
 * Sends the calls that change a storage node: create a folder, rename, move, delete and transfer.
 * Each one builds the node's path, opens a log span under the target for its kind of change, sends
 * an authorized request and turns the outcome into a Result or Status through the shared helpers.
 * An identifier that cannot be a path segment ends a call at its first step, before anything is
 * logged or sent here. The functions keep no state between calls.
 */
#include "kestro/api/storage/node_operations.h"

#include <utility>

#include "core/log/log.h"
#include "kestro/api/error.h"
#include "kestro/api/request.h"
#include "kestro/api/response.h"

namespace kestro::api {
namespace {

// Names log targets, not calls: Rename also covers note_update and storage_move.
enum class Module { Mkdir, Rename, Remove, Transfer };

// The log targets of the calls: one module per kind of change and kind of container.
std::string_view target_of(ContainerType type, Module module) {
  const bool share = type == ContainerType::Share;
  switch (module) {
    case Module::Mkdir:
      return share ? "kestro_desktop_lib::kestro::api::share::mkdir"
                   : "kestro_desktop_lib::kestro::api::workspace::mkdir";
    case Module::Rename:
      return share ? "kestro_desktop_lib::kestro::api::share::rename"
                   : "kestro_desktop_lib::kestro::api::workspace::rename";
    case Module::Remove:
      return share ? "kestro_desktop_lib::kestro::api::share::remove"
                   : "kestro_desktop_lib::kestro::api::workspace::remove";
    // Leaves the switch for the return below it, so the function also returns a value after the
    // switch and not only from within its cases.
    case Module::Transfer:
      break;
  }
  return share ? "kestro_desktop_lib::kestro::api::share::transfer"
               : "kestro_desktop_lib::kestro::api::workspace::transfer";
}

// Logs the service's own code and text. Deleting from a share does not come through here, as it
// writes a longer line itself.
void warn_api_failure(std::string_view target, std::string_view message,
                      const ApiFailure& failure) {
  KESTRO_LOG(log::Level::Warn, target, message, log::field("error_code", failure.error.code),
             log::field("error_text", failure.error.text));
}

// An error answer becomes a general error carrying the `KestroApiError`, after the warning.
template <class T>
Result<T> finish(ApiOutcome<T>&& outcome, std::string_view target, std::string_view warning) {
  // Only an error answer from the service is warned about; any other failure is returned without a
  // log line from here. The warning must come first, because into_result consumes the outcome that
  // holds the failure.
  if (outcome.is_api_failure()) warn_api_failure(target, warning, outcome.api_failure());
  return std::move(outcome).into_result();
}

// For calls whose answer carries no data: the map drops the empty Nothing value, turning the
// result into a Status and leaving an error in place.
Status finish_command(ApiOutcome<Nothing>&& outcome, std::string_view target,
                      std::string_view warning) {
  return finish(std::move(outcome), target, warning).map([](Nothing) {});
}

// Takes the workspace text first and the share text second. Both have the same type, so swapped
// arguments would compile and log the wrong words.
std::string_view pick(ContainerType type, std::string_view workspace, std::string_view share) {
  return type == ContainerType::Share ? share : workspace;
}

}  // namespace

// The node in the path is the parent and the new folder's name travels in the form. Workspace "w1"
// with parent "root" posts to "v1.0/workspace/w1/storage/root/createfolder".
Result<CreateFolderResponse> create_folder(const ApiClient& client, std::string_view access_token,
                                           ContainerType type, std::string_view container_id,
                                           std::string_view parent_node_id, std::string_view name,
                                           const runtime::CancellationToken& cancel) {
  KESTRO_ASSIGN_OR_RETURN(const std::string path,
                          storage_node_path(type, container_id, parent_node_id, "createfolder"));
  const std::string_view target = target_of(type, Module::Mkdir);
  log::Span span(log::Level::Info, target, "create_folder",
                 {log::field("endpoint", path),
                  log::field(std::string(container_id_field(type)), container_id),
                  log::field("parent_node_id", parent_node_id), log::field("name", name)});
  http::Request request =
      with_bearer_auth(post_name_form_request(client, path, name), access_token);
  return finish(send_api_request<CreateFolderResponse>(client, request, cancel), target,
                pick(type, "Failed to create workspace folder", "Failed to create share folder"));
}

// Sends nothing but the new name, in the same form as create_folder; the path names the node
// itself here, not its parent. The answer's data is not handed back, so the caller learns only of
// success or the error.
Status storage_update(const ApiClient& client, std::string_view access_token, ContainerType type,
                      std::string_view container_id, std::string_view file_id,
                      std::string_view name, const runtime::CancellationToken& cancel) {
  KESTRO_ASSIGN_OR_RETURN(const std::string path,
                          storage_node_path(type, container_id, file_id, "update"));
  const std::string_view target = target_of(type, Module::Rename);
  log::Span span(log::Level::Info, target, "storage_update",
                 {log::field("endpoint", path),
                  log::field(std::string(container_id_field(type)), container_id),
                  log::field("file_id", file_id), log::field("name", name)});
  http::Request request =
      with_bearer_auth(post_name_form_request(client, path, name), access_token);
  return finish_command(
      send_api_command(client, request, cancel), target,
      pick(type, "Failed to modify workspace node", "Failed to modify share node"));
}

// Takes no container type, since the path is always that of a workspace. It differs from
// storage_update in the action word "updatenote" and in its warning, and logs under the same
// target as a workspace rename.
Status note_update(const ApiClient& client, std::string_view access_token,
                   std::string_view workspace_id, std::string_view node_id, std::string_view name,
                   const runtime::CancellationToken& cancel) {
  KESTRO_ASSIGN_OR_RETURN(
      const std::string path,
      storage_node_path(ContainerType::Workspace, workspace_id, node_id, "updatenote"));
  const std::string_view target = target_of(ContainerType::Workspace, Module::Rename);
  log::Span span(log::Level::Info, target, "note_update",
                 {log::field("endpoint", path), log::field("workspace_id", workspace_id),
                  log::field("node_id", node_id), log::field("name", name)});
  http::Request request =
      with_bearer_auth(post_name_form_request(client, path, name), access_token);
  return finish_command(send_api_command(client, request, cancel), target,
                        "Failed to rename workspace note");
}

// Moves a node within its container: the form carries only the new parent, and the one container
// identifier is the one in the path. Changing the container goes through storage_transfer.
Status storage_move(const ApiClient& client, std::string_view access_token, ContainerType type,
                    std::string_view container_id, std::string_view file_id,
                    std::string_view new_parent, const runtime::CancellationToken& cancel) {
  KESTRO_ASSIGN_OR_RETURN(const std::string path,
                          storage_node_path(type, container_id, file_id, "move"));
  const std::string_view target = target_of(type, Module::Rename);
  log::Span span(log::Level::Info, target, "storage_move",
                 {log::field("endpoint", path),
                  log::field(std::string(container_id_field(type)), container_id),
                  log::field("file_id", file_id), log::field("new_parent", new_parent)});
  // The new parent is a form value, so it does not pass the path segment check: an empty one is
  // not refused at this point, unlike an empty file_id.
  http::Request request = with_bearer_auth(
      post_ordered_form_request(client, path, {{"parent", std::string(new_parent)}}), access_token);
  return finish_command(send_api_command(client, request, cancel), target,
                        pick(type, "Failed to move workspace node", "Failed to move share node"));
}

// The path alone says what to delete; no form is sent. The two kinds of container part ways only
// in how an error answer is logged.
Status storage_delete(const ApiClient& client, std::string_view access_token, ContainerType type,
                      std::string_view container_id, std::string_view file_id,
                      const runtime::CancellationToken& cancel) {
  KESTRO_ASSIGN_OR_RETURN(const std::string path,
                          storage_node_path(type, container_id, file_id, "delete"));
  const std::string_view target = target_of(type, Module::Remove);
  log::Span span(log::Level::Info, target, "storage_delete",
                 {log::field("endpoint", path),
                  log::field(std::string(container_id_field(type)), container_id),
                  log::field("file_id", file_id)});
  http::Request request = with_bearer_auth(delete_json_request(client, path), access_token);
  ApiOutcome<Nothing> outcome = send_api_command(client, request, cancel);
  // Only an error answer for a share takes this branch. Successes, other failures and all
  // workspace outcomes go on to finish_command.
  if (outcome.is_api_failure() && type == ContainerType::Share) {
    // The share warning names what was being deleted.
    const ApiError& error = outcome.api_failure().error;
    KESTRO_LOG_WARN(target, "Failed to delete share node", log::field("endpoint", path),
                    log::field("share_id", container_id), log::field("file_id", file_id),
                    log::field("error_code", error.code), log::field("error_text", error.text));
    // Converts the outcome directly rather than through finish_command, which would log a second
    // warning for the same failure.
    return std::move(outcome).into_result().map([](Nothing) {});
  }
  return finish_command(std::move(outcome), target, "Failed to remove workspace node");
}

// The path names the node at its source, while the destination travels in the form as an instance
// and a parent there. Unlike storage_move, it returns the data of the service's answer, so the
// caller can use what the transfer reports.
Result<TransferResponseData> storage_transfer(
    const ApiClient& client, std::string_view access_token, ContainerType type,
    std::string_view container_id, std::string_view node_id, std::string_view dest_instance,
    std::string_view dest_parent, const runtime::CancellationToken& cancel) {
  KESTRO_ASSIGN_OR_RETURN(const std::string path,
                          storage_node_path(type, container_id, node_id, "transfer"));
  const std::string_view target = target_of(type, Module::Transfer);
  log::Span span(log::Level::Info, target, "storage_transfer",
                 {log::field("endpoint", path),
                  log::field(std::string(container_id_field(type)), container_id),
                  log::field("node_id", node_id), log::field("dest_instance", dest_instance),
                  log::field("dest_parent", dest_parent)});
  // The mode is fixed to "move", so this function offers no other kind of transfer. The
  // destination values are copied into strings for the form and are not checked here.
  http::Request request =
      with_bearer_auth(post_ordered_form_request(client, path,
                                                 {
                                                     {"instance", std::string(dest_instance)},
                                                     {"parent", std::string(dest_parent)},
                                                     {"mode", "move"},
                                                 }),
                       access_token);
  return finish(send_api_request<TransferResponseData>(client, request, cancel), target,
                pick(type, "Failed to transfer workspace node", "Failed to transfer share node"));
}

}  // namespace kestro::api
