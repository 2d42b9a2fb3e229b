/*
 * Checks how the extension builds its shared state from files in the app group container, and what
 * it answers when they are absent, malformed or replaced by links. The user id in auth.json names
 * the folder that holds the database, so a bad id has to stop initialisation. Some tests call
 * init_shared_state directly and inspect the returned error; the others start the extension
 * through the fixture and watch its answers and log lines.
 */
#include "extension/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "extension/extension_fixture.h"

namespace kestro::extension::testing {
namespace {

class StateTest : public ExtensionFixture {};

TEST_F(StateTest, WithoutAuthTheObjectStillStartsAndTheNextCallRetries) {
  // A fatal assertion inside start() returns only from start(), so the wrapper is what ends the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(logged(
      "Failed to initialize shared state: Failed to read auth.json: No such file or directory"));
  EXPECT_EQ(code(call("enumerate_items", "container", "NSFileProviderRootContainerItemIdentifier")),
            -1004);
  // The item lookup for "shares" answers even without a state, while listing the root fails.
  EXPECT_EQ(call("item", "identifier", "shares").find("item")->find("filename")->as_string(),
            "Shared with me");
  EXPECT_TRUE(logged(
      "ensure_initialized: retry failed: Failed to read auth.json: No such file or directory"));

  write_auth();  // the user signs in while the extension runs
  EXPECT_FALSE(
      failed(call("enumerate_items", "container", "NSFileProviderRootContainerItemIdentifier")));
  EXPECT_TRUE(logged("ensure_initialized: retry succeeded"));
  // The folder and an empty database were made; the extension never migrates.
  EXPECT_TRUE(std::filesystem::exists(container_ / "u1" / "sync_v1.db"));
  // db_exists=false beside a file that now exists shows that the logged value was taken before the
  // database was made.
  EXPECT_TRUE(logged("init: container=" + container_.string() + ", db_path=" +
                     (container_ / "u1" / "sync_v1.db").string() + ", db_exists=false"));
  EXPECT_TRUE(logged("init: tables in DB: []"));
  // The missing table is only logged: the root enumeration above still succeeded.
  EXPECT_TRUE(logged("enumerate root: Org::visible_orgs error: no such table: orgs"));
}

TEST_F(StateTest, AuthFilesThatCannotNameTheUserAreRefused) {
  struct Case {
    std::string json;
    std::string message;
  };
  // Messages are compared by prefix, since some continue with details after the colon. The number
  // 7 and the array count as a missing id, while the empty string counts as an invalid one.
  for (const Case& c : std::vector<Case>{
           {"not json", "Failed to parse auth.json: "},
           {R"({"user_id":7})", "Missing user_id in auth.json"},
           {R"([1])", "Missing user_id in auth.json"},
           {R"({"user_id":"../escape"})", "Invalid user_id in auth.json: "},
           {R"({"user_id":".."})", "Invalid user_id in auth.json: "},
           {R"({"user_id":""})", "Invalid user_id in auth.json: "},
       }) {
    write_auth(c.json);
    auto result = init_shared_state({"kestro.sync", "Kestro"});
    ASSERT_FALSE(result) << c.json;
    EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
  }
  // Joined to the container path, "../escape" would land beside the container, so that is where a
  // stray folder would show.
  EXPECT_FALSE(std::filesystem::exists(container_.parent_path() / "escape"));
}

