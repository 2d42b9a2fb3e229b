// Calls that change the node tree of a workspace or share: create a folder, rename a node,
// rename a workspace note, move a node, delete a node and transfer a node into another
// container.
//
// Each call is one POST (a form in a fixed member order) or DELETE with the bearer token,
// inside an INFO span named after the call. Identifiers go into the path as one encoded
// segment each; one that cannot be a segment (empty, "." or "..") is refused before anything
// is sent.
//
// Failures (general errors):
//   - an error answer: WARN with the call's message ("Failed to move share node", ...) and the
//     fields `error_code` and `error_text`, then an error carrying the `KestroApiError` (the
//     service's error and the HTTP status), found with `find_kestro_api_error`;
//   - anything else comes back as the send routine reported it, the HTTP client's error kept
//     as its cause (an empty answer body is a failure, not a success).
//
// Blocks until the answer is read or `cancel` is cancelled; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error/error.h"
#include "core/json/json.h"
#include "core/runtime/cancellation_token.h"
#include "kestro/api/api_client.h"
#include "kestro/api/storage/container.h"

namespace kestro::api {

// The folder a `create_folder` made; the flags are those of a listed `Folder`.
struct CreatedFolder {
  std::string id;
  std::string name;
  std::string parent;
  std::string version;
  std::string created;
  std::string modified;
  bool restricted = false;
  bool dmca = false;
  bool locked = false;

  static constexpr auto json_description() {
    return json::record<CreatedFolder>(
        "CreatedFolder", json::field("id", &CreatedFolder::id),
        json::field("name", &CreatedFolder::name), json::field("parent", &CreatedFolder::parent),
        json::field("version", &CreatedFolder::version),
        json::field("created", &CreatedFolder::created),
        json::field("modified", &CreatedFolder::modified),
        json::field("restricted", &CreatedFolder::restricted),
        json::field("dmca", &CreatedFolder::dmca), json::field("locked", &CreatedFolder::locked));
  }
};

struct CreateFolderResponse {
  CreatedFolder node;

  static constexpr auto json_description() {
    return json::record<CreateFolderResponse>("CreateFolderResponse",
                                              json::field("node", &CreateFolderResponse::node));
  }
};

// A transferred node as it now stands in the destination.
struct TransferResponseNode {
  std::string id;
  std::string type;
  std::string name;
  std::string parent;

  static constexpr auto json_description() {
    return json::record<TransferResponseNode>("TransferResponseNode",
                                              json::field("id", &TransferResponseNode::id),
                                              json::field("type", &TransferResponseNode::type),
                                              json::field("name", &TransferResponseNode::name),
                                              json::field("parent", &TransferResponseNode::parent));
  }
};

struct TransferResponseData {
  TransferResponseNode node;

  static constexpr auto json_description() {
    return json::record<TransferResponseData>("TransferResponseData",
                                              json::field("node", &TransferResponseData::node));
  }
};

// POST ".../storage/{parent_node_id}/createfolder", form `name`.
Result<CreateFolderResponse> create_folder(const ApiClient& client, std::string_view access_token,
                                           ContainerType type, std::string_view container_id,
                                           std::string_view parent_node_id, std::string_view name,
                                           const runtime::CancellationToken& cancel = {});

// Renames a file or folder: POST ".../storage/{file_id}/update", form `name`.
Status storage_update(const ApiClient& client, std::string_view access_token, ContainerType type,
                      std::string_view container_id, std::string_view file_id,
                      std::string_view name, const runtime::CancellationToken& cancel = {});

// Renames a note of a workspace (shares have no such call): POST
// "v1.0/workspace/{workspace_id}/storage/{node_id}/updatenote", form `name`.
Status note_update(const ApiClient& client, std::string_view access_token,
                   std::string_view workspace_id, std::string_view node_id, std::string_view name,
                   const runtime::CancellationToken& cancel = {});

// POST ".../storage/{file_id}/move", form `parent` (the new parent folder).
Status storage_move(const ApiClient& client, std::string_view access_token, ContainerType type,
                    std::string_view container_id, std::string_view file_id,
                    std::string_view new_parent, const runtime::CancellationToken& cancel = {});

// DELETE ".../storage/{file_id}/delete", no body.
Status storage_delete(const ApiClient& client, std::string_view access_token, ContainerType type,
                      std::string_view container_id, std::string_view file_id,
                      const runtime::CancellationToken& cancel = {});

// Moves a node into another workspace or share: POST ".../storage/{node_id}/transfer", form
// `instance` (the destination container), `parent` (the destination folder), `mode` "move".
Result<TransferResponseData> storage_transfer(
    const ApiClient& client, std::string_view access_token, ContainerType type,
    std::string_view container_id, std::string_view node_id, std::string_view dest_instance,
    std::string_view dest_parent, const runtime::CancellationToken& cancel = {});

}  // namespace kestro::api
