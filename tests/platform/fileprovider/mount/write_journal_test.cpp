/*
 * Runs a WriteJournal over a scratch directory and checks what stays on disk between two runs.
 * Buffers are filled through their descriptors and one is recorded; opening the same directory
 * again must report that entry through `found`. Files without a readable record are then accounted
 * for by name and number. The second test looks at permission bits and at a directory reached
 * through a symlink.
 */
#include "platform/fileprovider/mount/write_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/files/temp_dir.h"

namespace kestro::platform::fileprovider::mount {
namespace {

namespace fs = std::filesystem;

std::string contents_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WriteJournal, WhatWasRecordedIsFoundByTheNextRunAndNothingElse) {
  testing::TempDir temp;
  const fs::path dir = temp / "mount-writes";
  std::string kept_key;
  {
    std::vector<JournalEntry> found;
    auto journal = WriteJournal::open(dir, found);
    ASSERT_TRUE(journal) << journal.error().chain();
    EXPECT_TRUE(found.empty());
    auto kept = (*journal)->new_buffer();
    auto never_closed = (*journal)->new_buffer();
    ASSERT_TRUE(kept && never_closed);
    ASSERT_EQ(::pwrite((*kept)->fd, "saved text", 10, 0), 10);
    // This buffer gets bytes but no record(), so the next open has nothing to tie them to and must
    // clear the file away.
    ASSERT_EQ(::pwrite((*never_closed)->fd, "half", 4, 0), 4);
    JournalEntry entry{
        (*kept)->key, "wsf:temp_1", {"Acme", "Engineering", "New"}, "a b.txt", std::nullopt};
    ASSERT_TRUE((*journal)->record(entry, **kept));
    // Copied out because the buffer goes away with this block.
    kept_key = (*kept)->key;
    // The process dies here: nothing is removed on the way out.
    (*kept)->keep_file = true;
    (*never_closed)->keep_file = true;
  }
  // A record that cannot be read is set aside for a person, never taken nor deleted.
  std::ofstream(dir / "0123456789abcdef0123456789abcdef.json") << "{not json";
  std::ofstream(dir / "0123456789abcdef0123456789abcdef.data") << "bytes";

  std::vector<JournalEntry> found;
  auto journal = WriteJournal::open(dir, found);
  ASSERT_TRUE(journal) << journal.error().chain();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].key, kept_key);
  EXPECT_EQ(found[0].parent, "wsf:temp_1");
  EXPECT_EQ(found[0].parent_path, (std::vector<std::string>{"Acme", "Engineering", "New"}));
  EXPECT_EQ(found[0].name, "a b.txt");
  EXPECT_FALSE(found[0].item);
  EXPECT_EQ(contents_of((*journal)->data_path(kept_key)), "saved text");
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    ++files;
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.starts_with(kept_key) || name.find(".unreadable") != std::string::npos)
        << name << " was left behind";
  }
  // Two files for the kept key, its record and its data, and two for the unreadable pair under
  // their new names. A fifth would be the unrecorded buffer's.
  EXPECT_EQ(files, 4u);
  (*journal)->remove(kept_key);
  EXPECT_FALSE(fs::exists((*journal)->data_path(kept_key)));
}

TEST(WriteJournal, IsTheOwnersAloneAndNeverALink) {
  testing::TempDir temp;
  std::vector<JournalEntry> found;
  auto journal = WriteJournal::open(temp / "writes", found);
  ASSERT_TRUE(journal);
  struct stat st {};
  ASSERT_EQ(::stat((temp / "writes").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto buffer = (*journal)->new_buffer();
  ASSERT_TRUE(buffer);
  ASSERT_EQ(::stat((*buffer)->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The link's target is a real directory, so a failed open can only come from the link itself.
  fs::create_directories(temp / "elsewhere");
  fs::create_directory_symlink(temp / "elsewhere", temp / "linked");
  EXPECT_FALSE(WriteJournal::open(temp / "linked", found));
}

}  // namespace
}  // namespace kestro::platform::fileprovider::mount
