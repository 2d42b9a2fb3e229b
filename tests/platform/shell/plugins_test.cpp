// The page's plugins on the headless runtime, each call through the application's capability
// table as the program installs it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/capability_table.h"
#include "platform/shell/capability_gate.h"
#include "platform/shell/mock/mock_runtime.h"
#include "platform/shell/os_info.h"
#include "platform/shell/plugins/autostart_plugin.h"
#include "platform/shell/plugins/deep_link_plugin.h"
#include "platform/shell/plugins/dialog_plugin.h"
#include "platform/shell/plugins/notification_plugin.h"
#include "platform/shell/plugins/opener_plugin.h"
#include "platform/shell/plugins/os_plugin.h"
#include "support/files/temp_dir.h"

namespace kestro::shell {
namespace {

// An application with six plugins behind the real capability table. `tmp` is declared first and so
// destroyed last, after the runtime and the application that use its files.
struct Shell {
  kestro::testing::TempDir tmp;
  std::shared_ptr<MockRuntime> runtime = std::make_shared<MockRuntime>();
  std::optional<App> app;
  std::vector<std::string> deep_links;  // payloads of "deep-link://new-url" seen by C++

  // The default holds only the program's path, so most tests start without a deep link.
  explicit Shell(std::vector<std::string> argv = {
                     "/opt/Kestro.app/Contents/MacOS/kestro-desktop"}) {
    auto table = config::build_capability_table({"kestro.io", "kestro.dev", "updates.kestro.io"});
    EXPECT_TRUE(table) << table.error().chain();
    // The version comes from this written file, not from the machine's own release file, so the
    // expected "12" is the same everywhere.
    OsInfo os = read_os_info(
        tmp.write_file("os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"));
    // The plugin is given a host name on purpose: when the page is refused it, the refusal comes
    // from the table and not from a missing value.
    os.hostname = "workstation";
    auto built =
        AppBuilder(runtime, PackageInfo{"Kestro", "0.3.3", "kestro.desktop"})
            .plugin(std::make_shared<AutostartPlugin>(
                Autostart(tmp / "autostart", "/opt/Kestro.app/Contents/MacOS/kestro-desktop")))
            .plugin(std::make_shared<OsPlugin>(os))
            .plugin(std::make_shared<DeepLinkPlugin>(std::move(argv)))
            .plugin(std::make_shared<DialogPlugin>())
            .plugin(std::make_shared<NotificationPlugin>())
            .plugin(std::make_shared<OpenerPlugin>())
            .command_gate(capability_gate(std::make_shared<const config::CapabilityTable>(*table)))
            .setup([this](App& a) {
              // Registered during setup, which is early enough to see a link from the first
              // launch, as that is emitted only once the loop runs.
              a.listen("deep-link://new-url",
                       [this](const std::string& p) { deep_links.push_back(p); });
              return Status{};
            })
            .build({WindowConfig{}});
    EXPECT_TRUE(built) << built.error().chain();
    if (built) app = *built;
  }

