// The stored sign-in's stores on real files under a temporary HOME, with the in-memory keychain:
// store selection, saving and the app-group copy, loading with the migrations, clearing, and
// the modes of every file written.
#include "authorization/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "authorization/stored_auth_json.h"
#include "core/log/level.h"
#include "core/time/parse.h"
#include "platform/keychain/memory_keychain.h"
#include "support/files/temp_dir.h"
#include "support/log_capture/log_capture.h"
#include "support/printers/authorization_printers.h"
#include "support/printers/keychain_printers.h"

namespace kestro::authorization {
namespace {

using kestro::testing::LogCapture;
using keychain::KeychainFailure;
using log::Level;

constexpr std::string_view kTarget = "kestro_desktop_lib::authorization::store";
using Items = std::map<std::pair<std::string, std::string>, std::string>;

// The 250 ms in the expiry show whether a store keeps fractions of a second. Both tokens begin
// with "secret-", so one search finds either of them in a log.
StoredAuth sign_in() {
  return StoredAuth{.auth_token = "secret-access-token",
                    .expires_at = *time::parse_rfc3339("2026-05-01T12:00:00.250Z"),
                    .user_id = "u1",
                    .user_email = "u1@example.com",
                    .refresh_token = "secret-refresh-token"};
}

// A file that cannot be opened reads as empty text, which fails a comparison with any non-empty
// expectation.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Keeps the permission bits along with set-id and sticky bits, and answers 0 for a path that
// cannot be examined, so a missing file never passes as 0600.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Sets or, with a null value, unsets an environment variable for one scope and puts the former
// state back at its end. Nested guards on one name unwind correctly because they are destroyed in
// reverse order. The environment belongs to the whole process, so no other thread should read it
// meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied, since the pointer from getenv may not survive the setenv below. An
    // unset variable leaves old_ empty, which is different from one set to an empty string.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly after someone else had changed it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Just the pointer is kept, so the name must outlive the guard; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

class StoreTest : public ::testing::Test {
 protected:
  std::filesystem::path data_dir() const {
    return home_.path() / "Library" / "Application Support" / "kestro.desktop";
  }
  std::filesystem::path container() const {
    return home_.path() / "Library" / "Group Containers" / "K4T7R2M9QZ.kestro.desktop";
  }
  std::filesystem::path store_file() const { return data_dir() / "auth.json"; }
  std::filesystem::path app_group_file() const { return container() / "auth.json"; }

  // A fresh registry reads the files again, as a restarted application would.
  AuthStores fresh() {
    // emplace destroys the previous registry, so references to it taken earlier must not be used
    // any more.
    registry_.emplace(data_dir());
    return AuthStores{*registry_, keychain_};
  }
  // The registry is made on first use and then shared by later calls, which lets a test prepare
  // files before anything opens them.
  AuthStores app() {
    if (!registry_) registry_.emplace(data_dir());
    return AuthStores{*registry_, keychain_};
  }

  // Writes the old layout, with one keychain item per field. It goes through set_password, so it
  // has to run before a test makes writes fail. A failed assertion in here leaves this helper, not
  // the calling test.
  void put_legacy(std::string_view expires_at, bool with_email = true) {
    const std::pair<const char*, std::string> items[] = {{"access_token", "secret-access-token"},
                                                         {"refresh_token", "secret-refresh-token"},
                                                         {"expires_at", std::string(expires_at)},
                                                         {"user_id", "u1"},
                                                         {"user_email", "u1@example.com"}};
    for (const auto& [account, value] : items) {
      if (!with_email && std::string_view(account) == "user_email") continue;
      ASSERT_TRUE(keychain_.set_password(kKeyringService, account, value));
    }
  }

