// The embedded asset table, generated at build time from the fixture folder: every file round
// trips, lookups are exact, the fallbacks answer routes, the script hashes are the SHA-256 of
// the scripts, and keys that could name something outside the table are misses.
#include "config/frontend_asset_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

namespace kestro::config {
namespace testing {
const AssetTableData& fixture_frontend_assets();
}  // namespace testing
namespace {

namespace fs = std::filesystem;

const fs::path kFixture = KESTRO_FRONTEND_FIXTURE_DIR;

FrontendAssetTable fixture() { return FrontendAssetTable(testing::fixture_frontend_assets()); }

std::string read_fixture(std::string_view key) {
  std::ifstream in(kFixture / std::string(key.substr(1)), std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return std::move(buffer).str();
}

std::string bytes_of(const FrontendAssetTable& table, std::string_view key) {
  auto bytes = table.get(key);
  EXPECT_TRUE(bytes) << key << ": " << bytes.error().message();
  EXPECT_TRUE(bytes && *bytes) << key << " is not a key";
  return bytes && *bytes ? **bytes : std::string();
}

std::string csp_hash(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), n) + "'";
}

TEST(FrontendAssetTableTest, EveryFileOfTheFolderRoundTrips) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(kFixture)) {
    if (entry.is_regular_file()) {
      files.insert("/" + fs::relative(entry.path(), kFixture).generic_string());
    }
  }
  const FrontendAssetTable table = fixture();
  const std::vector<std::string_view> keys = table.keys();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), files);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  for (const std::string& key : files) {
    EXPECT_EQ(bytes_of(table, key), read_fixture(key)) << key;
  }
}

TEST(FrontendAssetTableTest, AFileBrotliCannotShrinkStillDecompressesToItsBytes) {
  const FrontendAssetTable table = fixture();
  const std::string png = read_fixture("/favicon.png");
  ASSERT_FALSE(png.empty());
  EXPECT_GE(*table.compressed_size("/favicon.png"), png.size());  // already deflated
  EXPECT_EQ(bytes_of(table, "/favicon.png"), png);
  EXPECT_LT(*table.compressed_size("/index.html"), read_fixture("/index.html").size());
}

TEST(FrontendAssetTableTest, LookupsAreExactAndKeysThatEscapeAreMisses) {
  const FrontendAssetTable table = fixture();
  for (const char* miss :
       {"/INDEX.HTML", "/Index.html", "index.html", "/index.html/", "/index.htm", "//index.html",
        "/index.html?x=1", "", "/", "/docs", "/help", "/_app/../index.html", "/../index.html",
        "/docs/..", "\\index.html", "/docs\\index.html"}) {
    auto bytes = table.get(miss);
    ASSERT_TRUE(bytes);
    EXPECT_FALSE(*bytes) << miss;
  }
  const std::string with_nul("/index.html\0.js", 15);
  auto bytes = table.get(with_nul);
  ASSERT_TRUE(bytes);
  EXPECT_FALSE(*bytes);
}

TEST(FrontendAssetTableTest, RequestsFallBackInOrder) {
  struct Case {
    const char* path;
    const char* served_key;
  };
  const Case cases[] = {
      {"/index.html", "/index.html"},
      {"/favicon.png", "/favicon.png"},
      {"/help", "/help.html"},        // path + ".html"
      {"/docs", "/docs/index.html"},  // path + "/index.html"
      {"/dashboard", "/index.html"},  // a route of the frontend
      {"/login/report-problem", "/index.html"},
      {"/INDEX.HTML", "/index.html"},
      {"/../../etc/passwd", "/index.html"},  // never the file system
      {"/_app/immutable/entry/missing.js", "/index.html"},
  };
  const FrontendAssetTable table = fixture();
  for (const Case& c : cases) {
    auto served = table.serve(c.path);
    ASSERT_TRUE(served) << c.path << ": " << served.error().message();
    ASSERT_TRUE(*served) << c.path;
    EXPECT_EQ((*served)->key, c.served_key) << c.path;
    EXPECT_EQ((*served)->bytes, read_fixture(c.served_key)) << c.path;
  }
}

TEST(FrontendAssetTableTest, ContentTypesFollowTheExtension) {
  const FrontendAssetTable table = fixture();
  auto page = table.serve("/dashboard");
  ASSERT_TRUE(page && *page);
  EXPECT_EQ((*page)->content_type, "text/html");
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {{"/index.html", "text/html"},
                        {"/_app/env.js", "text/javascript"},
                        {"/_app/immutable/assets/0.Qr78St90.css", "text/css"},
                        {"/favicon.png", "image/png"},
                        {"/kestro-sidebar-icon.svg", "image/svg+xml"},
                        {"/_app/version.json", "application/json"},
                        {"/font.woff2", "font/woff2"},
                        {"/data.bin", "application/octet-stream"},
                        {"/.js", "application/octet-stream"}};
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

TEST(FrontendAssetTableTest, ScriptHashesAreTheSha256OfEveryScript) {
  const FrontendAssetTable table = fixture();
  std::set<std::string> expected;
  for (std::string_view key : table.keys()) {
    if (key.ends_with(".js")) expected.insert(csp_hash(read_fixture(key)));
  }
  ASSERT_EQ(expected.size(), 5u);
  const std::vector<std::string_view> hashes = table.script_hashes();
  EXPECT_EQ(hashes.size(), expected.size());
  for (std::string_view hash : hashes) {
    EXPECT_EQ(hash.size(), 53u);
    EXPECT_TRUE(expected.contains(std::string(hash))) << hash;
  }
  EXPECT_EQ(table.page_hash_count(), 0u);
}

TEST(FrontendAssetTableTest, ADamagedStreamIsAnErrorNotPartialContent) {
  static const unsigned char kGarbage[] = {0x1b, 0xff, 0xff, 0xff, 0x00, 0x12};
  static const AssetEntry kEntries[] = {
      {"/index.html", kGarbage, sizeof kGarbage, asset_key_hash("/index.html")}};
  std::uint32_t slots[2] = {0, 0};
  slots[asset_key_hash("/index.html") & 1] = 1;
  const AssetTableData data{kEntries, 1, slots, 2, nullptr, 0, nullptr, 0};
  const FrontendAssetTable table(data);
  auto bytes = table.get("/index.html");
  ASSERT_FALSE(bytes);
  EXPECT_THAT(bytes.error().message(), ::testing::HasSubstr("/index.html"));
  EXPECT_FALSE(table.serve("/dashboard"));
}

}  // namespace
}  // namespace kestro::config
