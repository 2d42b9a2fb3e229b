// The domain's tree mounted by the `KestroFileProvider` process ("--mount") at the domain's
// root folder of the test's HOME, used with ordinary tools (ls, stat, cat, cp, mv, rm, mkdir,
// gio, an editor's save through a temporary name); the changes reach the fake service through
// the main application's background processors, each once. Also: failed and unreachable
// downloads, a file too large for the free space, the process killed mid-read (a dead mount
// until the next start), the main application's signals, another user, an unmount from
// outside, folders that are not mounted over (another user's, a link), and look-ups by name.
//
// The machines that run the tests have /dev/fuse and run as root; without /dev/fuse the tests
// are skipped with a message.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "extension/end_to_end/mount_fixture.h"
#include "extension/limits.h"
#include "platform/fileprovider/mount/kernel_names.h"
#include "platform/fileprovider/mount/limits.h"
#include "platform/fileprovider/mount/stale_mount.h"
#include "support/files/pattern_bytes.h"
#include "support/programs/thread_states.h"
#include "support/sql_reading/container_rows.h"
#include "support/sql_reading/job_rows.h"

namespace kestro::extension::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
namespace fs = std::filesystem;
using kestro::testing::ScriptedAnswer;

TEST_F(MountEndToEnd, OrdinaryToolsListReadAndChangeTheTreeOnce) {
  const std::time_t before_mount = std::time(nullptr);
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  EXPECT_THAT(names(""), UnorderedElementsAreArray({"Acme", "Shared with me"}));
  // The root has no date of the service's: it is dated by the mount, not 1 January 1970.
  struct stat root {};
  ASSERT_EQ(::stat(at("").c_str(), &root), 0) << std::strerror(errno);
  EXPECT_GE(root.st_mtime, before_mount - 1);
  EXPECT_LE(root.st_mtime, std::time(nullptr) + 1);
  EXPECT_THAT(names("Acme/Engineering"),
              UnorderedElementsAreArray({"docs", "README.md", "old.txt", "trash.txt"}));
  const std::string listing = ok_output({"ls", "-l", at("Acme/Engineering").string()});
  EXPECT_THAT(listing, HasSubstr("README.md"));
  EXPECT_THAT(listing, HasSubstr("drwx"));
  const std::string readme = service_contents("README.md");
  EXPECT_EQ(ok_output({"stat", "-c", "%s %F", at("Acme/Engineering/README.md").string()}),
            std::to_string(readme.size()) + " regular file\n");
  EXPECT_EQ(ok_output({"cat", at("Acme/Engineering/README.md").string()}), readme);

  // New files and folders, renames, moves and deletions, each through an ordinary tool.
  const fs::path local = home_ / "local";
  fs::create_directories(local);
  std::ofstream(local / "notes.txt") << "fresh notes";
  std::ofstream(local / "gio.txt") << "copied by gio";
  ok_output({"cp", (local / "notes.txt").string(), at("Acme/Engineering/docs/").string()});
  ok_output({"gio", "copy", (local / "gio.txt").string(), at("Acme/Engineering/gio.txt").string()});
  ok_output({"mkdir", "-p", at("Acme/Engineering/New/Inner").string()});
  ok_output(
      {"mv", at("Acme/Engineering/old.txt").string(), at("Acme/Engineering/renamed.txt").string()});
  ok_output({"mv", at("Acme/Engineering/docs/plan.pdf").string(),
             at("Acme/Engineering/plan.pdf").string()});
  ok_output({"rm", at("Acme/Engineering/trash.txt").string()});
  ok_output({"rm", "-r", at("Shared with me/Handbook/Handouts").string()});
  // Into another container: the item leaves here and the transfer takes it there.
  ok_output({"mv", at("Shared with me/Handbook/shared.txt").string(),
             at("Acme/Design/shared.txt").string()});
  EXPECT_THAT(names("Shared with me/Handbook"), IsEmpty());
  // A name the extension excludes from sync (an office suite's lock file) stays here alone.
  std::ofstream(at("Acme/Engineering/.~lock.README.md#")) << "locked by me";
  // An editor's save: a temporary name in the same folder, renamed over the original.
  {
    std::ofstream temp(at("Acme/Engineering/.goutputstream-A1B2C3"), std::ios::binary);
    temp << "saved readme";
  }
  fs::rename(at("Acme/Engineering/.goutputstream-A1B2C3"), at("Acme/Engineering/README.md"));
  EXPECT_EQ(ok_output({"cat", at("Acme/Engineering/README.md").string()}), "saved readme");
  EXPECT_THAT(names("Acme/Engineering"),
              UnorderedElementsAreArray({"docs", "New", "README.md", "gio.txt", "plan.pdf",
                                         "renamed.txt", ".~lock.README.md#"}));

  ASSERT_NO_FATAL_FAILURE(settle_into(
      {"w1:docs/", "w1:docs/specs/", "w1:docs/notes.txt", "w1:README.md", "w1:gio.txt", "w1:New/",
       "w1:New/Inner/", "w1:renamed.txt", "w1:plan.pdf", "w2:keep.txt", "w2:shared.txt"}));
  EXPECT_EQ(service_contents("README.md"), "saved readme");
  EXPECT_EQ(service_contents("notes.txt"), "fresh notes");
  EXPECT_EQ(service_contents("gio.txt"), "copied by gio");
  // Each change once: one upload of each new file and of the saved file, no temporary name.
  EXPECT_EQ(kestro::testing::value(db_.connection(),
                                   "SELECT group_concat(mutation_type, ',') FROM (SELECT "
                                   "mutation_type FROM mutation_jobs ORDER BY mutation_type)"),
            "delete,delete,delete,mkdir,mkdir,move,rename,transfer");
  EXPECT_EQ(requests_naming("goutputstream"), 0u);
  EXPECT_EQ(requests_naming(".~lock."), 0u);
  EXPECT_EQ(read_file(at("Acme/Engineering/.~lock.README.md#")), "locked by me");
  EXPECT_EQ(kestro::testing::value(db_.connection(),
                                   "SELECT count(*) FROM transfer_history WHERE direction = "
                                   "'upload' AND file_name IN ('README.md', 'notes.txt', "
                                   "'gio.txt') AND status = 'completed'"),
            "3");
}