  // Declared first and so destroyed last: the folder outlasts the registry that works in it.
  kestro::testing::TempHome home_;
  keychain::MemoryKeychain keychain_;
  std::optional<shell::StoreRegistry> registry_;
  // Every test of this fixture starts in file-store mode whatever the machine's environment says;
  // keychain tests lay a second guard over this one.
  ScopedEnv keyring_{"USE_KEYRING", nullptr};
};

// Anything but the exact text "1" means the file store, including "01", "true" and a "1" with a
// space on either side. Unset and empty are separate cases, because getenv tells them apart.
TEST(StoreSelectionTest, OnlyExactlyOneSelectsTheKeychain) {
  const std::pair<const char*, bool> cases[] = {
      {nullptr, true}, {"1", false}, {"true", true}, {"01", true},
      {" 1", true},    {"", true},   {"1 ", true},
  };
  for (const auto& [value, file_store] : cases) {
    ScopedEnv env("USE_KEYRING", value);
    EXPECT_EQ(use_file_auth_store(), file_store) << (value ? value : "(unset)");
  }
}

TEST_F(StoreTest, PersistWritesTheFileStoreAndTheAppGroupCopyOwnerOnly) {
  LogCapture capture;
  ASSERT_TRUE(persist_stored_auth(app(), sign_in()));

  // The whole file is compared, which pins the field order, the outer "auth" key and the compact
  // form. The app-group copy uses the pretty form instead.
  EXPECT_EQ(read_file(store_file()),
            R"({"auth":{"auth_token":"secret-access-token","expires_at":)"
            R"("2026-05-01T12:00:00.250Z","user_id":"u1","user_email":"u1@example.com",)"
            R"("refresh_token":"secret-refresh-token"}})");
  EXPECT_EQ(read_file(app_group_file()), serialize_stored_auth_pretty(sign_in()));
  EXPECT_EQ(mode_of(store_file()), 0600U);
  EXPECT_EQ(mode_of(data_dir()), 0700U);
  EXPECT_EQ(mode_of(app_group_file()), 0600U);
  EXPECT_EQ(mode_of(container()), 0700U);
  // File-store mode must leave no second sign-in behind in the keychain.
  EXPECT_TRUE(keychain_.items().empty());
  EXPECT_TRUE(capture.contains(Level::Debug, kTarget, "Auth token written to app group container"));
  // Neither token may appear in any captured log line.
  EXPECT_EQ(capture.dump().find("secret-"), std::string::npos) << capture.dump();

  // A new registry is needed here, as the old one could answer from memory without showing that
  // the file is readable.
  auto loaded = load_stored_auth(fresh());
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(loaded->value(), sign_in());
}

TEST_F(StoreTest, PersistInKeychainModeWritesCompactTextAndTheCopy) {
  ScopedEnv env("USE_KEYRING", "1");
  ASSERT_TRUE(persist_stored_auth(app(), sign_in()));
  // One item holds the whole sign-in. Comparing the complete map also shows that no other item was
  // written.
  EXPECT_EQ(keychain_.items(),
            (Items{{{"kestro.desktop", "auth_data"}, serialize_stored_auth_compact(sign_in())}}));
  EXPECT_FALSE(std::filesystem::exists(store_file()));
  EXPECT_EQ(read_file(app_group_file()), serialize_stored_auth_pretty(sign_in()));
  auto loaded = load_stored_auth(app());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->value(), sign_in());
}

// The two injected failures stand for two steps of a save: reaching the item, then setting it.
// Each has its own prefix.
TEST_F(StoreTest, KeychainSaveErrorsNameTheFailedStep) {
  keychain_.fail_set(KeychainFailure::Address);
  auto addressed = save_auth_to_keyring(keychain_, sign_in());
  ASSERT_FALSE(addressed);
  // rfind with position 0 can match just at the start, so this checks a prefix and leaves the
  // cause after it open.
  EXPECT_EQ(addressed.error().message().rfind("Keyring error: ", 0), 0U);
  keychain_.fail_set(KeychainFailure::Access);
  auto set = save_auth_to_keyring(keychain_, sign_in());
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message().rfind("Keyring set error: ", 0), 0U);

  // The copy is still written when the primary store fails, and the failure is returned.
  ScopedEnv env("USE_KEYRING", "1");
  // The Access failure set above is still in force, so the keychain write fails here too.
  EXPECT_FALSE(persist_stored_auth(app(), sign_in()));
  EXPECT_TRUE(std::filesystem::exists(app_group_file()));
}

TEST_F(StoreTest, FileStoreFailuresAreReturned) {
  // The store's folder cannot be made: a file stands where it should be.
  std::filesystem::create_directories(data_dir().parent_path());
  // The parent exists and the folder's own name is taken by a regular file, so creating the folder
  // fails even for a privileged user.
  std::ofstream(data_dir()) << "not a folder";
  auto saved = save_auth_to_file_store(app(), sign_in());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message().rfind("Failed to save store: ", 0), 0U);
  // Clearing in file-store mode has to save the emptied store, so it meets the same obstacle.
  EXPECT_FALSE(clear_stored_auth(app()));
}