// The sign-in copy is never read through a symbolic link planted in its place.
TEST_F(StateTest, AnAuthFileThatIsASymbolicLinkIsRefused) {
  // The target holds a well-formed user id, so the refusal can come only from the link.
  std::ofstream(home_ / "planted.json") << R"({"user_id":"u9","auth_token":"t"})";
  std::filesystem::create_symlink(home_ / "planted.json", container_ / "auth.json");
  auto result = init_shared_state({"kestro.sync", "Kestro"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Failed to read auth.json: Too many levels of symbolic links");
  EXPECT_FALSE(std::filesystem::exists(container_ / "u9"));
}

TEST_F(StateTest, TheFirstStateStaysAndTheTemporaryFolderComesFromTheManager) {
  EXPECT_EQ(ensure_initialized(), nullptr);  // no domain handed in yet: no attempt
  EXPECT_FALSE(logged("ensure_initialized: retrying init_shared_state"));
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  const ExtensionState* state = ensure_initialized();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->user_id, "u1");
  EXPECT_EQ(state->temp_dir, home_ / "fp-tmp");
  EXPECT_TRUE(logged("Using manager temp dir: " + (home_ / "fp-tmp").string()));
  EXPECT_TRUE(
      logged("Shared state initialized, group path: Some(\"" + container_.string() + "\")"));
  // A second initialisation reports success yet changes nothing; the pointer comparison below
  // proves that the first object stays.
  ASSERT_TRUE(init_shared_state({"other", "Other"}));
  EXPECT_TRUE(logged("WARNING: ExtensionState already initialized, ignoring re-init"));
  EXPECT_EQ(ensure_initialized(), state);
}

TEST_F(StateTest, TheAnchorIsEightLittleEndianBytesAndAnythingShorterIsZero) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  EXPECT_EQ(read_sync_anchor(), 0u);
  write_anchor(0x0102030405060708ULL);
  EXPECT_EQ(read_sync_anchor(), 0x0102030405060708ULL);
  std::ofstream(container_ / "sync_anchor", std::ios::binary) << "1234";
  EXPECT_EQ(read_sync_anchor(), 0u);
  // The explicit length 16 keeps the zero bytes, where a plain literal would end after the first
  // byte. The low byte comes first, giving 5, and the eight trailing letters are ignored.
  std::ofstream(container_ / "sync_anchor", std::ios::binary)
      << std::string("\x05\0\0\0\0\0\0\0zzzzzzzz", 16);
  EXPECT_EQ(read_sync_anchor(), 5u);
}

TEST_F(StateTest, TheAnchorIsReadNeitherThroughALinkNorFromAFifo) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  const std::filesystem::path elsewhere = home_ / "elsewhere";
  // Following the link would give 7, so a result of 0 shows that the target was not used.
  std::ofstream(elsewhere, std::ios::binary) << std::string("\x07\0\0\0\0\0\0\0", 8);
  std::filesystem::remove(container_ / "sync_anchor");
  std::filesystem::create_symlink(elsewhere, container_ / "sync_anchor");
  EXPECT_EQ(read_sync_anchor(), 0u);
  EXPECT_TRUE(logged(std::string("Sync anchor not read: ") + std::strerror(ELOOP)));
  std::filesystem::remove(container_ / "sync_anchor");
  // A plain blocking open of a FIFO for reading waits for a writer, and none exists here, so such
  // a read would hang the test.
  ASSERT_EQ(::mkfifo((container_ / "sync_anchor").c_str(), 0600), 0);
  EXPECT_EQ(read_sync_anchor(), 0u);  // answers at once
  EXPECT_TRUE(logged("Sync anchor not read: not a regular file"));
}

TEST_F(StateTest, DownloadsFollowTheInitialSyncMarkerAtEachEnumeration) {
  std::ofstream(container_ / "initial_sync_complete") << "1";
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  EXPECT_TRUE(downloads_allowed());
  std::filesystem::remove(container_ / "initial_sync_complete");
  // Called only so that the marker is looked up again; its answer is not checked.
  call("enumerate_items", "container", "shares");
  EXPECT_FALSE(downloads_allowed());
  EXPECT_TRUE(logged("refresh_downloads_allowed: false"));
}

TEST_F(StateTest, WithoutAContainerInitialisationFails) {
  ExtensionEnvironment env;
  // An empty optional means no container at all, unlike a container that merely lacks auth.json.
  env.app_group_container = [] { return std::optional<std::filesystem::path>(); };
  env.system = system_;
  set_extension_environment(std::move(env));
  auto result = init_shared_state({"kestro.sync", "Kestro"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "App group container not available");
}

}  // namespace
}  // namespace kestro::extension::testing
