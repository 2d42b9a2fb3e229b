// The process's own argument vector, read back from the kernel (/proc/self/cmdline), as
// `_NSGetArgc` and `_NSGetArgv` give it on the system the extension was designed for: code
// that is not handed `main`'s arguments can still pass them on.
//
// Any thread. An unreadable command line gives an empty list.
#pragma once

#include <string>
#include <vector>

namespace kestro::platform::fileprovider_ui {

std::vector<std::string> process_arguments();

}  // namespace kestro::platform::fileprovider_ui