TEST_F(StoreTest, AnUnreadableStoreFailsToOpen) {
  std::filesystem::create_directories(data_dir());
  std::ofstream(store_file()) << "{not json";
  auto loaded = load_stored_auth(app());
  ASSERT_FALSE(loaded);
  // A load keeps the cause out of message(), while the save below puts it behind a colon in the
  // same text.
  EXPECT_EQ(loaded.error().message(), "Failed to open store");
  // Saving must refuse as well: starting from an empty store would overwrite whatever the damaged
  // file still holds.
  auto saved = save_auth_to_file_store(fresh(), sign_in());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message().rfind("Failed to open store: ", 0), 0U);
  EXPECT_EQ(read_file(store_file()), "{not json");  // nothing lost
}

// A link planted at the store file is never read through: the sign-in it points at is not
// taken, and the next save replaces the link, not the file it names.
TEST_F(StoreTest, APlantedLinkAtTheStoreFileIsNotFollowed) {
  const std::filesystem::path planted = home_.path() / "planted.json";
  {
    // The planted file is made by the real save in another folder, so it is a valid sign-in. An
    // empty load then proves that the link was ignored, not that parsing failed. The copy is taken
    // before that folder is removed.
    kestro::testing::TempDir other;
    shell::StoreRegistry elsewhere(other.path());
    ASSERT_TRUE(save_auth_to_file_store(AuthStores{elsewhere, keychain_}, sign_in()));
    std::filesystem::copy_file(other.path() / "auth.json", planted);
  }
  const std::string planted_text = read_file(planted);
  std::filesystem::create_directories(data_dir());
  std::filesystem::create_symlink(planted, store_file());

  LogCapture capture;
  auto loaded = load_stored_auth(app());
  ASSERT_TRUE(loaded) << loaded.error().chain();
  // The link counts as a missing store, not as an error. The keychain is empty too, so no
  // migration can supply a sign-in.
  EXPECT_FALSE(loaded->has_value());
  EXPECT_TRUE(capture.contains(Level::Warn, "kestro_desktop_lib::platform::shell::store",
                               "Ignored symbolic link in place of store file"))
      << capture.dump();

  // A different user id tells the newly saved sign-in from the planted one, which has "u1".
  StoredAuth other = sign_in();
  other.user_id = "u2";
  ASSERT_TRUE(save_auth_to_file_store(app(), other));
  EXPECT_FALSE(std::filesystem::is_symlink(store_file()));
  EXPECT_EQ(read_file(planted), planted_text);
  auto reloaded = load_stored_auth(fresh());
  ASSERT_TRUE(reloaded) << reloaded.error().chain();
  EXPECT_EQ(reloaded->value().user_id, "u2");
}

TEST_F(StoreTest, SavingWithoutAppGroupContainerStillSucceeds) {
  LogCapture capture;
  // The stores are made first, with their folder already fixed, so removing HOME takes away just
  // the lookup of the app-group container.
  auto stores = app();
  ScopedEnv no_home("HOME", nullptr);
  ASSERT_TRUE(persist_stored_auth(stores, sign_in()));
  EXPECT_TRUE(std::filesystem::exists(store_file()));
  EXPECT_TRUE(capture.contains(Level::Warn, kTarget,
                               "Cannot write auth to app group: container path not available"));
}

TEST_F(StoreTest, StoredValuesThatCannotBeReadAreErrorsAndStay) {
  std::filesystem::create_directories(data_dir());
  // Both user_email and refresh_token are absent, yet the error names user_email, because a
  // missing refresh_token is allowed.
  const std::string text =
      R"({"auth":{"auth_token":"t","expires_at":"2026-05-01T12:00:00Z","user_id":"u1"}})";
  std::ofstream(store_file()) << text;
  auto loaded = load_stored_auth(app());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "Failed to parse stored auth");
  EXPECT_EQ(loaded.error().chain(), "Failed to parse stored auth: missing field `user_email`");
  // A value that fails to parse must stay on disk; a load that cleaned it up would destroy the
  // sign-in.
  EXPECT_EQ(read_file(store_file()), text);

  // A repeated key inside the stored object is refused too.
  std::ofstream(store_file())
      << R"({"auth":{"auth_token":"t","auth_token":"u","expires_at":"2026-05-01T12:00:00Z",)"
         R"("user_id":"u1","user_email":"e"}})";
  // The file was rewritten behind the registry's back, so a fresh one is needed to see the new
  // text.
  auto duplicate = load_stored_auth(fresh());
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().chain(), "Failed to parse stored auth: duplicate field `auth_token`");

  // Without refresh_token the sign-in loads with an empty one.
  std::ofstream(store_file())
      << R"({"auth":{"auth_token":"t","expires_at":"2026-05-01T12:00:00Z","user_id":"u1",)"
         R"("user_email":"e"}})";
  auto without_refresh = load_stored_auth(fresh());
  ASSERT_TRUE(without_refresh) << without_refresh.error().chain();
  // Two layers are unwrapped here: the result of the load, then the optional sign-in inside it.
  EXPECT_EQ((*without_refresh)->refresh_token, "");
}

