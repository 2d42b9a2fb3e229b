// A signed-in user's database (organisation "Acme" and workspace w1, then what `fill` adds, in
// one transaction) and the `KestroFileProvider` process serving it from a temporary home, with
// a host client connected: the world of the extension's benchmarks. `mounted`: started with the
// arguments and environment the application's supervisor gives it, its folder mounted at
// "<home>/Library/CloudStorage/Kestro" before the world is ready. `error` says why it could
// not be made. The world ends (process, home, database) with the object.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/sqlite/connection.h"
#include "db/sqlite/transaction.h"
#include "extension/end_to_end/extension_process.h"
#include "platform/fileprovider/host_client.h"
#include "support/extension_setup.h"
#include "support/files/temp_dir.h"
#include "support/sql_reading/user_database.h"
#include "support/workspace_rows.h"

namespace kestro::bench {

// Starts `process` (made already) and connects `client` to its host: "" or why not.
inline std::string start_and_connect(extension::testing::ExtensionProcess& process,
                                     std::optional<platform::fileprovider::HostClient>& client) {
  if (auto started = process.start(); !started) return started.error().message();
  auto made = process.client();
  if (!made) return made.error().message();
  client.emplace(std::move(*made));
  return {};
}

struct ExtensionWorld {
  testing::TempHome home;
  testing::UserDatabase db;
  std::optional<extension::testing::ExtensionProcess> process;
  std::optional<platform::fileprovider::HostClient> client;
  std::string error;

  ExtensionWorld(const std::filesystem::path& program,
                 const std::function<void(db::Connection&)>& fill,
                 std::vector<std::string> environment = {}, bool mounted = false) {
    open_signed_in_user(db);
    db::Connection& c = db.connection();
    insert_acme_workspace(c);
    {
      auto tx = db::ImmediateTransaction::begin(c);
      fill(c);
      if (tx) (void)tx->commit();
    }
    std::vector<std::string> arguments;
    const std::filesystem::path folder = home.path() / "Library/CloudStorage/Kestro";
    if (mounted) {
      // As the application's supervisor starts it: its domain, its mount and its own
      // temporary folder.
      std::filesystem::create_directories(folder);
      std::filesystem::create_directories(home.path() / "tmp");
      arguments = {"--domain", "kestro.sync", "--display-name",
                   "Kestro",   "--mount",     folder.string()};
      environment.push_back("TMPDIR=" + (home.path() / "tmp").string());
    }
    process.emplace(program, home.path() / "extension", std::move(environment),
                    std::move(arguments));
    error = start_and_connect(*process, client);
    if (mounted && error.empty() &&
        process->output_line({"mounted ", "mount-failed "}) != "mounted " + folder.string())
      error = "the extension did not mount its folder: " + process->log_text();
  }
};

}  // namespace kestro::bench
