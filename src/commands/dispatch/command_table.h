// The 35 commands of the frontend, in registry order: the single list from which both the
// dispatcher and the type descriptions are made, so that every described command is
// dispatched and every dispatched command is described.
//
// Constant data; any thread.
#pragma once

#include <span>
#include <string_view>

#include "commands/interface/command_spec.h"

namespace kestro::commands {

std::span<const CommandSpec> command_table();

// The entry whose name is exactly `name` (byte for byte, case-sensitive), or none.
const CommandSpec* find_command(std::string_view name);

}  // namespace kestro::commands
