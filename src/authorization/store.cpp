/*
 * Saves, loads and clears the sign-in, with the environment choosing between file store and
 * keychain on each operation. A load in file-store mode tries the store's entry, then the single
 * keychain item, then the five legacy items, and moves what it finds to the newer place. Saving
 * and clearing also maintain the app-group copy, which the loads here do not read. Every move
 * saves to the target first and deletes the source afterwards, so a failure in between leaves at
 * least one copy.
 */
#include "authorization/store.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

#include "authorization/stored_auth_json.h"
#include "core/log/log.h"
#include "core/time/utc_time.h"
#include "path/app_group.h"
#include "path/owner_only.h"

namespace kestro::authorization {

namespace {

constexpr std::string_view kTarget = "kestro_desktop_lib::authorization::store";

// The order matters: `load_stored_auth_from_keyring` picks the values by position (0 access token,
// 1 refresh token, 2 expiry, 3 user id, 4 e-mail).
constexpr std::array<std::string_view, 5> kLegacyAccounts = {"access_token", "refresh_token",
                                                             "expires_at", "user_id", "user_email"};

// A keychain read where every failure counts as absent.
std::optional<std::string> read_item(keychain::Keychain& keychain, std::string_view account) {
  // A keychain that refuses the read looks the same as one without the item, so a load may answer
  // "no sign-in" instead of an error.
  auto password = keychain.get_password(kKeyringService, account);
  if (!password) return std::nullopt;
  return *password;
}

// Rust-style i64 parsing: an optional sign, then decimal digits only.
Result<std::int64_t> parse_i64(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  // std::from_chars takes a leading minus but no plus, so the plus is removed first: "+15" is read
  // as 15, while a lone "+" leaves nothing and is refused below.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || (digits.size() == 1 && digits.front() == '-')) {
    return fail("invalid digit found in string");
  }
  std::int64_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (ec == std::errc::result_out_of_range) {
    return fail(digits.front() == '-' ? "number too small to fit in target type"
                                      : "number too large to fit in target type");
  }
  // The parse must use up the whole text: for "12x" it stops at the "x", `ptr` differs from `end`,
  // and the value 12 is dropped.
  if (ec != std::errc() || ptr != end) return fail("invalid digit found in string");
  return value;
}

}  // namespace

bool use_file_auth_store() {
  const char* value = std::getenv("USE_KEYRING");
  return value == nullptr || std::string_view(value) != "1";
}

Status persist_stored_auth(const AuthStores& app, const StoredAuth& auth) {
  Status saved = use_file_auth_store() ? save_auth_to_file_store(app, auth)
                                       : save_auth_to_keyring(app.keychain, auth);
  // The primary store's result is held back until the copy is written, so a failed save does not
  // keep the sign-in from the extension.
  write_auth_to_app_group(auth);
  return saved;
}

Status save_auth_to_file_store(const AuthStores& app, const StoredAuth& auth) {
  auto store = app.stores.open(kAuthStoreName);
  if (!store) return fail(fmt::format("Failed to open store: {}", store.error()));
  (*store)->set(kAuthStoreKey, stored_auth_to_value(auth));
  if (auto saved = (*store)->save(); !saved) {
    return fail(fmt::format("Failed to save store: {}", saved.error()));
  }
  return ok();
}

Status save_auth_to_keyring(keychain::Keychain& keychain, const StoredAuth& auth) {
  const std::string text = serialize_stored_auth_compact(auth);
  auto set = keychain.set_password(kKeyringService, kKeyringAccount, text);
  if (!set) {
    const keychain::KeychainFailure* kind = set.error().find<keychain::KeychainFailure>();
    // The error may carry no KeychainFailure at all; `find` then gives null and the general "set
    // error" text applies.
    if (kind != nullptr && *kind == keychain::KeychainFailure::Address) {
      return fail(fmt::format("Keyring error: {}", set.error()));
    }
    return fail(fmt::format("Keyring set error: {}", set.error()));
  }
  return ok();
}

void write_auth_to_app_group(const StoredAuth& auth) {
  const std::optional<std::filesystem::path> container = path::app_group_container_path();
  if (!container) {
    KESTRO_LOG_WARN(kTarget, "Cannot write auth to app group: container path not available");
    return;
  }
  const std::filesystem::path file = *container / kAppGroupAuthFile;
  // The pretty form of five strings cannot fail, so the serialisation warning has no case.
  const std::string text = serialize_stored_auth_pretty(auth);
  if (auto written = write_file_contents(file, text); !written) {
    KESTRO_LOG_WARN(kTarget, "Failed to write auth to app group container",
                    log::field("error", written.error()), log::field("path", file));
    return;
  }
  KESTRO_LOG_DEBUG(kTarget, "Auth token written to app group container", log::field("path", file));
}

Status write_file_contents(const std::filesystem::path& path, std::string_view bytes) {
  return path::write_file_atomically(path, bytes);
}

