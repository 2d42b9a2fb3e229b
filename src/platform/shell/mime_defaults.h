// The user's default applications: the "mimeapps.list" file of the desktop (its group
// "[Default Applications]" maps a MIME type such as "x-scheme-handler/kestro" to a list of
// desktop entry names, "a.desktop;b.desktop;", the first installed one being the default).
//
// `with_default_application` answers the text with `desktop_id` first in the list of
// `mime_type` (the entries listed after it stay, without a repeat of it), or nothing when it
// is first already. Every other line, group, comment and blank line is kept as it is; the key
// goes into the first "[Default Applications]" group (right after its header), and a text
// without one gets that group at its end.
//
// `set_default_application` does that to the file at `mimeapps` (a missing file is made, with
// its folder): the new text replaces the file atomically, with the replaced file's mode (0600
// for a file made here). A symbolic link there (a dotfile manager's) is kept: the file it names
// is the one replaced. Answers whether it wrote.
// Failures are errors naming the file; the file is left as it was.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace kestro::shell {

std::optional<std::string> with_default_application(std::string_view text,
                                                    std::string_view mime_type,
                                                    std::string_view desktop_id);

Result<bool> set_default_application(const std::filesystem::path& mimeapps,
                                     std::string_view mime_type, std::string_view desktop_id);

}  // namespace kestro::shell
