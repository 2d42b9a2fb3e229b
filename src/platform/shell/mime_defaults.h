// The user's default applications: the "mimeapps.list" file of the desktop. Its group
// "[Default Applications]" maps a MIME type such as "x-scheme-handler/kestro" to a list of
// desktop entry names, "a.desktop;b.desktop;", the first installed one being the default; its
// group "[Added Associations]" lists the entries that handle the type beyond the ones the
// applications folders' "mimeinfo.cache" files name. The desktop's readers (GIO, and with it
// the desktop portal's "Open With" choice) count an entry as a handler only through one of
// those two: without the second, a folder whose cache was not refreshed has a default that no
// list of handlers names, and the portal asks with nothing to choose from.
//
// `with_default_application` answers the text with `desktop_id` first in the lists of
// `mime_type` in both groups (the entries listed after it stay, without a repeat of it), or
// nothing when it is first in both already. Every other line, group, comment and blank line is
// kept as it is; the key goes into the first group of each name (right after its header), and
// a text without one gets that group at its end.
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