Result<std::optional<StoredAuth>> load_stored_auth(const AuthStores& app) {
  if (!use_file_auth_store()) return load_stored_auth_from_keyring(app.keychain);

  auto store = app.stores.open(kAuthStoreName);
  if (!store) return fail(std::move(store).error().context("Failed to open store"));
  // An entry that exists settles the load: if it cannot be parsed, the error is returned and the
  // keychain is not tried as a substitute.
  if (std::optional<json::Value> value = (*store)->get(kAuthStoreKey)) {
    auto auth = deserialize_stored_auth(*value);
    if (!auth) return fail(std::move(auth).error().context("Failed to parse stored auth"));
    return std::optional<StoredAuth>(std::move(*auth));
  }

  KESTRO_ASSIGN_OR_RETURN(std::optional<StoredAuth> from_keyring,
                          load_stored_auth_from_keyring(app.keychain));
  if (!from_keyring) return std::optional<StoredAuth>();
  KESTRO_LOG_INFO(kTarget, "Migrating auth from keyring to file store");
  if (auto saved = save_auth_to_file_store(app, *from_keyring); !saved) {
    // Keep the keychain copy: it is the only one left.
    KESTRO_LOG_WARN(kTarget, "Failed to migrate auth from keyring to file store",
                    log::field("error", saved.error()));
    return from_keyring;
  }
  // Removes both keychain forms. The legacy items can still be there when their conversion to the
  // single item failed but the save to the file store worked.
  delete_keyring_auth(app.keychain);
  return from_keyring;
}

Result<std::optional<StoredAuth>> load_stored_auth_from_keyring(keychain::Keychain& keychain) {
  // The single item wins over the legacy ones, and a damaged one is an error, not a reason to fall
  // back to them.
  if (std::optional<std::string> text = read_item(keychain, kKeyringAccount)) {
    auto auth = deserialize_stored_auth_text(*text);
    if (!auth) {
      return fail(std::move(auth).error().context("Failed to parse auth_data from keyring"));
    }
    return std::optional<StoredAuth>(std::move(*auth));
  }

  std::array<std::string, kLegacyAccounts.size()> legacy;
  for (std::size_t i = 0; i < kLegacyAccounts.size(); ++i) {
    std::optional<std::string> item = read_item(keychain, kLegacyAccounts[i]);
    // The legacy form counts only when all five items can be read; with one missing, the load
    // answers no sign-in and leaves the others in place.
    if (!item) return std::optional<StoredAuth>();
    legacy[i] = std::move(*item);
  }
  // The legacy expiry is text holding Unix seconds: "1700000000" becomes 2023-11-14T22:13:20Z.
  auto seconds = parse_i64(legacy[2]);
  if (!seconds) {
    return fail(std::move(seconds).error().context("Failed to parse expires_at from keyring"));
  }
  auto expires_at = time::from_unix_seconds(*seconds);
  // A number that fits 64 bits can still be refused as a time, hence a second check with its own
  // message.
  if (!expires_at) return fail("Invalid expires_at timestamp from keyring");

  // The initialisers must follow the member order of StoredAuth, which differs from the legacy
  // order, so the indexes run 0, 2 (already parsed), 3, 4, 1.
  StoredAuth auth{.auth_token = std::move(legacy[0]),
                  .expires_at = *expires_at,
                  .user_id = std::move(legacy[3]),
                  .user_email = std::move(legacy[4]),
                  .refresh_token = std::move(legacy[1])};
  if (auto saved = save_auth_to_keyring(keychain, auth); !saved) {
    // The legacy items stay until a save of the new form has succeeded.
    KESTRO_LOG_WARN(kTarget, "Failed to migrate legacy keyring entries",
                    log::field("error", saved.error()));
    return std::optional<StoredAuth>(std::move(auth));
  }
  // Only the legacy items go here; `delete_keyring_auth` would also delete the item just saved.
  delete_legacy_keyring_entries(keychain);
  return std::optional<StoredAuth>(std::move(auth));
}

Status clear_stored_auth(const AuthStores& app) {
  // The copy is removed before the primary store is touched, so an error from opening or saving
  // that store cannot leave it behind unattempted.
  if (const std::optional<std::filesystem::path> container = path::app_group_container_path()) {
    const std::filesystem::path file = *container / kAppGroupAuthFile;
    std::error_code ec;
    // Looks at the entry itself without following a link, so a dangling link is found and removed
    // too. A missing file or a failed lookup skips the removal without a log line.
    const auto status = std::filesystem::symlink_status(file, ec);
    if (!ec && std::filesystem::exists(status)) {
      // `remove` also answers false, without an error code, when the file vanished after the
      // check; that counts as removed, and only a real error is logged.
      if (!std::filesystem::remove(file, ec) && ec) {
        KESTRO_LOG_WARN(kTarget, "Failed to remove auth from app group container",
                        log::field("error", ec.message()), log::field("path", file));
      } else {
        KESTRO_LOG_DEBUG(kTarget, "Auth token removed from app group container",
                         log::field("path", file));
      }
    }
  }

  if (!use_file_auth_store()) {
    delete_keyring_auth(app.keychain);
    return ok();
  }
  auto store = app.stores.open(kAuthStoreName);
  if (!store) return fail(std::move(store).error().context("Failed to open store"));
  (*store)->erase(kAuthStoreKey);
  if (auto saved = (*store)->save(); !saved) {
    return fail(std::move(saved).error().context("Failed to save store"));
  }
  return ok();
}

void delete_keyring_auth(keychain::Keychain& keychain) {
  // Deletions are best effort: a failure leaves an item the next load may read again.
  (void)keychain.delete_password(kKeyringService, kKeyringAccount);
  // Without this, a load that no longer finds the single item would rebuild the sign-in from
  // complete legacy items.
  delete_legacy_keyring_entries(keychain);
}

void delete_legacy_keyring_entries(keychain::Keychain& keychain) {
  // The loop goes on after a failed deletion. Removing even one of the five is enough to stop a
  // load from using the rest.
  for (std::string_view account : kLegacyAccounts) {
    (void)keychain.delete_password(kKeyringService, account);
  }
}

}  // namespace kestro::authorization
