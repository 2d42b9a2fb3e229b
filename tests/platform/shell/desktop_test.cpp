#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/shell/desktop_entries.h"
#include "platform/shell/opener.h"
#include "support/files/temp_dir.h"

namespace kestro::shell {
namespace {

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
  runner->set_exit_status(4);
  EXPECT_FALSE(opener.open_url("https://x.example/", kOpenerScope));
}

TEST(Opener, RevealOpensTheHoldingFolder) {
  kestro::testing::TempDir tmp;
  const auto file = tmp.write_file("a/b.txt", "x");
  auto runner = std::make_shared<platform::process::RecordingProcessRunner>();
  const Opener opener(runner);
  ASSERT_TRUE(opener.reveal(file));
  ASSERT_TRUE(opener.reveal(tmp / "a"));
  EXPECT_FALSE(opener.reveal("relative/x"));
  EXPECT_EQ(runner->calls(), (std::vector<std::vector<std::string>>{
                                 {"xdg-open", (tmp / "a").string()}, {"xdg-open", (tmp / "a").string()}}));
}

TEST(DesktopEntries, AutostartEnableDisable) {
  kestro::testing::TempDir tmp;
  const Autostart autostart(tmp / "autostart", "/opt/Kestro Desktop/kestro-desktop");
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

TEST(DesktopEntries, DeepLinkEntryIsWrittenWhenMissingOrForAnotherProgram) {
  kestro::testing::TempDir tmp;
  const auto dir = tmp / "applications";
  EXPECT_EQ(ensure_deep_link_entry(dir, "/usr/bin/kestro-desktop"), true);
  EXPECT_EQ(ensure_deep_link_entry(dir, "/usr/bin/kestro-desktop"), false);
  EXPECT_EQ(ensure_deep_link_entry(dir, "/opt/new/kestro-desktop"), true);
  const std::string text = tmp.read_file("applications/kestro-desktop-url-handler.desktop");
  EXPECT_NE(text.find("Exec=\"/opt/new/kestro-desktop\" %u\n"), std::string::npos);
  EXPECT_NE(text.find("MimeType=x-scheme-handler/kestro;\n"), std::string::npos);
}

TEST(DesktopEntries, ExecArgumentsAreQuoted) {
  EXPECT_EQ(quote_exec_argument("/a b/c"), "\"/a b/c\"");
  EXPECT_EQ(quote_exec_argument("/x$y\"`\\%"), "\"/x\\$y\\\"\\`\\\\%%\"");
}

}  // namespace
}  // namespace kestro::shell
