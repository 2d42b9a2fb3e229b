/*
 * Checks how the address of a folder is written into the GTK bookmarks file and taken out of it
 * again, on real files in temporary folders. The first tests pin down where the file lies and how
 * a path becomes a percent-encoded file address. The next ones edit a file directly with
 * remove_bookmark, comparing its full contents before and after. The last ones go through
 * LinuxFileProviderSystem, where add_domain is the step that drops an old bookmark, so each of
 * them writes the bookmark before calling it.
 */
#include "platform/fileprovider/gtk_bookmarks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/fileprovider/answers.h"
#include "platform/fileprovider/linux_system.h"
#include "support/files/temp_dir.h"

namespace kestro::platform::fileprovider {
namespace {

namespace fs = std::filesystem;
using kestro::testing::Answers;

// A null, empty or relative configuration folder falls back to .config under the home folder; an
// absolute one replaces it, and the home folder then plays no part.
TEST(GtkBookmarks, TheFileFollowsTheConfigurationFolder) {
  EXPECT_EQ(gtk_bookmarks_file("/home/u", nullptr), "/home/u/.config/gtk-3.0/bookmarks");
  EXPECT_EQ(gtk_bookmarks_file("/home/u", ""), "/home/u/.config/gtk-3.0/bookmarks");
  EXPECT_EQ(gtk_bookmarks_file("/home/u", "relative"), "/home/u/.config/gtk-3.0/bookmarks");
  EXPECT_EQ(gtk_bookmarks_file("/home/u", "/cfg"), "/cfg/gtk-3.0/bookmarks");
}

TEST(GtkBookmarks, TheFolderIsPercentEncoded) {
  EXPECT_EQ(file_uri("/home/u/Library/CloudStorage/Kestro"),
            "file:///home/u/Library/CloudStorage/Kestro");
  // Encoding works on UTF-8 bytes: Ü is the two bytes C3 9C and becomes %C3%9C, while the n after
  // it stays. Slashes stay as separators, and the percent sign itself becomes %25.
  EXPECT_EQ(file_uri("/home/a b/100%/#x?/Ünï"), "file:///home/a%20b/100%25/%23x%3F/%C3%9Cn%C3%AF");
}

TEST(GtkBookmarks, RemovingTakesOutOnlyTheFoldersLines) {
  kestro::testing::TempDir home;
  const fs::path file = home / ".config/gtk-3.0/bookmarks";
  const fs::path folder = home / "Library/CloudStorage/Kestro";
  // Without a line break, so that a case can also place the entry at the very end of the file.
  const std::string ours = file_uri(folder) + " Kestro";
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    std::optional<std::string> after;   // none: still no file
  };
  // Holds a remote address, an empty line and an encoded space, so an edit that reformats the
  // lines it keeps would show.
  const std::string others =
      "file:///home/u/Music\nsftp://host/srv Server\n\nfile:///tmp%20x Tmp\n";
  // A line is matched by the folder its address names, not by its label: the entry with a slash at
  // its end and the label "Old name" goes too. A common beginning is not enough, as the entry for
  // Docs inside the folder stays.
  for (const Case& c : std::vector<Case>{
           {"no file", std::nullopt, std::nullopt},
           {"other lines only", others, others},
           {"no last line break", "file:///home/u/Music\n" + ours, "file:///home/u/Music\n"},
           {"between others", "file:///a\n" + ours + "\nfile:///b\n", "file:///a\nfile:///b\n"},
           {"twice, another label, other encoding",
            "file:///a\n" + ours + "\n" + file_uri(folder) + "/ Old name\nfile:///b\n",
            "file:///a\nfile:///b\n"},
           {"a folder inside it stays", file_uri(folder / "Docs") + " Docs\n",
            file_uri(folder / "Docs") + " Docs\n"}}) {
    // Clears what the previous case left, so that a case with no file before really starts without
    // one.
    fs::remove_all(home / ".config");
    if (c.before) home.write_file(".config/gtk-3.0/bookmarks", *c.before);
    ASSERT_TRUE(remove_bookmark(file, folder)) << c.name;
    if (c.after) {
      EXPECT_EQ(home.read_file(".config/gtk-3.0/bookmarks"), *c.after) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(file)) << c.name;
    }
  }
  // The file keeps its mode; no temporary is left.
  home.write_file(".config/gtk-3.0/bookmarks", ours + "\n");
  // Mode 0640 differs from the usual 0600 of a temporary file and 0644 of a new one, so a
  // replacement that loses the mode is noticed.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(remove_bookmark(file, folder));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The bookmarks file, now without lines, is the one entry expected in its folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(GtkBookmarks, ALinkedFileOrARelativeFolderIsRefusedAndNothingIsWritten) {
  kestro::testing::TempDir home;
  // The target does hold a line for /mine, so the refusal comes from the link and not from a lack
  // of matches.
  const fs::path target = home.write_file("dotfiles/bookmarks", "file:///mine\n");
  const fs::path file = home / ".config/gtk-3.0/bookmarks";
  fs::create_directories(file.parent_path());
  fs::create_symlink(target, file);
  EXPECT_FALSE(remove_bookmark(file, "/mine"));
  // Replacing the file by a rename would turn the link into a plain file.
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(home.read_file("dotfiles/bookmarks"), "file:///mine\n");

