// Rewriting a JSON text into its canonical stored form: compact, with every object's members in
// ascending byte order of their keys (recursively), as a generic JSON map writes them. A key
// given twice keeps its last value. Numbers keep their form: integers exactly, other numbers
// in the writer's float form (writer.h).
//
// Fails with the parse errors of parse.h. Pure function, any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error/error.h"

namespace kestro::json {

Result<std::string> rewrite_sorted(std::string_view text);

}  // namespace kestro::json