TEST_F(MountEndToEnd, AFailedDownloadIsAnIoErrorAndTheNextReadTriesAgain) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  fake_.script("GET", "/v1.0/workspace/{container_id}/storage/{node_id}/read",
               ScriptedAnswer::status(500));
  Ran failed = run({"cat", at("Acme/Engineering/README.md").string()});
  EXPECT_NE(failed.status, 0);
  EXPECT_THAT(failed.err, HasSubstr("Input/output error"));
  EXPECT_EQ(ok_output({"cat", at("Acme/Engineering/README.md").string()}),
            service_contents("README.md"));
}

TEST_F(MountEndToEnd, AReadWhileTheServiceIsUnreachableFailsAndDoesNotHang) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  fake_.script("GET", "/v1.0/workspace/{container_id}/storage/{node_id}/read",
               ScriptedAnswer::close().forever());
  Ran failed = run({"cat", at("Acme/Engineering/old.txt").string()});
  EXPECT_NE(failed.status, 0);
  EXPECT_THAT(failed.err, HasSubstr("Input/output error"));
  // The listing comes from the database and keeps working.
  EXPECT_THAT(names("Acme/Engineering"), ::testing::Contains("old.txt"));
}

TEST_F(MountEndToEnd, TheProcessKilledMidReadFailsTheReadLeavesADeadMountAndTheNextStartMounts) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  fake_.script("GET", "/v1.0/workspace/{container_id}/storage/{node_id}/read",
               ScriptedAnswer::hold());
  std::thread reader([&] {
    Ran ran = run({"cat", at("Acme/Engineering/README.md").string()});
    EXPECT_NE(ran.status, 0);
    EXPECT_EQ(ran.status == 128 + 9, false) << "the read hung";
  });
  for (int i = 0; i < 400 && requests_naming("/read") == 0; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_GT(requests_naming("/read"), 0u);
  process_->kill();
  reader.join();
  fake_.release_hangs();
  // The mount stays, dead: every call fails, so that nothing lands in the folder below.
  EXPECT_TRUE(platform::fileprovider::mount::is_our_mount_point(mount_dir()));
  EXPECT_TRUE(platform::fileprovider::mount::answers_not_connected(mount_dir()));
  Ran after = run({"ls", mount_dir().string()});
  EXPECT_NE(after.status, 0);
  EXPECT_THAT(after.err, HasSubstr("Transport endpoint is not connected"));

  process_.reset();
  client_.reset();
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  EXPECT_EQ(ok_output({"cat", at("Acme/Engineering/README.md").string()}),
            service_contents("README.md"));
}

