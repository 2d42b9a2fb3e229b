// The file-backed key-value stores on real files: contents, listeners, saving, opening errors.
#include "platform/shell/store/key_value_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "support/files/temp_dir.h"

namespace kestro::shell {
namespace {

using Heard = std::vector<std::pair<std::string, std::optional<std::string>>>;

TEST(KeyValueStoreTest, ChangesReachListenersAndTheFileOnlyOnSave) {
  kestro::testing::TempDir dir;
  StoreRegistry registry(dir / "data");
  auto store = registry.open("settings.json");
  ASSERT_TRUE(store) << store.error().chain();
  auto same = registry.open("settings.json");
  ASSERT_TRUE(same);
  // Opening a name twice in one registry must give the same object, since two copies over one file
  // could save over each other's changes.
  EXPECT_EQ(store->get(), same->get());

  Heard heard;
  const auto id = (*store)->add_listener([&](std::string_view key, const auto& value) {
    heard.emplace_back(std::string(key), value
                                             ? std::optional<std::string>(json::write_value(*value))
                                             : std::nullopt);
  });
  (*store)->set("b", json::Value(1));
  (*store)->set("a", json::Value("x"));
  EXPECT_TRUE((*store)->erase("b"));
  EXPECT_FALSE((*store)->erase("b"));  // absent: listeners hear nothing
  // Events come in call order, not key order. Values are compared as JSON text, so the string
  // keeps its quotes, while an erased key carries no value.
  EXPECT_EQ(heard, (Heard{{"b", "1"}, {"a", "\"x\""}, {"b", std::nullopt}}));
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "settings.json"));

  (*store)->remove_listener(id);
  (*store)->set("c", json::Value(true));
  EXPECT_EQ(heard.size(), 3U);

  ASSERT_TRUE((*store)->save());
  EXPECT_EQ(dir.read_file("data/settings.json"), R"({"a":"x","c":true})");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "data" / "settings.json").c_str(), &info), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode must be exactly
  // owner read and write. The test never makes the data folder itself, so the 0700 checked below
  // comes from the store's side.
  EXPECT_EQ(info.st_mode & 07777, 0600U);
  ASSERT_EQ(::stat((dir / "data").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700U);

  // A fresh registry holds nothing in memory, so what it finds must have come from the file.
  StoreRegistry reopened(dir / "data");
  auto again = reopened.open("settings.json");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->keys(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ((*again)->get("a"), json::Value("x"));
  EXPECT_EQ((*again)->get("missing"), std::nullopt);
}

TEST(KeyValueStoreTest, OpeningRefusesBadFilesAndNames) {
  kestro::testing::TempDir dir;
  const std::pair<std::string, bool> files[] = {
      {"{\"a\":1,\"a\":2}", true}, {"{}", true}, {"[1]", false},
      {"{\"a\":", false},          {"", false},  {"null", false},
  };
  for (const auto& [text, opens] : files) {
    SCOPED_TRACE(text);
    dir.write_file("store.json", text);
    // Each text gets its own registry, because one that already holds store.json could hand back
    // the earlier store.
    StoreRegistry registry(dir.path());
    auto store = registry.open("store.json");
    EXPECT_EQ(store.has_value(), opens);
    if (store && text.find("\"a\"") != std::string::npos) {
      EXPECT_EQ((*store)->get("a"), json::Value(2));  // a repeated key: the last one wins
    }
  }
  StoreRegistry registry(dir.path());
  // A name has to be a plain file name: these are empty, stand for a folder, or would lead into
  // another folder.
  for (const char* name : {"", ".", "..", "../auth.json", "sub/auth.json", "/etc/passwd"}) {
    EXPECT_FALSE(registry.open(name)) << name;
  }
}

}  // namespace
}  // namespace kestro::shell
