// The two kinds of container whose node trees the storage calls reach: a workspace or a share.
//
// The calls exist once per kind; they differ only in the path prefix ("v1.0/workspace/{id}" or
// "v1.0/share/{id}"), the name of the container argument in log fields ("workspace_id" or
// "share_id"), the log targets and the words of their warnings. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error/error.h"

namespace kestro::api {

enum class ContainerType { Workspace, Share };

// "workspace" or "share", as the path and the messages name the kind.
std::string_view container_word(ContainerType type);

// "workspace_id" or "share_id".
std::string_view container_id_field(ContainerType type);

// "v1.0/workspace/{container}/storage/{node}/{action}" with both identifiers encoded as one
// path segment each; an identifier that cannot be one (empty, "." or "..") is an error.
Result<std::string> storage_node_path(ContainerType type, std::string_view container_id,
                                      std::string_view node_id, std::string_view action);

}  // namespace kestro::api
