/*
 * Runs the system against a throwaway home folder and checks both its answers and what it leaves
 * on disk. Adding a domain records it in the registry folder and sees to a root folder under
 * Library/CloudStorage; from then on a manager can be had for it, and signals, the visible path
 * and the temporary folder go through that manager. Adding, removing and signalling answer through
 * completions, and a test takes each answer before the next such call, with nullopt meaning
 * success.
 */
#include "platform/fileprovider/linux_system.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/fileprovider/answers.h"
#include "support/files/temp_dir.h"

namespace kestro::platform::fileprovider {
namespace {

namespace fs = std::filesystem;
using testing::Answers;

// A file that cannot be opened reads as an empty string, so a missing record fails the comparison
// with its expected text.
std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const Domain kDomain{"kestro.sync", "Kestro"};

TEST(LinuxFileProviderSystem, AddRegistersAndMakesTheRootFolderRemoveUnregisters) {
  testing::TempDir home;
  LinuxFileProviderSystem system(home.path());
  Answers answers;
  EXPECT_EQ(system.manager_for_domain(kDomain), nullptr);

  system.add_domain(kDomain, answers.completion());
  EXPECT_EQ(answers.next(), std::nullopt);
  const fs::path registry = home / "Library/Application Support/FileProvider";
  EXPECT_EQ(system.registry_dir(), registry);
  // The record's file is named after the identifier and holds the display name, which also names
  // the root folder below.
  EXPECT_EQ(read(registry / "kestro.sync.domain"), "Kestro\n");
  const fs::path root = home / "Library/CloudStorage/Kestro";
  EXPECT_TRUE(fs::is_directory(root));
  // perms::all is 0777, so only the read, write and execute bits are compared: a root made here
  // must be 0700, closed to group and others.
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_NE(system.manager_for_domain(kDomain), nullptr);

  // Adding again is fine and keeps one registration.
  system.add_domain(kDomain, answers.completion());
  EXPECT_EQ(answers.next(), std::nullopt);

  system.remove_domain(kDomain, answers.completion());
  EXPECT_EQ(answers.next(), std::nullopt);
  EXPECT_EQ(system.manager_for_domain(kDomain), nullptr);
  EXPECT_TRUE(fs::is_directory(root));  // the user's files stay
}

// The root folder found in place is the extension's to check before it mounts there: adding the
// domain leaves it exactly as it is (a folder the extension then refuses keeps its mode), and
// refuses what is not a folder.
TEST(LinuxFileProviderSystem, AnExistingRootIsLeftAsItWasAndOneThatIsNoFolderIsRefused) {
  testing::TempDir home;
  const fs::path root = home / "Library/CloudStorage/Kestro";
  fs::create_directories(root);
  std::ofstream(root / "mine.txt") << "the user's own file";
  // 0751 differs from the 0700 a newly made root gets, so a mode set by add_domain would show.
  fs::permissions(root, fs::perms(0751), fs::perm_options::replace);
  LinuxFileProviderSystem system(home.path());
  Answers answers;
  system.add_domain(kDomain, answers.completion());
  EXPECT_EQ(answers.next(), std::nullopt);
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms(0751));
  EXPECT_EQ(read(root / "mine.txt"), "the user's own file");

