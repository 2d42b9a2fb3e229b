// The shell's key-value stores: named JSON objects kept in files of the application's data
// folder ("auth.json", "settings.json").
//
// `KeyValueStore` holds one store in memory: `get` copies a key's value out, `set` and
// `erase` change it and tell the change listeners (on the calling thread, after the store's
// lock is released, with the key and the new value or none), `save` writes the whole object
// to its file by atomic replace, mode 0600 in a 0700 folder (a store may hold the sign-in).
// Nothing reaches the file until `save`.
//
// `StoreRegistry` opens stores by name below one data folder and hands every caller the same
// instance of a name, so listeners see every change. A missing file opens as an empty store;
// so does a symbolic link in its place, which is never read through (WARN "Ignored symbolic
// link in place of store file", target "kestro_desktop_lib::platform::shell::store"; the next
// save replaces the link itself). A file that cannot be read or is not a JSON object fails
// `open` with the store's error.
//
// Threads: every member of both may be called from any thread; listeners must not call
// `add_listener` or `remove_listener` of the store that calls them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "core/json/value.h"

namespace kestro::shell {

class KeyValueStore {
 public:
  using Listener = std::function<void(std::string_view key, const std::optional<json::Value>&)>;
  using ListenerId = std::uint64_t;

  // Reads `file` (missing: empty). Fails when it cannot be read or holds no JSON object.
  static Result<std::shared_ptr<KeyValueStore>> open(std::filesystem::path file);

  std::optional<json::Value> get(std::string_view key) const;
  void set(std::string_view key, json::Value value);
  // Removes the key; listeners hear of it only when it was there. Answers whether it was.
  bool erase(std::string_view key);
  std::vector<std::string> keys() const;

  // Writes the store to its file (keys in ascending order, compact JSON).
  Status save() const;

  ListenerId add_listener(Listener listener);
  void remove_listener(ListenerId id);

  const std::filesystem::path& file() const { return file_; }

  explicit KeyValueStore(std::filesystem::path file) : file_(std::move(file)) {}

 private:
  void tell(std::string_view key, const std::optional<json::Value>& value) const;

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::map<std::string, json::Value, std::less<>> entries_;
  mutable std::mutex listeners_mutex_;
  std::map<ListenerId, std::shared_ptr<const Listener>> listeners_;
  ListenerId next_listener_ = 1;
  // Serialises saves so that an older snapshot never replaces a newer one.
  mutable std::mutex save_mutex_;
};

class StoreRegistry {
 public:
  explicit StoreRegistry(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  // The store `name` (a plain file name such as "auth.json"; anything with a folder part or
  // "." / ".." is refused).
  Result<std::shared_ptr<KeyValueStore>> open(std::string_view name);

  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  std::filesystem::path data_dir_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<KeyValueStore>, std::less<>> open_;
};

// The application's data folder: "$HOME/Library/Application Support/kestro.desktop"; none when
// HOME is unset or not absolute.
std::optional<std::filesystem::path> application_data_dir();

}  // namespace kestro::shell