TEST_F(StoreTest, EmptyFileStoreTakesOverTheKeychainSignIn) {
  LogCapture capture;
  ASSERT_TRUE(save_auth_to_keyring(keychain_, sign_in()));
  auto loaded = load_stored_auth(app());
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(loaded->value(), sign_in());
  EXPECT_TRUE(capture.contains(Level::Info, kTarget, "Migrating auth from keyring to file store"));
  // The keychain item goes once the file store has the sign-in, so the fresh load that follows can
  // have no other source than the file.
  EXPECT_TRUE(keychain_.items().empty());
  auto again = load_stored_auth(fresh());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->value(), sign_in());
  EXPECT_EQ(mode_of(store_file()), 0600U);
}

TEST_F(StoreTest, FailedMigrationSaveKeepsTheKeychainSignIn) {
  LogCapture capture;
  ASSERT_TRUE(save_auth_to_keyring(keychain_, sign_in()));
  std::filesystem::create_directories(data_dir().parent_path());
  std::ofstream(data_dir()) << "not a folder";  // the store can open (empty) but not save
  auto loaded = load_stored_auth(app());
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(loaded->value(), sign_in());
  // The item is deleted after a successful save and not before. Here the save failed, so it must
  // still be there, or the next start would find no sign-in at all.
  EXPECT_EQ(keychain_.items().size(), 1U);
  EXPECT_TRUE(
      capture.contains(Level::Warn, kTarget, "Failed to migrate auth from keyring to file store"));
}

TEST_F(StoreTest, LegacyItemsBecomeOneItemThenMoveIntoTheFileStore) {
  // 1777636800 seconds after the epoch is 2026-05-01T12:00:00Z. The old layout stores whole
  // seconds, so the expected expiry has no 250 ms.
  put_legacy("1777636800");
  auto loaded = load_stored_auth(app());
  ASSERT_TRUE(loaded) << loaded.error().chain();
  StoredAuth expected = sign_in();
  expected.expires_at = *time::parse_rfc3339("2026-05-01T12:00:00Z");
  EXPECT_EQ(loaded->value(), expected);
  // auth_data was written, then moved on into the file store and deleted again.
  EXPECT_TRUE(keychain_.items().empty());
  auto again = load_stored_auth(fresh());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->value(), expected);
}

TEST_F(StoreTest, LegacyItemsInKeychainModeBecomeAuthData) {
  ScopedEnv env("USE_KEYRING", "1");
  // A leading plus sign is accepted in the stored number.
  put_legacy("+1777636800");
  auto loaded = load_stored_auth(app());
  ASSERT_TRUE(loaded) << loaded.error().chain();
  ASSERT_TRUE(loaded->has_value());
  const Items items = keychain_.items();
  ASSERT_EQ(items.size(), 1U);
  // The five old items have been replaced by one, and keychain mode stops there without moving it
  // to a file.
  EXPECT_EQ(items.begin()->first.second, "auth_data");
  EXPECT_FALSE(std::filesystem::exists(store_file()));
}

TEST_F(StoreTest, LegacyItemsThatCannotBeReadOrAreIncomplete) {
  struct Case {
    std::string expires_at;
    std::string chain;
  };
  // White space is not trimmed, so " 1" is an invalid digit. The twenty nines exceed the signed
  // 64-bit maximum of 9223372036854775807. That maximum itself parses as a number but is refused
  // as a time, hence its different message.
  const Case cases[] = {
      {"soon", "Failed to parse expires_at from keyring: invalid digit found in string"},
      {"", "Failed to parse expires_at from keyring: cannot parse integer from empty string"},
      {" 1", "Failed to parse expires_at from keyring: invalid digit found in string"},
      {"99999999999999999999",
       "Failed to parse expires_at from keyring: number too large to fit in target type"},
      {"9223372036854775807", "Invalid expires_at timestamp from keyring"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_at);
    // Setting the same accounts again replaces their values, so each round differs from the last
    // in expires_at alone.
    put_legacy(c.expires_at);
    const Items before = keychain_.items();
    auto loaded = load_stored_auth(app());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().chain(), c.chain);
    // A failed load may neither delete nor convert the old items.
    EXPECT_EQ(keychain_.items(), before);
  }

  keychain::MemoryKeychain incomplete;
  // The registry exists by now because app() made it in the loop above.
  AuthStores stores{*registry_, incomplete};
  // user_email is left out. The expiry "1" would parse, so the missing item alone makes this count
  // as no sign-in, without an error and without removing the four items.
  for (const char* account : {"access_token", "refresh_token", "expires_at", "user_id"}) {
    ASSERT_TRUE(incomplete.set_password(kKeyringService, account, "1"));
  }
  auto none = load_stored_auth(stores);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(incomplete.items().size(), 4U);
  EXPECT_FALSE(std::filesystem::exists(store_file()));
}

