/*
 * Checks how the app ties into a Linux desktop: opening links, launch at login, the handler entry
 * for its own URL scheme, and the default applications list. File work happens for real inside a
 * temporary folder, while programs such as xdg-open go to a recording runner, so nothing is opened
 * and the exact argument vectors can be compared. The last test joins the pieces: entry, default
 * and cache refresh in one registration.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell/desktop_entries.h"
#include "platform/shell/mime_defaults.h"
#include "platform/shell/opener.h"
#include "support/files/temp_dir.h"

namespace kestro::shell {
namespace {

// The star stands for any rest of the address, so these four patterns allow by scheme alone.
const std::vector<std::string> kOpenerScope = {"mailto:*", "tel:*", "http://*", "https://*"};

TEST(Opener, OpensOnlyWhatTheScopeAllowsWithAnArgumentVector) {
  struct Case {
    std::string url;
    bool opened;
  };
  const std::vector<Case> cases = {
      {"https://app.kestro.example/org/1", true},
      {"mailto:help@kestro.example", true},
      {"tel:+4912345", true},
      {"http://x.example/a b; rm -rf ~", true},  // one argument, never a shell
      {"file:///etc/passwd", false},
      {"/etc/passwd", false},
      {"kestro://callback", false},
      {"javascript:alert(1)", false},
  };
  auto runner = std::make_shared<platform::process::RecordingProcessRunner>();
  const Opener opener(runner);
  // Grows only for allowed addresses, so comparing it with the recorded calls also proves that a
  // refused address starts no program.
  std::vector<std::vector<std::string>> expected;
  for (const Case& c : cases) {
    const Status status = opener.open_url(c.url, kOpenerScope);
    EXPECT_EQ(status.has_value(), c.opened) << c.url;
    if (c.opened) {
      expected.push_back({"xdg-open", c.url});
    } else {
      EXPECT_EQ(status.error().message(), "Not allowed to open url " + c.url);
    }
  }
  EXPECT_EQ(runner->calls(), expected);
  EXPECT_FALSE(opener.open_url("https://x.example/", kOpenerScope, {"https://x.example/*"}));
  // From here xdg-open "fails", and an allowed address must then report an error as well.
  runner->set_exit_status(4);
  EXPECT_FALSE(opener.open_url("https://x.example/", kOpenerScope));
}

TEST(Opener, RevealOpensTheHoldingFolder) {
  kestro::testing::TempDir tmp;
  const auto file = tmp.write_file("a/b.txt", "x");
  auto runner = std::make_shared<platform::process::RecordingProcessRunner>();
  const Opener opener(runner);
  ASSERT_TRUE(opener.reveal(file));
  // A file opens the folder that holds it, but a folder opens itself, so both calls record the
  // same path.
  ASSERT_TRUE(opener.reveal(tmp / "a"));
  // A relative path is refused before any program runs; the list below has only two calls.
  EXPECT_FALSE(opener.reveal("relative/x"));
  EXPECT_EQ(runner->calls(),
            (std::vector<std::vector<std::string>>{{"xdg-open", (tmp / "a").string()},
                                                   {"xdg-open", (tmp / "a").string()}}));
}

TEST(DesktopEntries, AutostartEnableDisable) {
  kestro::testing::TempDir tmp;
  // The space in the path makes the quoting of the Exec line visible.
  const Autostart autostart(tmp / "autostart", "/opt/Kestro Desktop/kestro-desktop");
  // The folder does not exist yet, which counts as disabled rather than as an error; enable() then
  // creates it.
  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  EXPECT_NE(tmp.read_file("autostart/kestro-desktop.desktop")
                .find("Exec=\"/opt/Kestro Desktop/kestro-desktop\"\n"),
            std::string::npos);
  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable());  // disabling twice is fine
}

// The entry an earlier build wrote (another checkout, a moved folder) comes to name the program
// that runs now; launch at login switched off (no entry) stays off.
TEST(DesktopEntries, AutostartIsKeptPointingAtTheRunningProgram) {
  kestro::testing::TempDir tmp;
  // Both objects share one folder and therefore one entry file; they differ only in the program
  // they name.
  const Autostart old_build(tmp / "autostart", "/home/u/old-checkout/kestro-desktop");
  const Autostart running(tmp / "autostart", "/home/u/kestro/build/release/kestro-desktop");
  // False means that nothing was written, and the next check confirms that no entry has been
  // created on the way.
  EXPECT_EQ(running.keep_current(), false);
  EXPECT_EQ(running.is_enabled(), false);

  ASSERT_TRUE(old_build.enable());
  // True means that the entry was rewritten for the running program.
  EXPECT_EQ(running.keep_current(), true);
  const std::string text = tmp.read_file("autostart/kestro-desktop.desktop");
  EXPECT_NE(text.find("Exec=/home/u/kestro/build/release/kestro-desktop\n"), std::string::npos);
  EXPECT_EQ(text.find("old-checkout"), std::string::npos);
  EXPECT_NE(text.find("X-GNOME-Autostart-enabled=true\n"), std::string::npos);
  EXPECT_EQ(running.keep_current(), false);  // current already: not written again
}

TEST(DesktopEntries, DeepLinkEntryIsWrittenWhenMissingOrForAnotherProgram) {
  kestro::testing::TempDir tmp;
  const auto dir = tmp / "applications";
  // The answer tells whether the file was written: yes when missing, no when it already names this
  // program, yes again for another program.
  EXPECT_EQ(ensure_deep_link_entry(dir, "/usr/bin/kestro-desktop"), true);
  EXPECT_EQ(ensure_deep_link_entry(dir, "/usr/bin/kestro-desktop"), false);
  EXPECT_EQ(ensure_deep_link_entry(dir, "/opt/new/kestro-desktop"), true);
  const std::string text = tmp.read_file("applications/kestro-desktop-url-handler.desktop");
  // "%u" is the field code that the desktop replaces with the clicked link.
  EXPECT_NE(text.find("Exec=/opt/new/kestro-desktop %u\n"), std::string::npos);
  EXPECT_NE(text.find("MimeType=x-scheme-handler/kestro;\n"), std::string::npos);
}

// A percent sign alone is doubled but brings no quotes; a space, an apostrophe, a semicolon or a
// newline does. In the longest case a dollar sign first becomes \$ inside the quotes and then \\$
// in the file, and a single backslash grows to four. The newline is written as \n with one
// backslash, being itself an escape of the string value.
TEST(DesktopEntries, ExecArgumentsAreQuotedOnlyWhenTheyMustBe) {
  // Each as written in the file: after the quoting, a backslash is written twice (the escape
  // of every string value), and a percent sign is doubled.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/opt/kestro/kestro-desktop", "/opt/kestro/kestro-desktop"},
      {"/home/ada/Kestro.app/Contents/MacOS/kestro-desktop",
       "/home/ada/Kestro.app/Contents/MacOS/kestro-desktop"},
      {"/opt/100%/k", "/opt/100%%/k"},
      {"/a b/c", "\"/a b/c\""},
      {"/it's/k", "\"/it's/k\""},
      {"/x$y\"`\\%", "\"/x\\\\$y\\\\\"\\\\`\\\\\\\\%%\""},
      {"/new\nline", "\"/new\\nline\""},
      {"/a;b", "\"/a;b\""},
  };
  for (const auto& [path, written] : cases) EXPECT_EQ(quote_exec_argument(path), written) << path;
}

// A missing group is appended after a blank line, Added Associations before Default Applications.
// In an existing group a missing key goes right under the header; if the group occurs twice, only
// the first one changes. An existing key gets our handler moved to the front without a duplicate:
// "old.desktop;kestro-desktop-url-handler.desktop;" becomes
// "kestro-desktop-url-handler.desktop;old.desktop;". Removed Associations is left alone, even with
// the same key.
TEST(MimeDefaults, TheSchemesHandlerGoesFirstInBothGroupsAndEverythingElseStays) {
  constexpr std::string_view kType = "x-scheme-handler/kestro";
  constexpr std::string_view kOurs = "kestro-desktop-url-handler.desktop";
  struct Case {
    const char* name;
    std::string_view before;
    std::optional<std::string_view> after;  // none: left as it is
  };
  // Some inputs carry a trap besides their name: the second lacks its final newline, which is
  // added, and the fourth has spaces around the equals sign, which are dropped. The one already
  // first in both groups lacks the closing semicolons, and that alone is no reason to rewrite it.
  const Case cases[] = {
      {"empty", "",
       "[Added Associations]\nx-scheme-handler/kestro=kestro-desktop-url-handler.desktop;\n\n"
       "[Default Applications]\nx-scheme-handler/kestro=kestro-desktop-url-handler.desktop;\n"},
      {"other groups only", "# mine\n[Added Associations]\nimage/png=viewer.desktop;",
       "# mine\n[Added Associations]\n"
       "x-scheme-handler/kestro=kestro-desktop-url-handler.desktop;\nimage/png=viewer.desktop;\n\n"
       "[Default Applications]\nx-scheme-handler/kestro=kestro-desktop-url-handler.desktop;\n"},
      {"other defaults",
       "[Default Applications]\ntext/plain=editor.desktop;\n[Removed Associations]\nx=y;\n",
       "[Default Applications]\nx-scheme-handler/kestro=kestro-desktop-url-handler.desktop;\n"
       "text/plain=editor.desktop;\n[Removed Associations]\nx=y;\n\n[Added Associations]\n"
       "x-scheme-handler/kestro=kestro-desktop-url-handler.desktop;\n"},
      {"another handler first in both",
       "[Added Associations]\nx-scheme-handler/kestro=old.desktop;\n[Default Applications]\n"
       "x-scheme-handler/kestro = old.desktop;kestro-desktop-url-handler.desktop;\n",
       "[Added "
       "Associations]\nx-scheme-handler/kestro=kestro-desktop-url-handler.desktop;old.desktop;"
       "\n[Default Applications]\n"
       "x-scheme-handler/kestro=kestro-desktop-url-handler.desktop;old.desktop;\n"},
      {"already first in both",
       "[Default Applications]\n"
       "x-scheme-handler/kestro=kestro-desktop-url-handler.desktop;old.desktop\n"
       "[Added Associations]\nx-scheme-handler/kestro=kestro-desktop-url-handler.desktop\n",
       std::nullopt},
      {"the default only",
       "[Default Applications]\nx-scheme-handler/kestro=kestro-desktop-url-handler.desktop;\n",
       "[Default Applications]\nx-scheme-handler/kestro=kestro-desktop-url-handler.desktop;\n\n"
       "[Added Associations]\nx-scheme-handler/kestro=kestro-desktop-url-handler.desktop;\n"},
      {"same key in a removed group",
       "[Removed Associations]\nx-scheme-handler/kestro=old.desktop;\n",
       "[Removed Associations]\nx-scheme-handler/kestro=old.desktop;\n\n[Added Associations]\n"
       "x-scheme-handler/kestro=kestro-desktop-url-handler.desktop;\n\n[Default Applications]\n"
       "x-scheme-handler/kestro=kestro-desktop-url-handler.desktop;\n"},
      {"two groups of a name",
       "[Default Applications]\na/b=a.desktop;\n[Default Applications]\n[Added Associations]\n"
       "[Added Associations]\n",
       "[Default Applications]\nx-scheme-handler/kestro=kestro-desktop-url-handler.desktop;\n"
       "a/b=a.desktop;\n[Default Applications]\n[Added Associations]\n"
       "x-scheme-handler/kestro=kestro-desktop-url-handler.desktop;\n[Added Associations]\n"},
  };
  for (const Case& c : cases) {
    const auto after = with_default_application(c.before, kType, kOurs);
    EXPECT_EQ(after, c.after ? std::optional<std::string>(*c.after) : std::nullopt) << c.name;
  }
}

TEST(MimeDefaults, TheFileIsReplacedWholeAndALinkToItKept) {
  kestro::testing::TempDir tmp;
  // Neither the folder nor the file exists yet; both are created.
  EXPECT_EQ(set_default_application(tmp / "config/mimeapps.list", "x/y", "a.desktop"), true);
  EXPECT_EQ(tmp.read_file("config/mimeapps.list"),
            "[Added Associations]\nx/y=a.desktop;\n\n[Default Applications]\nx/y=a.desktop;\n");
  // The second call finds the default in place and reports that nothing was written.
  EXPECT_EQ(set_default_application(tmp / "config/mimeapps.list", "x/y", "a.desktop"), false);

  // A dotfile manager's link stays a link; the file it names gets the default.
  tmp.write_file("dotfiles/mimeapps.list", "[Default Applications]\ntext/plain=editor.desktop;\n");
  std::filesystem::create_symlink(tmp / "dotfiles/mimeapps.list", tmp / "linked.list");
  EXPECT_EQ(set_default_application(tmp / "linked.list", "x/y", "a.desktop"), true);
  // Replacing the link itself would leave the file it names without the new default.
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "linked.list"));
  EXPECT_EQ(tmp.read_file("dotfiles/mimeapps.list"),
            "[Default Applications]\nx/y=a.desktop;\ntext/plain=editor.desktop;\n\n"
            "[Added Associations]\nx/y=a.desktop;\n");

  // The replaced file keeps its own mode, through the link too.
  for (const auto& [file, mode] :
       {std::pair{tmp / "config/mimeapps.list", std::filesystem::perms(0644)},
        std::pair{tmp / "linked.list", std::filesystem::perms(0640)}}) {
    // Setting and reading the mode both follow the link, so this concerns the file behind it. The
    // two modes differ, so a fixed mode for new files could not pass both rounds.
    std::filesystem::permissions(file, mode);
    // A type not registered before, so the file really is rewritten in each round.
    EXPECT_EQ(set_default_application(file, "x/z", "b.desktop"), true);
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all, mode)
        << file;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "linked.list"));

  // A folder in its place is an error and stays.
  std::filesystem::create_directories(tmp / "taken.list");
  EXPECT_FALSE(set_default_application(tmp / "taken.list", "x/y", "a.desktop"));
}

TEST(DesktopEntries, RegisteringTheHandlerWritesTheEntryTheDefaultAndRefreshesTheCache) {
  kestro::testing::TempDir tmp;
  // Neither place exists beforehand; registration has to create both.
  const DeepLinkHandlerPlaces places{tmp / "share/applications", tmp / "config/mimeapps.list"};
  platform::process::RecordingProcessRunner runner;
  // The runner only records the refresh tool, so no cache file appears, and the next registration
  // depends on that.
  ASSERT_TRUE(register_deep_link_handler(places, "/opt/kestro/kestro-desktop", runner));
  EXPECT_NE(tmp.read_file("config/mimeapps.list")
                .find("x-scheme-handler/kestro=kestro-desktop-url-handler.desktop;\n"),
            std::string::npos);
  const std::vector<std::vector<std::string>> refresh = {
      {"update-desktop-database", (tmp / "share/applications").string()}};
  // Exactly one refresh, given the folder that holds the entry.
  EXPECT_EQ(runner.calls(), refresh);

  // Nothing changed and no cache (the tool did not run here): refreshed again; with the cache
  // in place, not.
  ASSERT_TRUE(register_deep_link_handler(places, "/opt/kestro/kestro-desktop", runner));
  EXPECT_EQ(runner.calls().size(), 2u);
  // Written by hand in place of the tool's output, so the next registration finds a cache and
  // skips the refresh.
  tmp.write_file("share/applications/mimeinfo.cache", "[MIME Cache]\n");
  ASSERT_TRUE(register_deep_link_handler(places, "/opt/kestro/kestro-desktop", runner));
  EXPECT_EQ(runner.calls().size(), 2u);
  // A failing refresh is not a failed registration.
  runner.set_exit_status(1);
  // Another program path changes the entry, which calls for a refresh even though the cache
  // exists. The tool now answers 1, and registration still succeeds.
  ASSERT_TRUE(register_deep_link_handler(places, "/opt/moved/kestro-desktop", runner));
  EXPECT_EQ(runner.calls().size(), 3u);
}

}  // namespace
}  // namespace kestro::shell