TEST_F(MountEndToEnd, ASignalShowsTheServicesChangeInTheListing) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  EXPECT_THAT(names("Acme/Design"), UnorderedElementsAreArray({"keep.txt"}));
  EXPECT_EQ(ok_output({"stat", "-c", "%s", at("Acme/Design/keep.txt").string()}),
            std::to_string(service_contents("keep.txt").size()) + "\n");
  ok_output({"cat", at("Acme/Design/keep.txt").string()});
  // Changed on the service: a new file and new contents; the sync sees them and signals.
  node("w2", "fresh", "", "fresh.txt", false);
  fake_.account().update([](AccountData& data) {
    for (FakeNode& n : data.nodes) {
      if (n.name == "keep.txt") {
        n.contents = "changed on the service, longer than before";
        ++n.version;
        n.modified = "2030-01-01 00:00:00";
      }
    }
  });
  clock_.advance(2s);
  sync::run_sync_cycle(app(), services_);
  call("signal_enumerator",
       arguments({{"container",
                   std::string(platform::fileprovider::kWorkingSetContainerItemIdentifier)}}));
  EXPECT_THAT(names("Acme/Design"), UnorderedElementsAreArray({"fresh.txt", "keep.txt"}));
  EXPECT_EQ(ok_output({"stat", "-c", "%s", at("Acme/Design/keep.txt").string()}),
            std::to_string(service_contents("keep.txt").size()) + "\n");
  EXPECT_EQ(ok_output({"cat", at("Acme/Design/keep.txt").string()}),
            "changed on the service, longer than before");
}

// The kernel keeps entries and attributes for a few seconds; the signal must drop those of
// items that went away or changed their names on the service, so that a lookup right after
// it sees the service's tree and not the kernel's memory of it.
TEST_F(MountEndToEnd, ASignalDropsTheKernelsEntriesOfDeletedAndRenamedItems) {
  node("w2", "gone", "", "gone.txt", false);
  node("w2", "moving", "", "before.txt", false);
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  for (const char* name : {"gone.txt", "before.txt", "keep.txt"})
    ok_output({"stat", "-c", "%s", at(std::string("Acme/Design/") + name).string()});
  fake_.account().update([](AccountData& data) {
    std::erase_if(data.nodes, [](const FakeNode& n) { return n.name == "gone.txt"; });
    for (FakeNode& n : data.nodes) {
      if (n.name == "before.txt") {
        n.name = "after.txt";
        ++n.version;
      }
    }
  });
  clock_.advance(2s);
  sync::run_sync_cycle(app(), services_);
  call("signal_enumerator",
       arguments({{"container",
                   std::string(platform::fileprovider::kWorkingSetContainerItemIdentifier)}}));
  for (const char* name : {"gone.txt", "before.txt"}) {
    Ran gone = run({"stat", "-c", "%s", at(std::string("Acme/Design/") + name).string()});
    EXPECT_NE(gone.status, 0) << name << " still shows after the signal";
    EXPECT_THAT(gone.err, HasSubstr("No such file")) << name;
  }
  ok_output({"stat", "-c", "%s", at("Acme/Design/after.txt").string()});
  EXPECT_THAT(names("Acme/Design"), UnorderedElementsAreArray({"after.txt", "keep.txt"}));
}

TEST_F(MountEndToEnd, AnotherUserCannotListTheMount) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can play another user here";
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // The folders above the mount let everyone pass, so that only the mount itself refuses.
  for (fs::path dir = mount_dir().parent_path(); dir != home_.path().parent_path();
       dir = dir.parent_path())
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::string folder = at("Acme").string();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
    struct stat st {};
    const bool refused = ::stat(folder.c_str(), &st) != 0 && errno == EACCES;
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another user reached the mount";
  EXPECT_EQ(names("Acme").size(), 2u);  // the user's own listing works
}

TEST_F(MountEndToEnd, AReadThatWouldNotFitTheFreeSpaceFailsWithNoSpaceBeforeAnyDownload) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  kestro::testing::sql(db_.connection(),
                       "UPDATE workspace_files SET size = ? WHERE file_id = 'readme'",
                       {db::BindValue(std::int64_t{1} << 60)});
  Ran failed = run({"cat", at("Acme/Engineering/README.md").string()});
  EXPECT_NE(failed.status, 0);
  EXPECT_THAT(failed.err, HasSubstr("No space left on device"));
  EXPECT_EQ(requests_naming("/read"), 0u);
}

