/*
 * Keeps JSON objects in memory, each backed by one file. StoreRegistry::open checks a name and
 * returns the one shared KeyValueStore for it, which reads its file on first opening. Changes go
 * to the map under one mutex and are then told to the listeners with no lock held; save() takes a
 * snapshot under that mutex and writes it after releasing it. Separate mutexes guard the entries,
 * the listeners and the saving, and save() takes its own before that of the entries.
 */
#include "platform/shell/store/key_value_store.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "core/json/json.h"
#include "core/log/log.h"
#include "path/owner_only.h"

namespace kestro::shell {
namespace {

constexpr std::string_view kStoreLogTarget = "kestro_desktop_lib::platform::shell::store";

}  // namespace

Result<std::shared_ptr<KeyValueStore>> KeyValueStore::open(std::filesystem::path file) {
  auto store = std::make_shared<KeyValueStore>(file);
  // Never through a symbolic link: a store may hold the sign-in, and a planted link must not
  // make us read it from elsewhere.
  std::string content;
  if (const int error = path::read_file_no_follow(file, content); error != 0) {
    // Nothing there: also when a file stands where a folder of the path should be.
    if (error == ENOENT || error == ENOTDIR) return store;
    if (error == ELOOP) {
      // Opened as empty: the next save replaces the link itself (atomic rename), never its
      // target, so the store does not stay unusable.
      KESTRO_LOG_WARN(kStoreLogTarget, "Ignored symbolic link in place of store file",
                      log::field("file", file.string()));
      return store;
    }
    return fail(
        fmt::format("Failed to read {}: {}", file.string(), std::system_category().message(error)));
  }
  auto value = json::parse(content);
  // Damaged content fails the opening instead of counting as empty, so no store exists whose next
  // save would overwrite the file.
  if (!value) return fail(value.error().context(fmt::format("Failed to parse {}", file.string())));
  if (!value->is_object()) return fail(fmt::format("{} holds no JSON object", file.string()));
  // A key written twice counts once, the last one winning; values keep what they hold.
  for (json::Member& member : value->as_object()) {
    store->entries_.insert_or_assign(member.key, std::move(member.value));
  }
  return store;
}

std::optional<json::Value> KeyValueStore::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void KeyValueStore::set(std::string_view key, json::Value value) {
  // Copied first because the value is moved into the map below. Listeners hear the value of this
  // call, even if another thread has replaced it by then.
  std::optional<json::Value> told = value;
  {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(std::string(key), std::move(value));
  }
  tell(key, told);
}

bool KeyValueStore::erase(std::string_view key) {
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    entries_.erase(it);
  }
  tell(key, std::nullopt);
  return true;
}

std::vector<std::string> KeyValueStore::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [key, value] : entries_) out.push_back(key);
  return out;
}

Status KeyValueStore::save() const {
  std::lock_guard save_lock(save_mutex_);
  json::Writer writer;
  {
    std::lock_guard lock(mutex_);
    writer.begin_object();
    for (const auto& [key, value] : entries_) {
      writer.key(key);
      writer.value(value);
    }
    // The snapshot is complete here and the lock ends with this block, so readers and writers do
    // not wait for the disk.
    writer.end_object();
  }
  if (auto dir = path::ensure_private_dir(file_.parent_path()); !dir) return dir;
  return path::write_file_atomically(file_, writer.text());
}

KeyValueStore::ListenerId KeyValueStore::add_listener(Listener listener) {
  std::lock_guard lock(listeners_mutex_);
  // Ids count up from 1 and are not reused after a removal, so an old id cannot remove a newer
  // listener.
  const ListenerId id = next_listener_++;
  listeners_.emplace(id, std::make_shared<const Listener>(std::move(listener)));
  return id;
}

// A tell() already under way on another thread holds its own list and may still call this listener
// after the removal returns.
void KeyValueStore::remove_listener(ListenerId id) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.erase(id);
}

// Calls a copy of the list, in order of registration. The shared pointers keep each listener alive
// through its call, and as no lock is held, a listener may read or change the store.
void KeyValueStore::tell(std::string_view key, const std::optional<json::Value>& value) const {
  std::vector<std::shared_ptr<const Listener>> listeners;
  {
    std::lock_guard lock(listeners_mutex_);
    for (const auto& [id, listener] : listeners_) listeners.push_back(listener);
  }
  for (const auto& listener : listeners) (*listener)(key, value);
}

Result<std::shared_ptr<KeyValueStore>> StoreRegistry::open(std::string_view name) {
  const std::filesystem::path file_name(name);
  // "a/b" fails because its filename is "b". "." and ".." equal their own filename, so they need
  // tests of their own.
  if (name.empty() || name == "." || name == ".." || file_name.filename() != file_name ||
      name.find('/') != std::string_view::npos) {
    return fail(fmt::format("Invalid store name \"{}\"", name));
  }
  // Held while the file is read, so two callers cannot each create a store for one name. A failed
  // opening is not remembered, and the next call reads the file again.
  std::lock_guard lock(mutex_);
  if (const auto it = open_.find(name); it != open_.end()) return it->second;
  KESTRO_ASSIGN_OR_RETURN(auto store, KeyValueStore::open(data_dir_ / file_name));
  open_.emplace(std::string(name), store);
  return store;
}

std::optional<std::filesystem::path> application_data_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0' || !std::filesystem::path(home).is_absolute()) {
    return std::nullopt;
  }
  return std::filesystem::path(home) / "Library" / "Application Support" / "kestro.desktop";
}

}  // namespace kestro::shell
