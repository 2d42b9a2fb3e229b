/*
 * Keeps passwords in a map keyed by service and account, behind one mutex that also guards the
 * armed failures. Each operation takes the lock, checks its own armed failure first and only then
 * touches the map, so an injected failure leaves the items unchanged.
 */
#include "platform/keychain/memory_keychain.h"

namespace kestro::keychain {

namespace {

Error injected(KeychainFailure kind, std::string_view operation) {
  return keychain_error(kind,
                        std::string("Injected keychain failure on ") + std::string(operation));
}

}  // namespace

Result<std::optional<std::string>> MemoryKeychain::get_password(std::string_view service,
                                                                std::string_view account) {
  std::lock_guard lock(mutex_);
  if (fail_get_) return fail(injected(*fail_get_, "get"));
  const auto it = items_.find({std::string(service), std::string(account)});
  // A missing item is a success holding no value, which differs from a stored empty password.
  if (it == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status MemoryKeychain::set_password(std::string_view service, std::string_view account,
                                    std::string_view password) {
  std::lock_guard lock(mutex_);
  if (fail_set_) return fail(injected(*fail_set_, "set"));
  // An existing password for the same pair is overwritten.
  items_[{std::string(service), std::string(account)}] = std::string(password);
  return ok();
}

Status MemoryKeychain::delete_password(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (fail_delete_) return fail(injected(*fail_delete_, "delete"));
  // Erasing an absent key does nothing, so deleting twice succeeds both times.
  items_.erase({std::string(service), std::string(account)});
  return ok();
}

void MemoryKeychain::fail_get(std::optional<KeychainFailure> kind) {
  std::lock_guard lock(mutex_);
  // The kind stays armed after a failing call; passing none clears it.
  fail_get_ = kind;
}

void MemoryKeychain::fail_set(std::optional<KeychainFailure> kind) {
  std::lock_guard lock(mutex_);
  fail_set_ = kind;
}

void MemoryKeychain::fail_delete(std::optional<KeychainFailure> kind) {
  std::lock_guard lock(mutex_);
  fail_delete_ = kind;
}

std::map<std::pair<std::string, std::string>, std::string> MemoryKeychain::items() const {
  std::lock_guard lock(mutex_);
  // The copy is made under the lock, so later changes to the keychain do not show in it.
  return items_;
}

}  // namespace kestro::keychain
