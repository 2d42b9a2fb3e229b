// The File Provider UI extension: its action view controller class in this process, the
// extension as its own process, and the File Provider extension's host (itself a process)
// starting it for a custom action.
#include "bin/KestroFileProviderUI/ui_extension.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/json/parse.h"
#include "extension/end_to_end/extension_process.h"
#include "platform/fileprovider/action_ui.h"
#include "platform/fileprovider_ui/framework.h"
#include "support/files/temp_dir.h"

namespace kestro::fileprovider_ui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
namespace ui = platform::fileprovider_ui;

// Drives the action view controller at three levels: by direct Objective-C messages in this
// process, as a spawned program that takes one JSON request per input line, and through the File
// Provider host that starts that program for an action. The spawned runs are judged by exit
// status, by the JSON answers on standard output and by the console lines on standard error. These
// three texts are expected in this order within a process: starting, registered, then one prepared
// line per completed request. The closing tests cover how the program is located and how a failed
// launch is reported.
constexpr const char* kStarting = "[KestroUI] File Provider UI extension starting";
constexpr const char* kRegistered = "[KestroUI] Classes registered, entering extension main";
constexpr const char* kPrepared =
    "[KestroUI] prepareForAction called — completing request immediately";

// The console lines' texts, without the date, program and process prefix of each.
std::vector<std::string> log_texts(const std::string& output) {
  std::vector<std::string> out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    // The first "] " closes the process prefix, so "name[12:34] [KestroUI] x" yields "[KestroUI]
    // x" with its own tag intact. Lines without that mark are dropped.
    const std::size_t end = line.find("] ");
    if (end != std::string::npos) out.push_back(line.substr(end + 2));
  }
  return out;
}

// Blank lines inside the output are kept, but a final newline adds no empty entry, so the size
// equals the number of answers.
std::vector<std::string> lines(const std::string& output) {
  std::vector<std::string> out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A status of -1 means the program could not be started. Otherwise it is the exit code, or 128
// plus the signal number.
struct ProcessRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the UI extension with `input` on its standard input until it ends.
ProcessRun run_ui_extension(const testing::TempDir& dir, const std::string& input,
                            std::vector<std::string> arguments = {}) {
  // Plain files stand in for pipes: the output is read after the program has ended, and a full
  // pipe could block it before then. The names are fixed, so a second run in the same folder
  // replaces the files of the first.
  const std::string in = dir.write_file("stdin.txt", input).string();
  const std::string out = (dir / "stdout.txt").string();
  const std::string err = (dir / "stderr.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The program path has to come first, as argv[0]; the spawn call below also uses it as the file
  // to run.
  arguments.insert(arguments.begin(), KESTRO_FILE_PROVIDER_UI_EXECUTABLE);
  // Holds pointers into the strings of arguments, which must not change from here until the spawn.
  // The null entry marks the end of the list.
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ProcessRun run;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return run;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = dir.read_file("stdout.txt");
  run.err = dir.read_file("stderr.txt");
  return run;
}

TEST(ActionViewController, RegisteredOnceAsSubclassOfTheFrameworkController) {
  ui::load_framework_classes();
  register_action_view_controller_class();
  const objc::Class* cls = action_view_controller_class();
  // Registering again must leave the existing class in place, which the pointer comparisons below
  // confirm.
  register_action_view_controller_class();
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(action_view_controller_class(), cls);
  EXPECT_EQ(objc::Runtime::shared().find_class("KestroActionViewController"), cls);
  EXPECT_EQ(cls->superclass()->name(), "FPUIActionExtensionViewController");
  std::vector<std::string> selectors;
  for (const objc::Method& m : cls->methods()) selectors.push_back(m.selector + " " + m.types);
  // Objective-C type encodings: v is a void result, @: the receiver and selector, and the further
  // @@ the two object arguments.
  EXPECT_THAT(selectors,
              ElementsAre("loadView v@:", "prepareForActionWithIdentifier:itemIdentifiers: v@:@@"));
  // Without instance variables the controller keeps no state of its own between calls.
  EXPECT_TRUE(cls->ivars().empty());

  // The system's calls: an empty view, and the request completed at once.
  objc::Id controller = ui::new_instance("KestroActionViewController");
  objc::Id context = ui::new_extension_context();
  // The context must be attached before the prepare call, since completion is counted on it.
  ui::set_extension_context(controller.get(), context.get());
  objc::send<void>(controller.get(), "loadView");
  objc::Object* view = objc::send<objc::Object*>(controller.get(), "view");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->cls().name(), "NSView");
  const std::string action = "any";
  const std::vector<std::string> items = {"ws:1", "wsf:2", "shares"};
  // The template arguments spell out pointers to const C++ values, and both objects must outlive
  // the call.
  objc::send<void, const std::string*, const std::vector<std::string>*>(
      controller.get(), "prepareForActionWithIdentifier:itemIdentifiers:", &action, &items);
  EXPECT_EQ(ui::completions(context.get()), 1);

  // Without an extension context nothing is completed and nothing fails.
  objc::Id bare = ui::new_instance("KestroActionViewController");
  // There is no expectation after this call; returning from it normally is the whole check.
  objc::send<void, const std::string*, const std::vector<std::string>*>(
      bare.get(), "prepareForActionWithIdentifier:itemIdentifiers:", &action, &items);
}

TEST(ActionViewController, LogLineKeepsPercentSignsBehindThePrefix) {
  testing::TempDir dir;
  const std::string path = (dir / "err.txt").string();
  // Text still buffered for standard error must leave before descriptor 2 is redirected, or it
  // would land in the captured file.
  std::fflush(stderr);
  // Keeps the real standard error open under another number so that it can be put back before the
  // expectations run.
  const int saved = ::dup(2);
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, 2);
  // If the text were used as a format string, %s and %n would read or write through arguments that
  // do not exist.
  ui_extension_log("100% done %s %@ %n");
  ::dup2(saved, 2);
  ::close(file);
  ::close(saved);
  EXPECT_THAT(log_texts(dir.read_file("err.txt")), ElementsAre("[KestroUI] 100% done %s %@ %n"));
  EXPECT_THAT(dir.read_file("err.txt"), HasSubstr(" fileprovider_ui_test["));
}

