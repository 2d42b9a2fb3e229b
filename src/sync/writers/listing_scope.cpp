/*
 * Turns a workspace folder's id into its prefixed container identifier, treating the root
 * separately.
 */
#include "sync/writers/listing_scope.h"

namespace kestro::sync {

std::string container_folder_identifier(std::string_view workspace_id, std::string_view folder_id) {
  if (folder_id == workspace_id) return "ws:" + std::string(workspace_id);
  return "wsf:" + std::string(folder_id);
}

}  // namespace kestro::sync
