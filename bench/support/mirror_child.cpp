/*
 * Measures mirroring one workspace into a fresh process's database, either with the application's
 * node sync or with a plain program to compare it with. mirror_in_child, in the parent, passes the
 * arguments and the mode's name on the command line; run_mirror_child, in the child, takes them
 * apart, calls run and prints the report that the parent reads back.
 */
#include "support/mirror_child.h"

#include <string_view>

#include "db/pool/open_database.h"
#include "support/child_process.h"
#include "support/child_setup.h"
#include "support/plain_mirror.h"
#include "support/sql_reading/container_rows.h"
#include "sync/nodes/node_sync.h"

namespace kestro::bench {
namespace {

// Opening the log, the database and the application handle comes before measure_child, so their
// cost stays out of the step's figures. A failure there is answered as an error report without
// measurements.
ChildReport run(const std::string& base_url, const std::string& token, const std::string& workspace,
                const std::filesystem::path& folder, bool plain_program) {
  std::filesystem::create_directories(folder);
  // The application's default log level, into a file as the application writes its log.
  const log::ScopedLayer logging = log_as_the_application(folder / "child.log");
  auto pool = db::open_database(folder / "sync_v1.db");
  if (!pool) return child_failure(pool.error().chain());
  auto connection = pool->get();
  if (!connection) return child_failure(connection.error().chain());
  // Branches off before ChildApp is built, so the plain program's process never holds an
  // application handle.
  if (plain_program) {
    return measure_child([&]() -> std::optional<std::string> {
      PlainMirrorCounts counts;
      return plain_mirror(base_url, token, workspace, (*connection)->handle(), counts);
    });
  }
  ChildApp child(base_url, folder);
  if (child.error()) return child_failure(*child.error());
  testing::insert_workspace(**connection, workspace);
  sign_in(child, *pool, token);
  double writer_cpu = 0;
  ChildReport report = measure_child([&]() -> std::optional<std::string> {
    // The writer the node sync makes for itself, made here so that its thread's processor
    // time can be read before it ends: the rest is the fetching threads'.
    sync::ListingWriter writer(**connection,
                               sync::WriterEnvironment{child.app().domain(), child.app().clock()});
    const sync::NodeSyncOutcome outcome = sync::sync_container_nodes(
        sync::workspace_node_container(), child.app(), token, **connection, workspace, writer);
    writer_cpu = thread_cpu_seconds("listing-writer");
    if (outcome.listing_complete) return std::nullopt;
    return "the node sync did not complete";
  });
  // measure_child makes the report itself, so the step leaves the writer's time in a local that is
  // copied in afterwards.
  report.writer_cpu_seconds = writer_cpu;
  return report;
}

// These names are the last argument on the child's command line and must match what
// run_mirror_child compares with.
const char* mode_name(ChildMode mode) {
  switch (mode) {
    case ChildMode::kNodeSync:
      return "sync";
    case ChildMode::kPlainProgram:
      return "plain";
    case ChildMode::kEmpty:
      break;
  }
  return "empty";
}

}  // namespace

// `argv` starts after the flag: of the six arguments mirror_in_child passes, five are left, with
// the mode at index 4. A mode other than "empty" or "plain" runs the node sync.
int run_mirror_child(int argc, char** argv) {
  if (argc != 5) {
    print_child_report(child_failure(
        "usage: --mirror-child <base url> <token> <workspace> <folder> sync|plain|empty"));
    return 2;
  }
  const std::string_view mode = argv[4];
  if (mode == "empty") {
    // The blank report has no process_peak, so printing fills in the process's peak at that
    // moment: the cost of a child that does nothing.
    print_child_report({});
    return 0;
  }
  print_child_report(run(argv[0], argv[1], argv[2], argv[3], mode == "plain"));
  return 0;
}

std::optional<std::string> mirror_in_child(const std::string& base_url,
                                           const std::string& access_token,
                                           const std::string& workspace,
                                           const std::filesystem::path& folder, ChildMode mode,
                                           ChildPeaks& peaks) {
  return run_child(
      {kMirrorChildFlag, base_url, access_token, workspace, folder.string(), mode_name(mode)},
      peaks);
}

}  // namespace kestro::bench