  struct Case {
    const char* name;
    std::function<void()> make;
  };
  for (const Case& c :
       std::vector<Case>{{"a file", [&] { std::ofstream(root) << "a file"; }},
                         {"a link", [&] { fs::create_directory_symlink(home / "other", root); }}}) {
    // The first round clears away the folder, the second the plain file. The domain is still
    // registered from above, so its earlier success must not let a repeated add skip the check of
    // the root.
    fs::remove_all(root);
    fs::create_directories(home / "other");
    // Set outright because the mode create_directories gives depends on the umask; a 0700 set
    // through the link would then show in the last check.
    fs::permissions(home / "other", fs::perms(0755), fs::perm_options::replace);
    c.make();
    system.add_domain(kDomain, answers.completion());
    const std::optional<ProviderError> error = answers.next();
    EXPECT_NE(error, std::nullopt) << c.name;
    EXPECT_EQ(fs::status(home / "other").permissions() & fs::perms::all, fs::perms(0755)) << c.name;
  }
}

TEST(LinuxFileProviderSystem, SignalsAreRecordedAndHandedToTheHost) {
  testing::TempDir home;
  // Guards `hosted`, as the callback may run on another thread. Both are declared before the
  // system, so they are destroyed after it and the callback's references stay valid for its whole
  // life.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> hosted;
  LinuxFileProviderSystem system(home.path(), [&](const std::string& d, const std::string& i) {
    std::lock_guard lock(mutex);
    hosted.emplace_back(d, i);
  });
  Answers answers;
  system.add_domain(kDomain, answers.completion());
  ASSERT_EQ(answers.next(), std::nullopt);
  auto manager = system.manager_for_domain(kDomain);
  ASSERT_NE(manager, nullptr);

  manager->signal_enumerator(std::string(kRootContainerItemIdentifier), answers.completion());
  EXPECT_EQ(answers.next(), std::nullopt);
  manager->signal_enumerator("wsf:abc", answers.completion());
  EXPECT_EQ(answers.next(), std::nullopt);
  // A line break would forge a second line in the record.
  manager->signal_enumerator("wsf:a\nwsf:b", answers.completion());
  EXPECT_NE(answers.next(), std::nullopt);

  // One identifier to a line, in the order signalled; the refused one adds nothing.
  EXPECT_EQ(read(system.registry_dir() / "kestro.sync.signals"),
            std::string(kRootContainerItemIdentifier) + "\nwsf:abc\n");
  std::lock_guard lock(mutex);
  EXPECT_EQ(hosted, (std::vector<std::pair<std::string, std::string>>{
                        {"kestro.sync", std::string(kRootContainerItemIdentifier)},
                        {"kestro.sync", "wsf:abc"}}));
}

TEST(LinuxFileProviderSystem, UserVisibleUrlIsTheRootFolder) {
  testing::TempDir home;
  LinuxFileProviderSystem system(home.path());
  Answers answers;
  system.add_domain(kDomain, answers.completion());
  ASSERT_EQ(answers.next(), std::nullopt);

  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::string> path;
  // A separate flag, because a path of nullopt can itself be the answer.
  bool done = false;
  system.manager_for_domain(kDomain)->get_user_visible_url(
      std::string(kRootContainerItemIdentifier),
      [&](std::optional<std::string> p, std::optional<ProviderError>) {
        std::lock_guard lock(mutex);
        path = std::move(p);
        done = true;
        cv.notify_all();
      });
  std::unique_lock lock(mutex);
  // The predicate is checked before sleeping, so an answer that came before this wait is not
  // missed.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; }));
  EXPECT_EQ(path, (home / "Library/CloudStorage/Kestro").string());
}

// The domain's temporary folder (where the extension stages uploads) is never a link: its mode
// would be set on the folder the link names, and the staged copies would land there.
TEST(LinuxFileProviderSystem, ATemporaryFolderThatIsALinkIsRefusedAndItsTargetKeepsItsMode) {
  testing::TempDir home;
  LinuxFileProviderSystem system(home.path());
  Answers answers;
  system.add_domain(kDomain, answers.completion());
  ASSERT_EQ(answers.next(), std::nullopt);
  auto manager = system.manager_for_domain(kDomain);
  ASSERT_NE(manager, nullptr);
  const fs::path temporary = system.registry_dir() / "kestro.sync.tmp";
  ASSERT_EQ(manager->temporary_directory(), temporary);
  EXPECT_EQ(fs::status(temporary).permissions() & fs::perms::all, fs::perms::owner_all);

  fs::remove_all(temporary);
  const fs::path shared = home / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms(0755));
  fs::create_directory_symlink(shared, temporary);
  // This second call has to look at the disk again: a path remembered from the first would hand
  // out the link.
  const auto refused = manager->temporary_directory();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().localized_description.find("symbolic link"), std::string::npos)
      << refused.error().localized_description;
  EXPECT_EQ(fs::status(shared).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_TRUE(fs::is_symlink(temporary));
}

TEST(LinuxFileProviderSystem, RefusesNamesThatAreNotPlainFileNames) {
  testing::TempDir home;
  LinuxFileProviderSystem system(home.path());
  Answers answers;
  // Each pair has one bad half. The identifier becomes part of file names in the registry and the
  // display name names the root folder, so neither may be a path or a dot name. The length 3 keeps
  // the NUL inside the string; without it the literal would end at "a", a plain name.
  for (const Domain& bad : std::vector<Domain>{{"../escape", "Kestro"},
                                               {"kestro.sync", "../../x"},
                                               {"", "Kestro"},
                                               {"..", "Kestro"},
                                               {"kestro.sync", "."},
                                               {std::string("a\0b", 3), "Kestro"}}) {
    system.add_domain(bad, answers.completion());
    EXPECT_NE(answers.next(), std::nullopt) << bad.identifier << " / " << bad.display_name;
    EXPECT_EQ(system.manager_for_domain(bad), nullptr);
  }
  EXPECT_FALSE(fs::exists(home / "escape.domain"));
  EXPECT_FALSE(fs::exists(home / "Library/x"));
}

}  // namespace
}  // namespace kestro::platform::fileprovider
