// Item creation: a folder or file created in the domain becomes rows and jobs of the shared
// database under a new temporary identifier ("temp_" and a version 4 UUID), which the main
// application carries out later:
//   - a folder: its row and a folder-creation job, in one immediate transaction;
//   - a file: a copy of its contents in the uploads staging folder ("uploads" in the app-group
//     container, else in the temporary folder), its row and an upload job, in one immediate
//     transaction (an empty file too; the copy is removed when the creation fails).
// Metadata names (data/names.h) are refused as excluded from sync. The extension never talks
// to the service here.
//
// Runs on the calling (worker) thread with its own pooled connection; failures are logged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/records/node_rows.h"
#include "extension/errors.h"
#include "platform/fileprovider/domain.h"
#include "platform/objc/runtime.h"

namespace kestro::extension {

struct CreateItemRequest {
  std::string filename;
  std::string parent_identifier;
  std::optional<std::string> content_path;  // none: a folder
};

// The created (or matched) item, or the error for the system.
tl::expected<objc::Id, platform::fileprovider::ProviderError> create_item(
    const CreateItemRequest& request);

// "temp_" and a random version 4 UUID, lower case (41 characters).
std::string new_temporary_identifier();
// A random version 4 UUID, lower case, hyphenated (36 characters).
std::string new_uuid();

// Copies `source` into the staging folder as "<base name>.tmp"; the copy's path.
ExtensionResult<std::filesystem::path> copy_to_upload_staging(const std::filesystem::path& source,
                                                              std::string_view base_name);
ExtensionResult<std::filesystem::path> stage_upload_copy(const std::filesystem::path& source,
                                                         const std::filesystem::path& folder,
                                                         std::string_view base_name);

std::string mime_type_for_name(std::string_view name);
std::string mime_category_of(std::string_view mime_type);

ExtensionResult<db::WorkspaceFolderRow> create_workspace_folder(std::string_view workspace_id,
                                                                std::string_view parent_id,
                                                                std::string_view row_parent,
                                                                std::string_view name);
ExtensionResult<db::ShareFolderRow> create_share_folder(std::string_view share_id,
                                                        std::string_view parent_id,
                                                        std::string_view row_parent,
                                                        std::string_view name);
ExtensionResult<db::WorkspaceFileRow> upload_workspace_file(std::string_view workspace_id,
                                                            std::string_view parent_folder_id,
                                                            std::string_view name,
                                                            const std::filesystem::path& content);
ExtensionResult<db::ShareFileRow> upload_share_file(std::string_view share_id,
                                                    std::string_view parent_folder_id,
                                                    std::string_view name,
                                                    const std::filesystem::path& content);

}  // namespace kestro::extension
