// What the listing writers are told about the one folder listing they write, and the services
// they reach beyond the database.
//
// `ListingScope`: the container kind and id, the parent every row of the listing is stored
// under (the listed folder's id, or the container id for the container's root folder) and the
// listing's `refreshed` stamp (time::format_rfc3339 of the moment the listing was taken; one
// stamp for every row of the listing).
//
// `WriterEnvironment`: the File Provider domain's environment (its app-group container holds the
// change-record line files, and resolved temporary files are signalled through it) and the
// clock the transfer-history stamps and the job times are read from. Both are borrowed and must
// outlive the call.
//
// Plain values; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/time/clock.h"
#include "kestro/api/storage/container.h"
#include "vfs/file_provider/environment.h"

namespace kestro::sync {

struct ListingScope {
  api::ContainerType kind = api::ContainerType::Workspace;
  std::string container_id;
  std::string parent;
  std::string refreshed;
};

struct WriterEnvironment {
  const vfs::file_provider::DomainEnvironment& domain;
  const time::Clock& clock = time::system_clock();
};

// The item identifier of a workspace's folder seen as a container: "ws:<workspace_id>" for the
// workspace's root (folder_id == workspace_id), else "wsf:<folder_id>". The share twin is
// mutations::share_folder_identifier.
std::string container_folder_identifier(std::string_view workspace_id, std::string_view folder_id);

}  // namespace kestro::sync
