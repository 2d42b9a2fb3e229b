// The schema of the shared database, as the ordered list of its seventeen migrations.
//
// `MIGRATIONS` is constant data, initialised before any code runs, readable from any thread.
// Only the main application applies it (see runner.h); the File Provider extension opens the
// database as the main application left it.
#pragma once

#include <array>

#include "db/migrations/migration.h"

namespace kestro::db {

// In ascending version order, which is the order they are applied in.
extern const std::array<Migration, 17> MIGRATIONS;

}  // namespace kestro::db
