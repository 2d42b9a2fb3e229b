// The extension host's JSON lines: what the system side hands the File Provider extension over
// its socket. The input is a run of request lines; each is read as the host's connection reads
// it (one JSON object a line, anything else answered as a bad request) and served by the real
// extension over a signed-in app-group container and a small user database (an organisation,
// a workspace and a share with a folder and a file each). Every answer is one object with "ok"
// and either "result" or "error", and is written back as one line.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "core/json/parse.h"
#include "core/json/writer.h"
#include "db/pool/open_database.h"
#include "db/sql/run.h"
#include "db/statements/shares.h"
#include "db/statements/workspaces.h"
#include "extension/classes.h"
#include "extension/data/identifier_files.h"
#include "extension/enumerator.h"
#include "extension/state.h"
#include "fuzz_support.h"
#include "path/app_group.h"
#include "platform/fileprovider/extension_host.h"
#include "platform/fileprovider/recording_system.h"
#include "platform/syslog/os_log.h"
#include "support/files/temp_dir.h"

namespace {

using namespace kestro;
namespace fs = std::filesystem;
namespace fp = platform::fileprovider;

constexpr std::string_view kRows = R"sql(
INSERT INTO orgs (org_id, refreshed, domain, name, visible) VALUES ('o1', 'r', 'dom-o1', 'Org', 1);
UPDATE workspaces SET org_domain = 'dom-o1';
INSERT INTO workspace_folders (folder_id, workspace_id, refreshed, name, parent, version, created,
  modified, restricted, dmca, locked) VALUES ('f1', 'w1', 'r', 'Folder', 'w1', 'v1',
  '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', 0, 0, 0);
INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, version, created,
  modified, size, hash, hash_algo, mimetype, mimecategory, restricted, dmca, locked)
  VALUES ('x1', 'w1', 'r', 'a.txt', 'f1', 'v1', '2026-01-01T00:00:00+00:00',
  '2026-01-01T00:00:00Z', 5, '', '', 'text/plain', 'text', 0, 0, 0);
INSERT INTO share_folders (folder_id, share_id, refreshed, name, parent, version, created,
  modified, restricted, dmca, locked) VALUES ('g1', 's1', 'r', 'Shared', 's1', 'v1',
  '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', 0, 0, 0);
INSERT INTO share_files (file_id, share_id, refreshed, name, parent, version, created,
  modified, size, hash, hash_algo, mimetype, mimecategory, restricted, dmca, locked)
  VALUES ('y1', 's1', 'r', 'b.bin', 'g1', 'v1', 'bad time', '', -1, '', '', '', '', 0, 0, 0);
)sql";

// The extension's world, made once per process: HOME, the container, the database, the host.
class World {
 public:
  World() {
    oslog::set_recorder([](std::string_view) {});
    container_ = *path::app_group_container_path();
    fs::create_directories(container_ / "u1");
    std::ofstream(container_ / "auth.json") << R"({"user_id":"u1","auth_token":"t"})";
    auto pool = db::open_database(container_ / "u1" / "sync_v1.db");
    kestro::fuzz::check(pool.has_value(), "the user database opens");
    auto connection = pool->get();
    kestro::fuzz::check(connection.has_value(), "a connection of the user database");
    db::WorkspaceRecord workspace;
    workspace.workspace_id = "w1";
    workspace.refreshed = "2026-01-01T00:00:00+00:00";
    workspace.folder_name = "w1";
    workspace.name = "Work";
    workspace.perm_join = "member";
    workspace.perm_member_manage = "admin";
    workspace.user_status = "joined";
    db::ShareRecord share;
    share.share_id = "s1";
    share.refreshed = "2026-01-01T00:00:00+00:00";
    share.title = "Share";
    share.user_status = "joined";
    const auto inserted = [](const auto& done) {
      if (done) return;
      std::fprintf(stderr, "%s\n", done.error().chain().c_str());
      kestro::fuzz::broken("the rows are inserted");
    };
    inserted(db::execute(**connection, db::upsert_workspace(workspace)));
    inserted(db::execute(**connection, db::upsert_share(share)));
    inserted((*connection)->execute_batch(kRows));
    system_->set_registered(true);
    system_->set_temporary_directory(home_.path() / "fp-tmp");
    extension::ExtensionEnvironment env;
    env.app_group_container = [dir = container_] { return std::optional(dir); };
    env.system = system_;
    env.pool_settings.connection_timeout = std::chrono::seconds(5);
    extension::set_extension_environment(std::move(env));
    extension::register_extension_classes();
    restart();
  }

  // A fresh host now and then, so that its signal log and the remembered anchors stay small.
  void restart() {
    host_.reset();
    extension::reset_enumerated_containers_for_testing();
    auto host = fp::ExtensionHost::start({"kestro.sync", "Kestro"}, "KestroFileProviderExtension");
    kestro::fuzz::check(host.has_value(), "the extension host starts");
    host_ = std::move(*host);
    host_->finish_timeout = std::chrono::seconds(10);
    served_ = 0;
  }

  void serve(std::string_view line) {
    auto request = json::parse(line);
    if (!request || !request->is_object()) return;  // answered as a bad request by the server
    const json::Value answer = host_->handle(*request);
    const json::Value* ok = answer.find("ok");
    kestro::fuzz::check(ok != nullptr && ok->is_bool(), "an answer says whether it is ok");
    kestro::fuzz::check(answer.find(ok->as_bool() ? "result" : "error") != nullptr,
                        "an answer holds its result or its error");
    const std::string written = json::write_value(answer);
    kestro::fuzz::check(written.find('\n') == std::string::npos, "an answer is one line");
    kestro::fuzz::check(json::parse(written).has_value(), "an answer is JSON");
    if (verbose_) std::fprintf(stderr, "%s\n", written.c_str());
    if (++served_ >= 512) restart();
  }

 private:
  kestro::testing::TempHome home_;
  fs::path container_;
  std::shared_ptr<fp::RecordingFileProviderSystem> system_ =
      std::make_shared<fp::RecordingFileProviderSystem>();
  std::unique_ptr<fp::ExtensionHost> host_;
  int served_ = 0;
  // KESTRO_FUZZ_VERBOSE=1 prints every answer (for looking at what a corpus reaches).
  bool verbose_ = std::getenv("KESTRO_FUZZ_VERBOSE") != nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  std::string_view input = kestro::fuzz::text_of(data, size);
  for (int lines = 0; lines < 16 && !input.empty(); ++lines) {
    const std::size_t end = input.find('\n');
    world.serve(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return 0;
}