  // Calls as the local page in the main window and returns the answer at once, without running the
  // loop.
  IpcAnswer call(std::string command, std::string args = "") {
    return runtime->invoke(std::move(command), std::move(args));
  }
};

TEST(OsPlugin, AnswersLinuxAndTheReleaseVersionButNotTheHostname) {
  Shell shell;
  struct Case {
    const char* command;
    bool ok;
    std::string json;
  } cases[] = {
      {"plugin:os|platform", true, R"("linux")"},
      {"plugin:os|os_type", true, R"("linux")"},
      {"plugin:os|family", true, R"("unix")"},
      {"plugin:os|version", true, R"("12")"},
      {"plugin:os|exe_extension", true, R"("")"},
      {"plugin:os|hostname", false, R"("Command plugin:os|hostname not allowed by ACL")"},
  };
  for (const Case& c : cases) {
    const auto answer = shell.call(c.command);
    EXPECT_EQ(answer.ok, c.ok) << c.command;
    EXPECT_EQ(answer.json, c.json) << c.command;
  }
  // The architecture depends on the machine that runs the test, so only its presence is checked.
  EXPECT_FALSE(shell.call("plugin:os|arch").json.empty());
}

TEST(OsInfo, ReadsTheReleaseFileAndTheLocale) {
  // Double quotes, single quotes, escaped quotes and bare values are all read. The comment, the
  // line without "=" and the line without a key are skipped, which leaves five fields.
  const auto fields = parse_os_release(
      "# comment\nNAME=\"Debian GNU/Linux\"\nVERSION_ID='12'\nVERSION=\"12 "
      "(bookworm)\"\nID=debian\n"
      "PRETTY=\"say \\\"hi\\\"\"\nbroken line\n=nokey\n");
  EXPECT_EQ(fields.at("NAME"), "Debian GNU/Linux");
  EXPECT_EQ(fields.at("VERSION_ID"), "12");
  EXPECT_EQ(fields.at("ID"), "debian");
  EXPECT_EQ(fields.at("PRETTY"), "say \"hi\"");
  EXPECT_EQ(fields.size(), 5u);

  kestro::testing::TempDir tmp;
  // VERSION stands in when VERSION_ID is missing, and a file that cannot be read gives "unknown"
  // instead of an error.
  EXPECT_EQ(read_os_info(tmp.write_file("a", "VERSION=\"rolling\"\n")).version, "rolling");
  EXPECT_EQ(read_os_info(tmp / "missing").version, "unknown");
  EXPECT_EQ(read_os_info(tmp.write_file("b", "VERSION_ID=24.04\n")).version, "24.04");

  // The encoding after "." and the modifier after "@" are dropped and "_" becomes "-", so
  // "de_CH@euro" gives "de-CH". "C", "POSIX" and an empty name say nothing about a language and
  // give no value.
  EXPECT_EQ(bcp47_locale("en_US.UTF-8"), "en-US");
  EXPECT_EQ(bcp47_locale("de_CH@euro"), "de-CH");
  EXPECT_EQ(bcp47_locale("fr"), "fr");
  EXPECT_EQ(bcp47_locale("C.UTF-8"), std::nullopt);
  EXPECT_EQ(bcp47_locale("POSIX"), std::nullopt);
  EXPECT_EQ(bcp47_locale(""), std::nullopt);
}

TEST(AutostartPlugin, EnablesAndDisablesTheAutostartEntry) {
  Shell shell;
  // The three states are read back through the plugin itself, and the file is checked in between.
  // The entry is written below the temporary folder, so the user's own autostart folder is not
  // touched.
  EXPECT_EQ(shell.call("plugin:autostart|is_enabled").json, "false");
  ASSERT_TRUE(shell.call("plugin:autostart|enable").ok);
  EXPECT_EQ(shell.call("plugin:autostart|is_enabled").json, "true");
  // The newline is part of the search: the line has to end right after the program's path, with no
  // arguments behind it.
  EXPECT_NE(shell.tmp.read_file("autostart/kestro-desktop.desktop")
                .find("Exec=/opt/Kestro.app/Contents/MacOS/kestro-desktop\n"),
            std::string::npos);
  ASSERT_TRUE(shell.call("plugin:autostart|disable").ok);
  EXPECT_EQ(shell.call("plugin:autostart|is_enabled").json, "false");
}

TEST(NotificationPlugin, ShowsThroughTheRuntimeAndReportsAMissingService) {
  Shell shell;
  EXPECT_EQ(shell.call("plugin:notification|is_permission_granted").json, "true");
  EXPECT_EQ(shell.call("plugin:notification|request_permission").json, R"("granted")");
  ASSERT_TRUE(
      shell.call("plugin:notification|notify", R"({"title":"Kestro Update","body":"Soon"})").ok);
  // The title may also come nested under "options"; both forms must end as the same kind of
  // notification.
  ASSERT_TRUE(shell.call("plugin:notification|notify", R"({"options":{"title":"Nested"}})").ok);
  // Counted before the failure below is set up, so these are exactly the two accepted calls.
  ASSERT_EQ(shell.runtime->notifications().size(), 2u);
  EXPECT_EQ(shell.runtime->notifications()[0].title, "Kestro Update");
  EXPECT_EQ(shell.runtime->notifications()[0].body, "Soon");
  EXPECT_EQ(shell.runtime->notifications()[1].title, "Nested");

  // Makes only the next notification fail. The runtime's message must reach the page unchanged, as
  // a JSON string.
  shell.runtime->fail_next("notify", "Notification service not available: no bus");
  const auto missing = shell.call("plugin:notification|notify", R"({"title":"x"})");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.json, R"("Notification service not available: no bus")");
  // The body is optional in the calls above, but a notification without a title is refused.
  EXPECT_FALSE(shell.call("plugin:notification|notify", R"({"body":"no title"})").ok);
}

TEST(DialogPlugin, ShowsMessagesQuestionsAndTheFolderPicker) {
  Shell shell;
  EXPECT_EQ(shell.call("plugin:dialog|message", R"({"title":"Kestro","message":"Done"})").json,
            "null");
  // Both answers are tried, so a plugin that returned a constant would be noticed.
  shell.runtime->set_confirm_answer(false);
  EXPECT_EQ(shell.call("plugin:dialog|confirm", R"({"message":"Sure?"})").json, "false");
  shell.runtime->set_confirm_answer(true);
  EXPECT_EQ(shell.call("plugin:dialog|ask", R"({"title":"Q","message":"Sure?"})").json, "true");
  shell.runtime->set_folder_pick(std::filesystem::path("/home/me/Kestro"));
  EXPECT_EQ(shell.call("plugin:dialog|open", R"({"directory":true,"title":"Pick"})").json,
            R"("/home/me/Kestro")");
  // No folder picked is a normal outcome: the page gets null and not an error.
  shell.runtime->set_folder_pick(std::nullopt);
  EXPECT_EQ(shell.call("plugin:dialog|open", R"({"directory":true})").json, "null");
  // "ask" and "confirm" reach the runtime as the same kind of dialog. Where the page gave no
  // title, "Kestro" is used, for questions and for the folder picker alike.
  EXPECT_EQ(
      shell.runtime->dialogs(),
      (std::vector<std::string>{"message:Kestro:Done", "confirm:Kestro:Sure?", "confirm:Q:Sure?",
                                "pick_folder:Pick", "pick_folder:Kestro"}));

  EXPECT_FALSE(shell.call("plugin:dialog|open", R"({"multiple":true})").ok);
  EXPECT_FALSE(shell.call("plugin:dialog|save", R"({})").ok);
  // Stands for a desktop that cannot show a dialog; its text becomes the page's error.
  shell.runtime->fail_next("dialog", "no display");
  const auto failed = shell.call("plugin:dialog|message", R"({"message":"x"})");
  EXPECT_EQ(failed.json, R"("no display")");
}

TEST(OpenerPlugin, OpensOnlyTheSchemesOfItsScope) {
  Shell shell;
  // One address for each of the four schemes that the table lets the page open.
  for (const char* url :
       {"https://app.kestro.io/org", "mailto:help@kestro.io", "tel:+41000", "http://example.com"}) {
    EXPECT_TRUE(shell.call("plugin:opener|open_url", std::string(R"({"url":")") + url + "\"}").ok)
        << url;
  }
  // Besides foreign schemes, the list has the application's own link scheme and a text without a
  // scheme that a command line would read as an option.
  struct Refused {
    const char* url;
  } refused[] = {{"file:///etc/passwd"},
                 {"javascript:alert(1)"},
                 {"kestro://callback?code=1"},
                 {"-oProxyCommand=x"},
                 {"smb://host/share"}};
  for (const Refused& r : refused) {
    const auto answer =
        shell.call("plugin:opener|open_url", std::string(R"({"url":")") + r.url + "\"}");
    EXPECT_FALSE(answer.ok) << r.url;
    EXPECT_EQ(answer.json,
              std::string("\"url not allowed on the configured scope: ") + r.url + "\"");
  }
  // The address alone would be allowed. Naming the program to open it with is what gets the call
  // refused.
  EXPECT_FALSE(
      shell.call("plugin:opener|open_url", R"({"url":"https://x.io","with":"firefox"})").ok);
  // The four accepted addresses in call order: none of the refused ones got as far as the runtime.
  EXPECT_EQ(shell.runtime->opened_urls(),
            (std::vector<std::string>{"https://app.kestro.io/org", "mailto:help@kestro.io",
                                      "tel:+41000", "http://example.com"}));

  ASSERT_TRUE(
      shell.call("plugin:opener|reveal_item_in_dir", R"({"path":"/home/me/Kestro/a.txt"})").ok);
  // A relative path is refused, since its meaning would depend on the working directory of the
  // process.
  EXPECT_FALSE(shell.call("plugin:opener|reveal_item_in_dir", R"({"path":"relative/a.txt"})").ok);
  EXPECT_EQ(shell.runtime->revealed_paths(),
            (std::vector<std::filesystem::path>{"/home/me/Kestro/a.txt"}));
  // Here the table refuses the command itself, before any path is looked at, hence the different
  // message.
  EXPECT_EQ(shell.call("plugin:opener|open_path", R"({"path":"/etc"})").json,
            R"("Command plugin:opener|open_path not allowed by ACL")");
}

TEST(OpenerPlugin, RefusesAPageOfAnotherOrigin) {
  Shell shell;
  const auto answer = shell.runtime->invoke("plugin:opener|open_url", R"({"url":"https://x.io"})",
                                            "main", "http://127.0.0.1:8080");
  // The address has an allowed scheme, so the origin alone decides. The call is dropped without an
  // answer, unlike a refusal by scope.
  EXPECT_FALSE(answer.answered);
  EXPECT_TRUE(shell.runtime->opened_urls().empty());
}

TEST(DeepLinkPlugin, AFirstLaunchWithALinkEmitsItOnceTheLoopRuns) {
  // Only the third argument counts as a link. Its scheme matches in capitals and is passed on as
  // written, while the flag, the https address and the bare "kestro:" are left out.
  Shell shell({"/opt/kestro-desktop", "--flag", "KESTRO://callback?code=c&state=s", "https://x.io",
               "kestro:"});
  // Nothing before the loop runs: the setup's listener must be in place first.
  EXPECT_TRUE(shell.deep_links.empty());
  shell.runtime->drain();
  EXPECT_EQ(shell.deep_links,
            (std::vector<std::string>{R"(["KESTRO://callback?code=c&state=s"])"}));
  // The page and the C++ listener both see the link, and it is emitted once.
  ASSERT_EQ(shell.runtime->page_events().size(), 1u);
  EXPECT_EQ(shell.runtime->page_events()[0].name, "deep-link://new-url");
  // The link can still be asked for after the event has gone out, which helps a page that loads
  // later.
  EXPECT_EQ(shell.call("plugin:deep-link|get_current").json,
            R"(["KESTRO://callback?code=c&state=s"])");
}

TEST(DeepLinkPlugin, ALaunchWithoutLinksEmitsNothing) {
  // Near misses: a scheme that only starts with the same letters, and the right scheme behind
  // dashes.
  Shell shell({"/opt/kestro-desktop", "kestrel://x", "--kestro:"});
  shell.runtime->drain();
  EXPECT_TRUE(shell.deep_links.empty());
  EXPECT_TRUE(shell.runtime->page_events().empty());
  // Without a link the answer is null, not an empty list.
  EXPECT_EQ(shell.call("plugin:deep-link|get_current").json, "null");
  // The first argument is skipped even when it looks like a link, because it names the program.
  EXPECT_EQ(DeepLinkPlugin::links_in({"kestro://a"}, {"kestro"}),
            std::vector<std::string>{});  // the program itself
}

}  // namespace
}  // namespace kestro::shell