  const fs::path plain = home.write_file("plain/bookmarks", "file:///mine\n");
  EXPECT_FALSE(remove_bookmark(plain, "relative/Kestro"));
  EXPECT_EQ(home.read_file("plain/bookmarks"), "file:///mine\n");
}

TEST(GtkBookmarks, TheLinuxSystemLeavesTheSidebarEntryToTheMount) {
  // The mounted folder is listed by the file manager itself; a bookmark of it, as earlier
  // versions wrote, showed a second "Kestro".
  kestro::testing::TempDir home;
  LinuxSystemOptions options;
  options.bookmarks_file = home / "cfg/gtk-3.0/bookmarks";
  LinuxFileProviderSystem system(home.path(), options);
  const Domain domain{"kestro.sync", "Kestro"};
  home.write_file("cfg/gtk-3.0/bookmarks",
                  "file:///home/u/Music Music\n" + file_uri(system.root_dir(domain)) + " Kestro\n");
  Answers answers;
  system.add_domain(domain, answers.completion());
  ASSERT_EQ(answers.next(), std::nullopt);
  EXPECT_EQ(home.read_file("cfg/gtk-3.0/bookmarks"), "file:///home/u/Music Music\n");
  system.remove_domain(domain, answers.completion());
  ASSERT_EQ(answers.next(), std::nullopt);
  EXPECT_EQ(home.read_file("cfg/gtk-3.0/bookmarks"), "file:///home/u/Music Music\n");
}

// A home folder whose path needs encoding in the bookmark's address: the bookmark an earlier
// version wrote of the folder is found under its encoded address and taken out, the other
// lines stay.
TEST(GtkBookmarks, AHomeWithASpaceOrANonAsciiLetterLosesItsOldBookmarkOfTheFolder) {
  for (const char* name : {"Ada Lovelace", "Zoë", "Jürgen Ærø"}) {
    SCOPED_TRACE(name);
    kestro::testing::TempDir base;
    const fs::path home = base / name;
    fs::create_directories(home);
    LinuxSystemOptions options;
    options.bookmarks_file = home / ".config/gtk-3.0/bookmarks";
    LinuxFileProviderSystem system(home, options);
    const Domain domain{"kestro.sync", "Kestro"};
    const std::string entry = file_uri(system.root_dir(domain)) + " Kestro\n";
    // Guards the premise of the test: without an encoded character in the address, it would prove
    // nothing beyond the plain case.
    ASSERT_NE(entry.find("%"), std::string::npos) << entry;
    const std::string other = file_uri(home / "Music") + " Music\n";
    // The entry stands on both sides of the other line, so both copies have to go.
    base.write_file(std::string(name) + "/.config/gtk-3.0/bookmarks", entry + other + entry);
    Answers answers;
    system.add_domain(domain, answers.completion());
    ASSERT_EQ(answers.next(), std::nullopt);
    EXPECT_EQ(base.read_file(std::string(name) + "/.config/gtk-3.0/bookmarks"), other);
    // Adding the domain again finds nothing to take out and leaves the file as it is.
    system.add_domain(domain, answers.completion());
    ASSERT_EQ(answers.next(), std::nullopt);
    EXPECT_EQ(base.read_file(std::string(name) + "/.config/gtk-3.0/bookmarks"), other);
  }
}

}  // namespace
}  // namespace kestro::platform::fileprovider