TEST_F(MountEndToEnd, AnUnmountFromOutsideIsToldAndEndsTheProcess) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  // What the file manager's eject does. Right after the mount, the kernel may still be busy
  // with the start's own first look at the folder: an eject then is refused as busy, and is
  // asked again, as a user would.
  Ran ejected = run({"fusermount3", "-u", mount_dir().string()});
  for (int again = 0; again < 50 && ejected.status != 0 &&
                      ejected.err.find("Device or resource busy") != std::string::npos;
       ++again) {
    std::this_thread::sleep_for(100ms);
    ejected = run({"fusermount3", "-u", mount_dir().string()});
  }
  ASSERT_EQ(ejected.status, 0) << ejected.err;
  EXPECT_EQ(process_->output_line({"unmounted "}), "unmounted " + mount_dir().string())
      << process_->log_text();
  EXPECT_EQ(process_->wait_for_exit(30s), 0) << process_->log_text();
  EXPECT_FALSE(platform::fileprovider::mount::is_our_mount_point(mount_dir()));
  Ran listed = run({"ls", "-A", mount_dir().string()});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "");
}

// A mount point that is not the user's own folder is refused, and left exactly as it was: its
// owner, its mode and what it holds.
TEST_F(MountEndToEnd, AFolderThatIsNotTheUsersIsNotMountedOverAndKeepsItsModeAndContents) {
  struct Case {
    const char* name;
    bool foreign;  // owned by another user; else a symbolic link to a folder of the user's
    const char* reason;
  };
  const fs::path target = home_ / "elsewhere";
  for (const Case& c : {Case{"another user's", true, "belongs to another user"},
                        Case{"a link", false, "is a symbolic link"}}) {
    if (c.foreign && ::geteuid() != 0) continue;  // only root can give a folder away here
    if (process_) process_->stop();
    process_.reset();
    client_.reset();
    fs::remove_all(mount_dir());
    fs::remove_all(target);
    fs::create_directories(mount_dir().parent_path());
    const fs::path folder = c.foreign ? mount_dir() : target;
    fs::create_directories(folder);
    if (!c.foreign) fs::create_directory_symlink(target, mount_dir());
    std::ofstream(folder / "theirs.txt") << "their own file";
    ASSERT_EQ(::chmod(folder.c_str(), 0751), 0) << std::strerror(errno);
    if (c.foreign) {
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0) << std::strerror(errno);
    }
    struct stat before {};
    ASSERT_EQ(::stat(folder.c_str(), &before), 0);

    ASSERT_NO_FATAL_FAILURE(start({"--mount", mount_dir().string()}));
    const std::string line = process_->output_line({"mounted ", "mount-failed "});
    EXPECT_THAT(line, HasSubstr("mount-failed ")) << c.name;
    EXPECT_THAT(line, HasSubstr(c.reason)) << c.name;
    EXPECT_FALSE(platform::fileprovider::mount::is_our_mount_point(mount_dir())) << c.name;
    struct stat after {};
    ASSERT_EQ(::stat(folder.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
    EXPECT_EQ(after.st_uid, before.st_uid) << c.name;
    EXPECT_EQ(read_file(folder / "theirs.txt"), "their own file") << c.name;
    EXPECT_FALSE(fs::exists(mount_dir().parent_path() / "Recovered from Kestro")) << c.name;
    if (!c.foreign) {
      EXPECT_TRUE(fs::is_symlink(mount_dir()));
    }
  }
}

TEST_F(MountEndToEnd, ALookUpByNameAsksForThatNameAloneAndEachTwinKeepsItsOwnItem) {
  node("w2", "twin-a", "", "twin.txt", false);
  node("w2", "twin-b", "", "twin.txt", false);
  node("w2", "slashed", "", "a/b", false);
  fake_.account().update([](AccountData& data) {
    for (FakeNode& n : data.nodes)
      if (n.id.starts_with("twin-") || n.id == "slashed") n.contents = "contents of " + n.id;
  });
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  const auto listings_of_the_folder = [&] {
    const std::string log = process_->log_text();
    std::size_t count = 0;
    for (std::size_t at = log.find("enumerateItems for ws:w2:"); at != std::string::npos;
         at = log.find("enumerateItems for ws:w2:", at + 1))
      ++count;
    return count;
  };
  // An item's own name, and a name no child has, are asked for alone: no listing.
  struct stat st {};
  EXPECT_EQ(::stat(at("Acme/Design/keep.txt").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(::stat(at("Acme/Design/missing.txt").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(listings_of_the_folder(), 0u) << process_->log_text();
  // A safe form, and a name two children share, are the listing's to tell.
  EXPECT_EQ(read_file(at("Acme/Design/a\u2215b")), "contents of slashed");
  const std::string first_twin = read_file(at("Acme/Design/twin.txt"));
  EXPECT_GE(listings_of_the_folder(), 1u);
  std::string tagged;
  for (const std::string& name : names("Acme/Design"))
    if (name.starts_with("twin.txt ~")) tagged = name;
  ASSERT_FALSE(tagged.empty());
  const std::string second_twin = read_file(at("Acme/Design/" + tagged));
  EXPECT_THAT((std::vector<std::string>{first_twin, second_twin}),
              UnorderedElementsAreArray({"contents of twin-a", "contents of twin-b"}));
  // A rename of the tagged twin through the mount reaches that twin's own item.
  fs::rename(at("Acme/Design/" + tagged), at("Acme/Design/third.txt"));
  ASSERT_NO_FATAL_FAILURE(settle_contents("third.txt", second_twin));
  EXPECT_EQ(service_id("twin.txt"), first_twin.substr(std::string("contents of ").size()));
}

// The extension hands a folder's listing to the mount in batches as it reads it: across the
// batch's size the mount shows every child in the listing's order (folders, then files), with
// the queued changes laid over, and names the kernel cannot hold under their safe forms, made
// unique across the batches.
TEST_F(MountEndToEnd, AFolderOfAnySizeAgainstTheBatchIsShownWholeInOrder) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  db::Connection& c = db_.connection();
  const std::size_t batch = kEnumerationBatchSize;
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, batch - 1, batch, batch + 1}) {
    SCOPED_TRACE(n);
    const std::string id = "edge" + std::to_string(n);
    kestro::testing::insert_folder(c, {"workspace", "w2", id, "w2", "Edge " + std::to_string(n)});
    struct Child {
      std::string id, name;
      bool folder;
    };
    std::vector<Child> folders, files;
    kestro::testing::sql(c, "BEGIN");
    for (std::size_t i = 0; i < n; ++i) {
      Child child{id + "-" + std::to_string(i), "child " + std::to_string(i), i % 10 == 3};
      if (i == 1) child.name = "a/b";
      if (i == 2) child.name = "";
      if (i + 1 == n && n > 2) child.name = "child 0";  // the first child's twin, batches later
      if (child.folder)
        kestro::testing::insert_folder(c, {"workspace", "w2", child.id, id, child.name});
      else
        kestro::testing::insert_file(c, {"workspace", "w2", child.id, id, child.name});
      (child.folder ? folders : files).push_back(child);
      if (i == n / 2)
        kestro::testing::insert_file(c, {"workspace", "w2", id + "-gone", id, "gone"});
    }
    kestro::testing::sql(c, "COMMIT");
    kestro::testing::JobRow gone;
    gone.container_id = "w2";
    gone.node_id = id + "-gone";
    gone.mutation_type = "delete";
    gone.node_type = "file";
    gone.payload_json = R"({"Delete":{}})";
    kestro::testing::insert_job(c, gone);
    // The rows come in the order of their stored names (the rows of one name as written).
    const auto by_name = [](const Child& a, const Child& b) { return a.name < b.name; };
    std::stable_sort(folders.begin(), folders.end(), by_name);
    std::stable_sort(files.begin(), files.end(), by_name);
    std::vector<Child> order = folders;
    order.insert(order.end(), files.begin(), files.end());
    if (n > 4) {
      // A queued rename shows the new name where the stored name puts the row.
      kestro::testing::JobRow rename;
      rename.container_id = "w2";
      rename.node_id = order.back().id;
      rename.node_type = order.back().folder ? "folder" : "file";
      rename.payload_json = R"({"Rename":{"old_name":"x","new_name":"renamed"}})";
      kestro::testing::insert_job(c, rename);
      order.back().name = "renamed";
    }
    std::vector<std::string> expected;
    std::unordered_set<std::string> taken;
    for (const Child& child : order)
      expected.push_back(platform::fileprovider::mount::unique_kernel_name(
          child.name, (child.folder ? "wsf:" : "wsfile:") + child.id, taken));

    const fs::path folder = at("Acme/Design/Edge " + std::to_string(n));
    DIR* dir = ::opendir(folder.c_str());
    ASSERT_NE(dir, nullptr) << std::strerror(errno) << process_->log_text();
    std::vector<std::string> shown;
    std::size_t folders_seen = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      shown.push_back(name);
      struct stat st {};
      EXPECT_EQ(::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW), 0) << name;
      if (S_ISDIR(st.st_mode)) ++folders_seen;
    }
    ::closedir(dir);
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(folders_seen, folders.size());
    if (n > 2) {
      EXPECT_THAT(shown, ::testing::Contains("a\u2215b"));
      EXPECT_THAT(shown, ::testing::Contains(::testing::StartsWith("(unnamed ")));
      EXPECT_THAT(shown, ::testing::Contains(::testing::StartsWith("child 0 ~")));
    }
  }
}

