/*
 * Builds the path of a storage call on one node, and supplies the words that tell a workspace from
 * a share.
 */
#include "kestro/api/storage/container.h"

#include <fmt/format.h>

#include "kestro/api/request.h"

namespace kestro::api {

std::string_view container_word(ContainerType type) {
  return type == ContainerType::Workspace ? "workspace" : "share";
}

std::string_view container_id_field(ContainerType type) {
  return type == ContainerType::Workspace ? "workspace_id" : "share_id";
}

// A bad identifier returns its error before any path is put together. The action is inserted as
// given, so it must already be a plain path word: share "s1", node "root" and "list" give
// "v1.0/share/s1/storage/root/list".
Result<std::string> storage_node_path(ContainerType type, std::string_view container_id,
                                      std::string_view node_id, std::string_view action) {
  KESTRO_ASSIGN_OR_RETURN(std::string container, path_segment(container_id));
  KESTRO_ASSIGN_OR_RETURN(std::string node, path_segment(node_id));
  return fmt::format("v1.0/{}/{}/storage/{}/{}", container_word(type), container, node, action);
}

}  // namespace kestro::api
