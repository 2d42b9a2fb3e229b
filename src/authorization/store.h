// Where the sign-in survives restarts: the primary store (the shell's key-value store
// "auth.json" by default, the keychain when "USE_KEYRING" is exactly "1"), and the copy in the
// app-group container that the extension reads.
//
// The sign-in is kept in the clear (the extension must read it), so every file holding it is
// written by atomic replace with mode 0600 in a 0700 folder. Token values never reach a log
// line (target "kestro_desktop_lib::authorization::store").
//
// Moving older forms: a file store without "auth" takes the keychain's sign-in, and five legacy
// per-field keychain items become one "auth_data" item. The source is deleted only after the
// save to the target succeeded; a failed save logs a warning, keeps the source, and the load
// still answers the sign-in.
//
// Threads: no lock of its own; the stores guard their contents. Calls block on file and
// keychain access. Failures: saving and clearing answer errors with the texts below; the
// app-group copy only logs.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "authorization/stored_auth.h"
#include "core/error/error.h"
#include "platform/keychain/keychain.h"
#include "platform/shell/store/key_value_store.h"

namespace kestro::authorization {

inline constexpr std::string_view kAuthStoreName = "auth.json";
inline constexpr std::string_view kAuthStoreKey = "auth";
inline constexpr std::string_view kKeyringService = "kestro.desktop";
inline constexpr std::string_view kKeyringAccount = "auth_data";
inline constexpr std::string_view kAppGroupAuthFile = "auth.json";

// What the store operations reach: the shell's stores and the platform keychain. Both must
// outlive the calls.
struct AuthStores {
  shell::StoreRegistry& stores;
  keychain::Keychain& keychain;
};

// False exactly when "USE_KEYRING" is "1" (read on every call).
bool use_file_auth_store();

// Saves in the primary store, then always writes the app-group copy; answers the primary
// store's result.
Status persist_stored_auth(const AuthStores& app, const StoredAuth& auth);
// "Failed to open store: {}" or "Failed to save store: {}".
Status save_auth_to_file_store(const AuthStores& app, const StoredAuth& auth);
// "Keyring error: {}" (the item cannot be addressed) or "Keyring set error: {}".
Status save_auth_to_keyring(keychain::Keychain& keychain, const StoredAuth& auth);
// Pretty JSON in "<container>/auth.json"; every failure is logged, none returned.
void write_auth_to_app_group(const StoredAuth& auth);
// Writes `bytes` to `path` by atomic replace, mode 0600.
Status write_file_contents(const std::filesystem::path& path, std::string_view bytes);

// The stored sign-in, none, or "Failed to open store" / "Failed to parse stored auth" /
// an error of `load_stored_auth_from_keyring`.
Result<std::optional<StoredAuth>> load_stored_auth(const AuthStores& app);
// "Failed to parse auth_data from keyring", "Failed to parse expires_at from keyring",
// "Invalid expires_at timestamp from keyring"; read failures count as absent.
Result<std::optional<StoredAuth>> load_stored_auth_from_keyring(keychain::Keychain& keychain);

// Removes the app-group copy and clears the selected primary store: "Failed to open store" /
// "Failed to save store" in file-store mode; keychain deletions never fail for the caller.
Status clear_stored_auth(const AuthStores& app);
void delete_keyring_auth(keychain::Keychain& keychain);
void delete_legacy_keyring_entries(keychain::Keychain& keychain);

}  // namespace kestro::authorization
