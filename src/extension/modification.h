// Item modification: new contents of a workspace or share file become a replacement upload job
// (unless they hash to the stored SHA-256); a new name or parent goes to the rename and move
// logic (rename_move.h); any other change is accepted without effect. The row itself is never
// written by a content update, so the answered item keeps its previous version.
//
// Runs on the calling (worker) thread; failures are logged and mapped to the system's errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "extension/errors.h"
#include "platform/fileprovider/domain.h"
#include "platform/objc/runtime.h"

namespace kestro::extension {

struct ModifyRequest {
  std::string identifier;
  std::optional<std::string> new_name;    // read only with the filename bit
  std::optional<std::string> new_parent;  // read only with the parent bit
  std::optional<std::string> content_path;
  bool contents_changed = false;
  bool name_changed = false;
  bool parent_changed = false;
};

tl::expected<objc::Id, platform::fileprovider::ProviderError> modify_item(
    const ModifyRequest& request);

// 64 lower-case hexadecimal characters, or "open: {}" / "read: {}".
tl::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);

}  // namespace kestro::extension
