// The asset table of the web frontend this program embeds: frontend/ built at build time
// (cmake/KestroFrontend.cmake), turned into a table by tools/asset_table_gen. Static data; any
// thread.
#pragma once

#include "config/embedded_data.h"

namespace kestro::config {

const AssetTableData& embedded_frontend_assets();

}  // namespace kestro::config
