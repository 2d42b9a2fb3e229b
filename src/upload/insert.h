// The names a file gets when its name is already taken at its destination: "report.pdf"
// becomes "report (1).pdf", then "report (2).pdf" (the earlier suffix is taken off before the
// next is added).
//
// `strip_conflict_suffix` removes a " (N)" (N a decimal 32-bit integer, an optional sign)
// that ends the name's stem, the stem being the text before the last "." (the whole name
// without one; empty for a leading "."). `conflict_file_name` puts " (n)" before the last "."
// unless that "." is the first character, else at the end; n = 0 gives the base unchanged.
// Because the two treat a leading "." differently, ".env" collects suffixes: ".env (1)",
// ".env (1) (2)".
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestro::upload {

std::string strip_conflict_suffix(std::string_view name);
std::string conflict_file_name(std::string_view base, std::int32_t n);

}  // namespace kestro::upload