// The malformed middle line gets an error answer and the process carries on. Registration is
// logged once for the process, and the third answer still says one completion, so the count
// belongs to a request and does not add up.
TEST(UiExtensionProcess, TwoActionsInOneProcessRegisterOnceAndCompleteEach) {
  testing::TempDir dir;
  const ProcessRun run = run_ui_extension(
      dir,
      "{\"action\":\"kestro.desktop.action.open-in-web\",\"items\":[\"ws:1\"]}\n"
      "not a request\n"
      "{\"action\":\"kestro.desktop.action.open-in-web\",\"items\":[\"ws:1\",\"wsf:2\",\"x\"]}\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(log_texts(run.err), ElementsAre(kStarting, kRegistered, kPrepared, kPrepared));
  const auto answers = lines(run.out);
  ASSERT_EQ(answers.size(), 3u) << run.out;
  EXPECT_EQ(answers[0], R"({"completed":true,"completions":1,"view":true})");
  EXPECT_THAT(answers[1], HasSubstr("\"error\""));
  EXPECT_EQ(answers[2], R"({"completed":true,"completions":1,"view":true})");
}

TEST(UiExtensionProcess, PrincipalClassComesFromTheBundleDeclarationOrTheArguments) {
  testing::TempDir dir;
  // The declaration beside the executable names KestroActionViewController (used above); a
  // class that is not an action view controller is refused before any request is read.
  const ProcessRun refused = run_ui_extension(dir, "", {"--principal-class", "NSView"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("NSView is not a registered action view controller class"));
  // Naming the bundle's own class explicitly gives the same answer as leaving the argument out.
  const ProcessRun named = run_ui_extension(dir, "{\"action\":\"a\",\"items\":[]}\n",
                                            {"--principal-class", "KestroActionViewController"});
  EXPECT_EQ(named.status, 0);
  EXPECT_THAT(lines(named.out), ElementsAre(R"({"completed":true,"completions":1,"view":true})"));
}

TEST(UiExtensionLaunch, HostRunsACustomActionThroughTheUiExtension) {
  testing::TempHome home;
  // The File Provider extension's host as its own process in the bundle layout; it finds the
  // UI extension beside itself, and the UI extension's console lines reach the host's
  // standard error.
  extension::testing::ExtensionProcess host(KESTRO_FILE_PROVIDER_EXECUTABLE, home.path() / "fp");
  ASSERT_TRUE(host.start());
  auto client = host.client();
  ASSERT_TRUE(client);
  json::Value arguments = json::Value::object();
  arguments.add("action", "kestro.desktop.action.open-in-web");
  json::Value items = json::Value::array();
  items.push("ws:1");
  items.push("shares");
  arguments.add("items", std::move(items));
  auto first = client->call("prepare_action", arguments);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(first->find("completed")->as_bool(), true);
  EXPECT_EQ(*first->find("completions")->as_i64(), 1);
  // A second call with the same arguments gets a fresh UI extension process, visible below as a
  // second starting line.
  auto second = client->call("prepare_action", arguments);
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(second->find("completed")->as_bool(), true);

  // Refused for its missing arguments without a launch: the log at the end shows two starts for
  // the three calls.
  auto bad = client->call("prepare_action", json::Value::object());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("prepare_action needs"));
  // The host is stopped before its log is read, so the lines of both actions are already there.
  EXPECT_EQ(host.stop(), 0);

  std::vector<std::string> ui_lines;
  // The log may hold the host's own lines as well, so those with the UI tag at position 0 are
  // picked out.
  for (const std::string& text : log_texts(host.log_text()))
    if (text.rfind("[KestroUI] ", 0) == 0) ui_lines.push_back(text);
  EXPECT_THAT(ui_lines,
              ElementsAre(kStarting, kRegistered, kPrepared, kStarting, kRegistered, kPrepared));
}

// Each failure has its own message: the program cannot start, ends without an answer, answers with
// the wrong shape, or runs past the deadline.
TEST(UiExtensionLaunch, MissingOrSilentProgramIsAnError) {
  auto missing = platform::fileprovider::run_action_ui("/nonexistent/KestroFileProviderUI", "a", {},
                                                       std::chrono::seconds(5));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("cannot start the UI extension"));
  // A program that reads nothing and answers nothing.
  auto silent =
      platform::fileprovider::run_action_ui("/bin/true", "a", {"x"}, std::chrono::seconds(5));
  ASSERT_FALSE(silent);
  EXPECT_THAT(silent.error().message(), HasSubstr("answered nothing"));
  // One that echoes the request back, which is no outcome.
  auto echo = platform::fileprovider::run_action_ui("/bin/cat", "a", {}, std::chrono::seconds(5));
  ASSERT_FALSE(echo);
  EXPECT_THAT(echo.error().message(), HasSubstr("not an action outcome"));
  // One that never answers is ended at the deadline.
  testing::TempDir dir;
  // With exec the shell becomes the sleep, so ending the started process leaves no sleeping child
  // behind.
  const fs::path hang = dir.write_file("hang.sh", "#!/bin/sh\nexec sleep 30\n");
  // A script needs the execute permission to be started directly.
  fs::permissions(hang, fs::perms::owner_all);
  // The limit of 300 ms is far below the 30 s sleep, so the deadline is what ends the wait.
  auto slow = platform::fileprovider::run_action_ui(hang, "a", {}, std::chrono::milliseconds(300));
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error().message(), HasSubstr("did not answer in time"));
}

// The bundle is not created here, so the result cannot depend on files being present. Both the
// appex folder and the executable name change, while the PlugIns folder stays the same.
TEST(UiExtensionLaunch, FoundBesideTheFileProviderExtension) {
  EXPECT_EQ(platform::fileprovider::ui_extension_beside(
                "/b/Kestro.app/Contents/PlugIns/KestroFileProvider.appex/Contents/MacOS/"
                "KestroFileProvider"),
            fs::path("/b/Kestro.app/Contents/PlugIns/KestroFileProviderUI.appex/Contents/MacOS/"
                     "KestroFileProviderUI"));
}

}  // namespace
}  // namespace kestro::fileprovider_ui
