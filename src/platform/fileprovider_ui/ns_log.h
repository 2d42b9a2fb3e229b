// The console log of an extension process on Linux, in the manner of Foundation's NSLog: one
// line "<date> <time>.<ms> <program>[<pid>:<tid>] <text>" on standard error, written with one
// `write` so lines of several threads do not mix. The text is written as it is (no format
// directives are interpreted), with line breaks kept.
//
// Any thread; a failed write is ignored, as NSLog's is.
#pragma once

#include <string_view>

namespace kestro::platform::fileprovider_ui {

void ns_log(std::string_view text);

}  // namespace kestro::platform::fileprovider_ui