TEST_F(StoreTest, FailedLegacySaveKeepsTheLegacyItems) {
  ScopedEnv env("USE_KEYRING", "1");
  LogCapture capture;
  put_legacy("1777636800");
  // Set after the old items are in place, as it would also make put_legacy fail.
  keychain_.fail_set(KeychainFailure::Access);
  auto loaded = load_stored_auth(app());
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_TRUE(loaded->has_value());
  // The sign-in is still answered from the five items, and they stay so that a later load can try
  // again.
  EXPECT_EQ(keychain_.items().size(), 5U);
  EXPECT_TRUE(capture.contains(Level::Warn, kTarget, "Failed to migrate legacy keyring entries"));
}

// A keychain that cannot be read looks like being signed out, whereas an item that is read but
// holds broken JSON is an error.
TEST_F(StoreTest, KeychainReadFailuresCountAsAbsent) {
  ScopedEnv env("USE_KEYRING", "1");
  ASSERT_TRUE(save_auth_to_keyring(keychain_, sign_in()));
  keychain_.fail_get(KeychainFailure::Address);
  auto loaded = load_stored_auth(app());
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());

  // Reading works again from here, so the truncated text below reaches the parser.
  keychain_.fail_get(std::nullopt);
  ASSERT_TRUE(keychain_.set_password(kKeyringService, kKeyringAccount, "{\"auth_token\":"));
  auto broken = load_stored_auth(app());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "Failed to parse auth_data from keyring");
}

TEST_F(StoreTest, ClearingRemovesTheCopyAndOnlyTheSelectedStore) {
  ASSERT_TRUE(persist_stored_auth(app(), sign_in()));
  // In file-store mode persisting does not touch the keychain, so the item is put there by hand to
  // see whether clearing leaves it.
  ASSERT_TRUE(save_auth_to_keyring(keychain_, sign_in()));
  {
    LogCapture capture;
    ASSERT_TRUE(clear_stored_auth(app()));
    EXPECT_TRUE(
        capture.contains(Level::Debug, kTarget, "Auth token removed from app group container"));
  }
  EXPECT_FALSE(std::filesystem::exists(app_group_file()));
  // Clearing takes the entry out and saves; the file itself remains as an empty object.
  EXPECT_EQ(read_file(store_file()), "{}");
  EXPECT_EQ(keychain_.items().size(), 1U);  // file-store mode leaves the keychain alone
  auto loaded = load_stored_auth(fresh());  // ... so the next load moves it back
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->has_value());

  // The load above moved the keychain item into the file store, so all places are filled again.
  // With the old items added, the keychain holds six: auth_data and the five single fields.
  ASSERT_TRUE(persist_stored_auth(app(), sign_in()));
  ASSERT_TRUE(save_auth_to_keyring(keychain_, sign_in()));
  put_legacy("1");
  {
    ScopedEnv env("USE_KEYRING", "1");
    keychain_.fail_delete(std::nullopt);
    ASSERT_TRUE(clear_stored_auth(app()));
  }
  // Clearing in keychain mode removes the old items too; if they stayed, the next load would
  // migrate them and sign the user in again.
  EXPECT_TRUE(keychain_.items().empty());
  EXPECT_FALSE(std::filesystem::exists(app_group_file()));
  EXPECT_NE(read_file(store_file()), "{}");  // keychain mode leaves the file store alone

  // Nothing to remove: no line about the app-group copy; keychain deletions never fail.
  LogCapture capture;
  // From here keychain deletions report a failure, and clearing must still succeed.
  keychain_.fail_delete(KeychainFailure::Access);
  ScopedEnv env("USE_KEYRING", "1");
  EXPECT_TRUE(clear_stored_auth(app()));
  EXPECT_FALSE(capture.contains_message("Auth token removed from app group container"));
  EXPECT_FALSE(capture.contains_message("Failed to remove auth from app group container"));
}

}  // namespace
}  // namespace kestro::authorization
