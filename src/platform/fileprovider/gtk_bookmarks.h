// The file manager's sidebar bookmarks: the GTK bookmarks file, one bookmark a line,
// "<file URI> <label>" (the label may be missing).
//
// `gtk_bookmarks_file` is "$XDG_CONFIG_HOME/gtk-3.0/bookmarks" when that variable holds an
// absolute path, else "<home>/.config/gtk-3.0/bookmarks". `remove_bookmark` takes out the
// lines naming the folder ("file://<percent-encoded folder>", with any label): it keeps every
// other line as it was, and writes a new file beside the old one and renames it over it (with
// the old file's mode), so a reader never sees half a file; a bookmarks file that is a symbolic
// link is refused rather than written through or replaced. A folder that is not absolute is
// refused. Any thread; two writers of the same file at once may lose one's change.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace kestro::platform::fileprovider {

std::filesystem::path gtk_bookmarks_file(const std::filesystem::path& home,
                                         const char* xdg_config_home);

// "file://" and the path with every byte but the unreserved ones and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& folder);

Status remove_bookmark(const std::filesystem::path& file, const std::filesystem::path& folder);

}  // namespace kestro::platform::fileprovider
