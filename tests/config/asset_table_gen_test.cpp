// The asset table generator as a program: what it writes for a folder, and the folders it
// refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/run_program.h"
#include "support/files/temp_dir.h"

namespace kestro::config {
namespace {

namespace fs = std::filesystem;
using kestro::testing::TempDir;
using ::testing::HasSubstr;

testing::ProgramResult generate(const fs::path& input, const fs::path& output) {
  return testing::run_program({KESTRO_ASSET_TABLE_GEN, "--input", input.string(), "--output",
                               output.string(), "--function", "sample::assets"});
}

TEST(AssetTableGenTest, WritesOneEntryPerFileDeterministically) {
  TempDir dir;
  dir.write_file("in/index.html", "<p>hi</p>");
  dir.write_file("in/_app/a.js", "export{}");
  dir.write_file("in/empty.txt", "");
  const fs::path out = dir / "out/table.cpp";
  auto first = generate(dir / "in", out);
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string text = dir.read_file("out/table.cpp");
  EXPECT_THAT(text, HasSubstr("\"/_app/a.js\""));
  EXPECT_THAT(text, HasSubstr("\"/empty.txt\""));
  EXPECT_THAT(text, HasSubstr("\"/index.html\""));
  EXPECT_THAT(text, HasSubstr("namespace sample {"));
  EXPECT_THAT(text, HasSubstr("AssetTableData& assets()"));

  // An unchanged folder leaves the output untouched, so nothing is rebuilt.
  const auto stamp = fs::last_write_time(out);
  auto second = generate(dir / "in", out);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(dir.read_file("out/table.cpp"), text);
  EXPECT_EQ(fs::last_write_time(out), stamp);
}

TEST(AssetTableGenTest, RefusesFoldersWhoseFilesCannotBeKeys) {
  struct Case {
    const char* file;
    const char* reason;
  };
  const Case cases[] = {
      {"in/a..b.js", "cannot be a key"},
      {"in/back\\slash.js", "cannot be a key"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write_file("in/index.html", "x");
    dir.write_file(c.file, "x");
    auto run = generate(dir / "in", dir / "out.cpp");
    EXPECT_EQ(run.status, 1) << c.file;
    EXPECT_THAT(run.err, HasSubstr(c.reason)) << c.file;
    EXPECT_FALSE(fs::exists(dir / "out.cpp"));
  }

  TempDir dir;
  dir.write_file("in/index.html", "x");
  fs::create_symlink("/etc/passwd", dir / "in/passwd");
  auto link = generate(dir / "in", dir / "out.cpp");
  EXPECT_EQ(link.status, 1);
  EXPECT_THAT(link.err, HasSubstr("not a plain file or folder"));

  auto missing = generate(dir / "nothing", dir / "out.cpp");
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("not a folder"));
}

}  // namespace
}  // namespace kestro::config