// The kernel keeps the entries of what was listed (and so the mount's nodes of them) until it
// runs short of memory. Those of a huge folder's files are let go a while after its listing,
// those of any other folder a while after its last use, and the folders read as before
// afterwards.
TEST_F(MountEndToEnd, FoldersLetTheKernelsEntriesGoAfterTheirUseAndReadTheSameAfter) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  db::Connection& c = db_.connection();
  const std::size_t children = platform::fileprovider::mount::kLargeFolderChildren;
  kestro::testing::insert_folder(c, {"workspace", "w2", "huge", "w2", "Huge"});
  kestro::testing::sql(c, "BEGIN");
  for (std::size_t i = 0; i < children; ++i) {
    kestro::testing::FileRow file{"workspace", "w2", "huge-" + std::to_string(i), "huge",
                                  "file " + std::to_string(i) + ".txt"};
    file.size = static_cast<std::int64_t>(i);
    kestro::testing::insert_file(c, file);
  }
  kestro::testing::sql(c, "COMMIT");
  const std::string listing = ok_output({"ls", "-l", at("Acme/Design/Huge").string()});
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 1 + static_cast<long>(children));

  // The entries the mount dropped (passes of at most `most` entries each), and whether it
  // found that the kernel had let those of `folder` go by itself (under memory pressure).
  const auto dropped_up_to = [&](std::size_t most) {
    static const std::regex kDropped("dropped ([0-9]+) entries of folders from the kernel");
    const std::string text = process_->log_text();
    std::size_t sum = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kDropped);
         it != std::sregex_iterator(); ++it)
      if (const std::size_t n = std::stoul((*it)[1].str()); n <= most) sum += n;
    return sum;
  };
  const auto let_go = [&](const std::string& folder) {
    const std::regex held_none("held no file entries of [0-9]+ folder\\(s\\) any more: (.*, )?" +
                               folder + "(,|\n)");
    return std::regex_search(process_->log_text(), held_none);
  };
  const auto deadline = std::chrono::steady_clock::now() +
                        platform::fileprovider::mount::kLargeFolderRelease +
                        std::chrono::seconds(30);
  const auto huge_released = [&] { return dropped_up_to(children) > 0 || let_go("Huge"); };
  while (!huge_released() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(huge_released()) << process_->log_text()
                               << kestro::testing::thread_states(process_->pid());
  EXPECT_EQ(ok_output({"stat", "-c", "%s", at("Acme/Design/Huge/file 4321.txt").string()}),
            "4321\n");
  EXPECT_EQ(names("Acme/Design/Huge").size(), children);

  // A small folder: its files' entries go a while after it was last listed (in one pass or in
  // a few, as their last uses fall; an earlier use's release counts too). The huge folder's
  // passes drop more than it holds.
  const std::string small = ok_output({"ls", "-l", at("Acme/Engineering").string()});
  std::size_t files = 0;
  std::istringstream lines(small);
  for (std::string line; std::getline(lines, line);) files += line.starts_with('-');
  ASSERT_GT(files, 0u);
  const auto small_released = [&] {
    return dropped_up_to(files) >= files || let_go("Engineering");
  };
  const auto idle_deadline = std::chrono::steady_clock::now() +
                             platform::fileprovider::mount::kIdleEntryRelease +
                             std::chrono::seconds(30);
  while (!small_released() && std::chrono::steady_clock::now() < idle_deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(small_released()) << process_->log_text()
                                << kestro::testing::thread_states(process_->pid());
  EXPECT_EQ(ok_output({"ls", "-l", at("Acme/Engineering").string()}), small);
}

}  // namespace
}  // namespace kestro::extension::testing
