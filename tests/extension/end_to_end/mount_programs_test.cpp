// What people's programs write in the folder reaches the service whole, once, and reads back
// as written at once: copies of trees, editors' saves, appends and truncations, refusals at
// the call, a folder that is a program's working folder, changes on the service and kills at
// the worst moment. Each result is checked at the fake service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <set>

#include "extension/end_to_end/mount_fixture.h"
#include "platform/fileprovider/mount/limits.h"

namespace kestro::extension::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A small tree of the test's own: three folders, files of 0 B to 300 KB.
std::map<std::string, std::string> make_tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const char* folder : {"t", "t/a", "t/a/b"}) fs::create_directories(root / folder);
  int n = 0;
  for (const char* folder : {"t", "t/a", "t/a/b"}) {
    for (int i = 0; i < 4; ++i, ++n) {
      const std::string relative = std::string(folder) + "/f" + std::to_string(i) + ".txt";
      std::string contents(static_cast<std::size_t>(n == 5 ? 0 : n * 25'000 + 7), 'a' + n % 26);
      std::ofstream(root / relative, std::ios::binary) << contents;
      files[relative] = contents;
    }
  }
  return files;
}

TEST_F(MountEndToEnd, CopiedTreesReachTheServiceWholeAndOnce) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  const fs::path local = home_ / "local";
  const std::map<std::string, std::string> tree = make_tree(local);
  ok_output({"tar", "-C", local.string(), "-cf", (home_ / "tree.tar").string(), "t"});
  ok_output({"cp", "-r", (local / "t").string(), at("Acme/Engineering/copied").string()});
  ok_output({"mkdir", at("Acme/Engineering/untarred").string()});
  ok_output({"tar", "-C", at("Acme/Engineering/untarred").string(), "-xf",
             (home_ / "tree.tar").string()});
  ok_output({"rsync", "-a", (local / "t").string() + "/", at("Acme/Design/synced").string()});
  // Right away, before anything reached the service, every file reads back as written.
  for (const auto& [relative, contents] : tree) {
    const std::string inner = relative.substr(2);
    EXPECT_EQ(read_file(at("Acme/Engineering/copied/" + inner)), contents) << inner;
    EXPECT_EQ(read_file(at("Acme/Engineering/untarred/" + relative)), contents) << relative;
    EXPECT_EQ(read_file(at("Acme/Design/synced/" + inner)), contents) << inner;
  }
  std::vector<std::string> expected = {
      "w1:docs/",     "w1:docs/specs/", "w1:docs/plan.pdf", "w1:README.md", "w1:old.txt",
      "w1:trash.txt", "w2:keep.txt",    "s1:shared.txt",    "s1:Handouts/", "s1:Handouts/h1.txt",
      "w1:copied/",   "w1:untarred/",   "w1:untarred/t/",   "w2:synced/"};
  for (const char* folder : {"a/", "a/b/"}) {
    expected.push_back(std::string("w1:copied/") + folder);
    expected.push_back(std::string("w1:untarred/t/") + folder);
    expected.push_back(std::string("w2:synced/") + folder);
  }
  for (const auto& [relative, contents] : tree) {
    const std::string inner = relative.substr(2);
    expected.push_back("w1:copied/" + inner);
    expected.push_back("w1:untarred/" + relative);
    expected.push_back("w2:synced/" + inner);
  }
  ASSERT_NO_FATAL_FAILURE(settle_into(expected));
  // Each file once, with its bytes.
  const std::size_t uploads =
      fake_.account().read([](const AccountData& d) { return d.uploads.size(); });
  EXPECT_EQ(uploads, 3 * tree.size());  // the empty file too
  EXPECT_EQ(fake_.account().read([](const AccountData& d) {
    std::map<std::string, std::string> by_name;
    for (const FakeNode& n : d.nodes)
      if (!n.is_folder && n.name.starts_with("f")) by_name[n.container_id + n.name] += n.contents;
    return by_name.size();
  }),
            8u);  // four names in each of the two workspaces, with no stray temporary names
  // A second rsync, after the sync brought the files back: the same contents reach the
  // service as nothing new.
  sync_and_signal();
  const std::string before = jobs();
  ok_output({"rsync", "-a", (local / "t").string() + "/", at("Acme/Design/synced").string()});
  ASSERT_NO_FATAL_FAILURE(run_processors_until_idle());
  EXPECT_EQ(jobs(), before);
  EXPECT_EQ(fake_.account().read([](const AccountData& d) { return d.uploads.size(); }), uploads);
}

TEST_F(MountEndToEnd, EditorsSavesEndAsOneModificationOfTheOriginal) {
  node("w1", "vimmed", "", "vimmed.txt", false);
  node("w1", "sedded", "", "sedded.txt", false);
  node("w1", "pythoned", "", "pythoned.txt", false);
  node("w1", "slow", "", "slow.txt", false);
  node("w1", "locked", "", "locked.txt", false);
  fake_.account().update([](AccountData& data) {
    for (FakeNode& n : data.nodes)
      if (n.name.ends_with("ed.txt") || n.name == "slow.txt") n.contents = "old text of " + n.name;
  });
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  const std::string dir = at("Acme/Engineering").string();
  // vim with its defaults: the original renamed to "vimmed.txt~", the new file written,
  // the backup deleted.
  ok_output({"vim", "-N", "-u", "NONE", "-i", "NONE", "-n", "-es", "-c", "%s/old/new/", "-c", "wq",
             dir + "/vimmed.txt"});
  ok_output({"sed", "-i", "s/old/new/", dir + "/sedded.txt"});
  ok_output({"python3", "-c",
             "import os\n"
             "with open('" +
                 dir +
                 "/.pythoned.txt.tmp', 'w') as f: f.write('new text of pythoned.txt')\n"
                 "os.replace('" +
                 dir + "/.pythoned.txt.tmp', '" + dir + "/pythoned.txt')\n"});
  // A temporary file renamed over the original long after it was written (its creation on
  // the service was under way by then).
  write_through("Acme/Engineering/.slow.txt.swp", "new text of slow.txt");
  std::this_thread::sleep_for(2s);
  fs::rename(at("Acme/Engineering/.slow.txt.swp"), at("Acme/Engineering/slow.txt"));
  // An office suite's save: a lock file beside it while it saves through a temporary name.
  write_through("Acme/Engineering/.~lock.locked.txt#", "me");
  write_through("Acme/Engineering/locked.txt.tmp", "new text of locked.txt");
  fs::rename(at("Acme/Engineering/locked.txt.tmp"), at("Acme/Engineering/locked.txt"));
  fs::remove(at("Acme/Engineering/.~lock.locked.txt#"));

  for (const char* name : {"vimmed.txt", "sedded.txt", "pythoned.txt", "slow.txt"})
    EXPECT_EQ(read_file(at(std::string("Acme/Engineering/") + name)),
              std::string("new text of ") + name + (std::string(name) == "vimmed.txt" ? "\n" : ""))
        << name;
  EXPECT_THAT(names("Acme/Engineering"),
              UnorderedElementsAreArray({"docs", "README.md", "old.txt", "trash.txt", "vimmed.txt",
                                         "sedded.txt", "pythoned.txt", "slow.txt", "locked.txt"}));
  ASSERT_NO_FATAL_FAILURE(settle_contents("locked.txt", "new text of locked.txt"));
  ASSERT_NO_FATAL_FAILURE(settle_contents("slow.txt", "new text of slow.txt"));
  EXPECT_EQ(service_contents("vimmed.txt"), "new text of vimmed.txt\n");
  EXPECT_EQ(service_contents("sedded.txt"), "new text of sedded.txt");
  EXPECT_EQ(service_contents("pythoned.txt"), "new text of pythoned.txt");
  // The same items, with their history: no rename, deletion or creation went out, and no
  // temporary name stayed.
  for (const char* id : {"vimmed", "sedded", "pythoned", "slow", "locked"}) {
    EXPECT_EQ(service_id(std::string(id) + ".txt"), id);
  }
  sync_and_signal();
  ASSERT_NO_FATAL_FAILURE(run_processors_until_idle());
  EXPECT_THAT(jobs(), Not(HasSubstr("rename"))) << jobs();
  EXPECT_EQ(service_id("vimmed.txt~"), "");
  EXPECT_EQ(service_id(".slow.txt.swp"), "") << jobs();
  EXPECT_EQ(service_id("locked.txt.tmp"), "");
  EXPECT_EQ(requests_naming(".~lock."), 0u);
}

TEST_F(MountEndToEnd, WhatWasWrittenReadsBackAtOnceWithItsSize) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  const std::string readme = service_contents("README.md");
  const std::string trash = service_contents("trash.txt");
  // An append with ">>", and a longer text written over a file.
  write_through("Acme/Engineering/README.md", " and more", O_WRONLY | O_APPEND);
  EXPECT_EQ(read_file(at("Acme/Engineering/README.md")), readme + " and more");
  EXPECT_EQ(fs::file_size(at("Acme/Engineering/README.md")), readme.size() + 9);
  const std::string longer(5000, 'L');
  write_through("Acme/Engineering/old.txt", longer);
  EXPECT_EQ(read_file(at("Acme/Engineering/old.txt")), longer);
  // An editor that reads the file again and saves it again keeps all of the first save.
  const std::string reread = read_file(at("Acme/Engineering/old.txt"));
  write_through("Acme/Engineering/old.txt", reread + "!");
  // A new file appended to after its creation went out.
  write_through("Acme/Engineering/new.txt", "abc");
  std::this_thread::sleep_for(1500ms);
  write_through("Acme/Engineering/new.txt", "def", O_WRONLY | O_APPEND);
  EXPECT_EQ(read_file(at("Acme/Engineering/new.txt")), "abcdef");
  // truncate by path, and an open with O_TRUNC that writes nothing for a moment.
  ok_output({"truncate", "-s", "4", at("Acme/Engineering/trash.txt").string()});
  EXPECT_EQ(fs::file_size(at("Acme/Engineering/trash.txt")), 4u);

  ASSERT_NO_FATAL_FAILURE(settle_contents("README.md", readme + " and more"));
  ASSERT_NO_FATAL_FAILURE(settle_contents("old.txt", longer + "!"));
  ASSERT_NO_FATAL_FAILURE(settle_contents("new.txt", "abcdef"));
  ASSERT_NO_FATAL_FAILURE(settle_contents("trash.txt", trash.substr(0, 4)));
  // After the service has them, they still read as written.
  sync_and_signal();
  EXPECT_EQ(read_file(at("Acme/Engineering/old.txt")), longer + "!");
  EXPECT_EQ(read_file(at("Acme/Engineering/new.txt")), "abcdef");
}

TEST_F(MountEndToEnd, WhatCannotBeKeptIsRefusedAtTheCall) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  const std::vector<std::string> before = service_tree();
  const std::vector<std::string> engineering = names("Acme/Engineering");
  struct Refusal {
    const char* what;
    std::function<int()> call;
    int expected;
  };
  auto create = [&](const std::string& relative) {
    return [this, relative] {
      return ::open(at(relative).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    };
  };
  auto make_folder = [&](const std::string& relative) {
    return [this, relative] { return ::mkdir(at(relative).c_str(), 0755); };
  };
  auto move = [&](const std::string& from, const std::string& to) {
    return [this, from, to] { return ::rename(at(from).c_str(), at(to).c_str()); };
  };
  const std::string docs = at("Acme/Engineering/docs").string();
  for (const Refusal& r : std::vector<Refusal>{
           {"a file at the root", create("x.txt"), EACCES},
           {"a folder at the root", make_folder("X"), EACCES},
           {"a file at the organisation level", create("Acme/x.txt"), EACCES},
           {"a folder at the organisation level", make_folder("Acme/X"), EACCES},
           {"a file in Shared with me", create("Shared with me/x.txt"), EACCES},
           {"a folder in Shared with me", make_folder("Shared with me/X"), EACCES},
           {"a workspace's folder moved to the organisation level",
            move("Acme/Engineering/docs", "Acme/docs"), EACCES},
           {"a file moved into Shared with me",
            move("Acme/Engineering/old.txt", "Shared with me/old.txt"), EACCES},
           {"a file named with a newline", create("Acme/Engineering/line\nbreak.txt"), EINVAL},
           {"a file named with a tab", create("Acme/Engineering/tab\there.txt"), EINVAL},
           {"a file named with a blank alone", create("Acme/Engineering/ "), EINVAL},
           {"a folder named with a newline", make_folder("Acme/Engineering/new\nline"), EINVAL},
           {"a folder named with blanks alone", make_folder("Acme/Engineering/   "), EINVAL},
           {"a rename to a name with a control character",
            move("Acme/Engineering/old.txt", "Acme/Engineering/old\x7f.txt"), EINVAL},
           {"rmdir of a folder with items", [&] { return ::rmdir(docs.c_str()); }, ENOTEMPTY},
           {"a hard link",
            [&] { return ::link((docs + "/plan.pdf").c_str(), (docs + "/l.pdf").c_str()); }, EPERM},
           {"a symbolic link", [&] { return ::symlink("plan.pdf", (docs + "/s.pdf").c_str()); },
            EPERM},
       }) {
    errno = 0;
    const int result = r.call();
    if (result > 0) ::close(result);
    EXPECT_LT(result, 0) << r.what;
    EXPECT_EQ(errno, r.expected) << r.what << ": " << std::strerror(errno);
  }
  // Nothing of them is listed, and nothing reached the service.
  EXPECT_THAT(names(""), UnorderedElementsAreArray({"Acme", "Shared with me"}));
  EXPECT_THAT(names("Acme"), UnorderedElementsAreArray({"Engineering", "Design"}));
  EXPECT_THAT(names("Shared with me"), UnorderedElementsAreArray({"Handbook"}));
  EXPECT_EQ(names("Acme/Engineering"), engineering);
  EXPECT_THAT(names("Acme/Engineering/docs"), UnorderedElementsAreArray({"plan.pdf", "specs"}));
  // The organisations' and shares' folders say so: they are not writable.
  for (const char* folder : {"", "Acme", "Shared with me"})
    EXPECT_EQ(fs::status(at(folder)).permissions() & fs::perms::owner_write, fs::perms::none)
        << folder;
  EXPECT_NE(fs::status(at("Acme/Engineering")).permissions() & fs::perms::owner_write,
            fs::perms::none);

  // Names the extension excludes stay readable files of the mount alone, for as long as it
  // runs: past the time after which the kernel is told to let the folder's files go.
  for (const char* name : {".DS_Store", "desktop.ini", "._notes.txt"})
    write_through(std::string("Acme/Engineering/") + name, std::string("kept ") + name);
  std::this_thread::sleep_for(2s);
  ASSERT_NO_FATAL_FAILURE(run_processors_until_idle());
  for (const char* name : {".DS_Store", "desktop.ini", "._notes.txt"})
    EXPECT_EQ(read_file(at(std::string("Acme/Engineering/") + name)), std::string("kept ") + name);
  const auto past_release =
      std::chrono::steady_clock::now() + platform::fileprovider::mount::kIdleEntryRelease + 10s;
  while (std::chrono::steady_clock::now() < past_release) {
    std::this_thread::sleep_for(5s);
    sync_and_signal();
  }
  for (const char* name : {".DS_Store", "desktop.ini", "._notes.txt"}) {
    EXPECT_EQ(read_file(at(std::string("Acme/Engineering/") + name)), std::string("kept ") + name)
        << name << "\n"
        << process_->log_text();
    EXPECT_THAT(names("Acme/Engineering"), ::testing::Contains(name));
  }
  EXPECT_EQ(service_tree(), before);
  EXPECT_EQ(jobs(), "");
}

TEST_F(MountEndToEnd, ANewFileWhoseCloseFailedOnAFullDiskIsNotListed) {
  // The journal on a small disk of its own, which the file fills.
  const fs::path journal = home_ / "tmp" / "mount-writes";
  fs::create_directories(journal);
  ASSERT_EQ(
      run({"mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", journal.string()}).status,
      0);
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } unmount{[&] { run({"umount", "-l", journal.string()}); }};
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  const std::vector<std::string> listed = names("Acme/Engineering");
  const std::string too_much(256 * 1024, 'f');
  const int fd = ::open(at("Acme/Engineering/full.bin").c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  bool write_failed = false;
  for (std::size_t at_byte = 0; at_byte < too_much.size();) {
    const ssize_t n = ::write(fd, too_much.data() + at_byte, too_much.size() - at_byte);
    if (n <= 0) {
      write_failed = true;
      break;
    }
    at_byte += static_cast<std::size_t>(n);
  }
  EXPECT_TRUE(write_failed);
  errno = 0;
  EXPECT_EQ(::close(fd), -1);
  EXPECT_NE(errno, 0) << std::strerror(errno);
  EXPECT_FALSE(fs::exists(at("Acme/Engineering/full.bin")));
  EXPECT_EQ(names("Acme/Engineering"), listed);
  std::this_thread::sleep_for(1s);
  ASSERT_NO_FATAL_FAILURE(run_processors_until_idle());
  EXPECT_EQ(service_id("full.bin"), "");
  EXPECT_EQ(uploads_of("full.bin"), 0u);
  // The room it took is free again: the next file is kept.
  write_through("Acme/Engineering/small.txt", "fits");
  ASSERT_NO_FATAL_FAILURE(settle_contents("small.txt", "fits"));
}

TEST_F(MountEndToEnd, FilesWrittenOneByOneIntoANewWorkingFolderAllArrive) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  ok_output({"mkdir", at("Acme/Engineering/work").string()});
  // The program stays in its folder while the folder reaches the service and comes back
  // under the service's identifier.
  std::thread writer([&] {
    Ran ran = run({"sh", "-c",
                   "cd '" + at("Acme/Engineering/work").string() +
                       "' && for i in $(seq 1 30); do echo \"line $i\" > f$i.txt || exit 1; "
                       "sleep 0.1; done"});
    EXPECT_EQ(ran.status, 0) << ran.err;
  });
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(500ms);
    run_processors_until_idle(false);
    sync_and_signal();
  }
  writer.join();
  std::vector<std::string> expected = {"w1:docs/",           "w1:docs/specs/", "w1:docs/plan.pdf",
                                       "w1:README.md",       "w1:old.txt",     "w1:trash.txt",
                                       "w2:keep.txt",        "s1:shared.txt",  "s1:Handouts/",
                                       "s1:Handouts/h1.txt", "w1:work/"};
  for (int i = 1; i <= 30; ++i) expected.push_back("w1:work/f" + std::to_string(i) + ".txt");
  ASSERT_NO_FATAL_FAILURE(settle_into(expected));
  EXPECT_EQ(service_contents("f17.txt"), "line 17\n");
  std::vector<std::string> shown;
  for (int i = 1; i <= 30; ++i) shown.push_back("f" + std::to_string(i) + ".txt");
  EXPECT_THAT(names("Acme/Engineering/work"), UnorderedElementsAreArray(shown))
      << process_->log_text();
}

TEST_F(MountEndToEnd, AChangeOnTheServiceRightAfterAWriteLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  ok_output({"mkdir", at("Acme/Engineering/fresh").string()});
  const fs::path local = home_ / "local";
  fs::create_directories(local);
  std::ofstream(local / "moved.txt") << "moved in";
  for (int round = 0; round < 3; ++round) {
    const std::string name = "written" + std::to_string(round) + ".txt";
    write_through("Acme/Engineering/fresh/" + name, "round " + std::to_string(round));
    if (round == 0)
      ok_output({"mv", (local / "moved.txt").string(), at("Acme/Engineering/fresh/").string()});
    std::this_thread::sleep_for(100ms);
    node("w1", "remote" + std::to_string(round), "", "remote" + std::to_string(round) + ".txt",
         false);
    sync_and_signal();
    EXPECT_EQ(read_file(at("Acme/Engineering/fresh/" + name)), "round " + std::to_string(round));
  }
  ASSERT_NO_FATAL_FAILURE(settle_contents("written2.txt", "round 2"));
  ASSERT_NO_FATAL_FAILURE(settle_contents("moved.txt", "moved in"));
  ASSERT_NO_FATAL_FAILURE(settle_contents("written0.txt", "round 0"));
  ASSERT_NO_FATAL_FAILURE(settle_contents("written1.txt", "round 1"));
  EXPECT_EQ(uploads_of("written0.txt"), 1u);
}

TEST_F(MountEndToEnd, AKillRightAfterACloseLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  // The extension killed 50 ms after the close: the next start hands the file over.
  write_through("Acme/Engineering/killed.txt", "written before the kill");
  write_through("Acme/Engineering/README.md", "edited before the kill");
  std::this_thread::sleep_for(50ms);
  process_->kill();
  process_.reset();
  client_.reset();
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  ASSERT_NO_FATAL_FAILURE(settle_contents("killed.txt", "written before the kill"));
  ASSERT_NO_FATAL_FAILURE(settle_contents("README.md", "edited before the kill"));
  // The application gone 50 ms after a close: its extension is told to stop, and hands over
  // what it holds before it ends.
  write_through("Acme/Engineering/stopped.txt", "written before the stop");
  std::this_thread::sleep_for(50ms);
  process_->stop();
  process_.reset();
  client_.reset();
  ASSERT_NO_FATAL_FAILURE(settle_contents("stopped.txt", "written before the stop"));
  EXPECT_EQ(uploads_of("killed.txt"), 1u);
  EXPECT_EQ(uploads_of("stopped.txt"), 1u);
}

TEST_F(MountEndToEnd, ANewFileRenamedBeforeItsUploadEndsUnderItsLastName) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  write_through("Acme/Engineering/first.txt", "renamed before its upload");
  write_through("Acme/Engineering/going.txt", "moved before its upload");
  std::this_thread::sleep_for(1500ms);  // created by now, its upload still to come
  fs::rename(at("Acme/Engineering/first.txt"), at("Acme/Engineering/last.txt"));
  fs::rename(at("Acme/Engineering/going.txt"), at("Acme/Engineering/docs/gone.txt"));
  EXPECT_EQ(read_file(at("Acme/Engineering/last.txt")), "renamed before its upload");
  ASSERT_NO_FATAL_FAILURE(settle_contents("last.txt", "renamed before its upload"));
  ASSERT_NO_FATAL_FAILURE(settle_contents("gone.txt", "moved before its upload"));
  EXPECT_EQ(service_id("first.txt"), "");
  EXPECT_EQ(service_id("going.txt"), "");
  sync_and_signal();
  EXPECT_THAT(names("Acme/Engineering"), Not(::testing::Contains("first.txt")))
      << ::testing::PrintToString(database_tree()) << "\n"
      << ::testing::PrintToString(service_tree()) << "\njobs: " << jobs() << "\n"
      << kestro::testing::value(db_.connection(),
                                "SELECT group_concat(mutation_type || ' ' || status_category || "
                                "' ' || payload_json, ' | ') FROM mutation_jobs")
      << "\n"
      << process_->log_text() << "\nAPP LOG\n"
      << log_.dump();
  EXPECT_EQ(read_file(at("Acme/Engineering/docs/gone.txt")), "moved before its upload");
}

TEST_F(MountEndToEnd, ChangesRightAfterAnUploadTheMountHasNotHeardOfReachTheItem) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  const std::vector<std::string> made = {"renamed.txt", "moved.txt", "removed.txt", "edited.txt"};
  for (const std::string& name : made) write_through("Acme/Engineering/" + name, "first " + name);
  // Uploaded, and taken in by the sync with no signal to the extension: the mount still knows
  // each file by the temporary identifier the service's item has replaced.
  for (int i = 0; i < 100; ++i) {
    ASSERT_NO_FATAL_FAILURE(run_processors_until_idle(false));
    if (std::all_of(made.begin(), made.end(),
                    [&](const auto& n) { return !service_id(n).empty(); }))
      break;
    std::this_thread::sleep_for(100ms);
  }
  clock_.advance(2s);
  sync::run_sync_cycle(app(), services_);
  ASSERT_EQ(kestro::testing::value(db_.connection(),
                                   "SELECT count(*) FROM workspace_files WHERE name IN "
                                   "('renamed.txt', 'moved.txt', 'removed.txt', 'edited.txt') "
                                   "AND file_id NOT LIKE 'temp_%'"),
            "4");
  fs::rename(at("Acme/Engineering/renamed.txt"), at("Acme/Engineering/renamed later.txt"));
  fs::rename(at("Acme/Engineering/moved.txt"), at("Acme/Engineering/docs/moved.txt"));
  ASSERT_TRUE(fs::remove(at("Acme/Engineering/removed.txt")));
  write_through("Acme/Engineering/edited.txt", " and more", O_WRONLY | O_APPEND);
  // Uploaded and not yet taken in: the changes wait for the sync, which comes a second later.
  for (const char* name : {"waiting.txt", "unwanted.txt"})
    write_through(std::string("Acme/Engineering/") + name, std::string("first ") + name);
  for (int i = 0;
       i < 100 && (service_id("waiting.txt").empty() || service_id("unwanted.txt").empty()); ++i) {
    ASSERT_NO_FATAL_FAILURE(run_processors_until_idle(false));
    std::this_thread::sleep_for(100ms);
  }
  std::thread sync_later([&] {
    std::this_thread::sleep_for(1s);
    clock_.advance(2s);
    sync::run_sync_cycle(app(), services_);
  });
  fs::rename(at("Acme/Engineering/waiting.txt"), at("Acme/Engineering/waited.txt"));
  const bool removed = fs::remove(at("Acme/Engineering/unwanted.txt"));
  sync_later.join();
  EXPECT_TRUE(removed);
  std::vector<std::string> expected = {
      "w1:docs/",      "w1:docs/specs/",     "w1:docs/plan.pdf",     "w1:README.md",
      "w1:old.txt",    "w1:trash.txt",       "w2:keep.txt",          "s1:shared.txt",
      "s1:Handouts/",  "s1:Handouts/h1.txt", "w1:renamed later.txt", "w1:docs/moved.txt",
      "w1:edited.txt", "w1:waited.txt"};
  ASSERT_NO_FATAL_FAILURE(settle_into(expected));
  ASSERT_NO_FATAL_FAILURE(settle_contents("edited.txt", "first edited.txt and more"));
  EXPECT_EQ(read_file(at("Acme/Engineering/renamed later.txt")), "first renamed.txt");
  EXPECT_EQ(read_file(at("Acme/Engineering/docs/moved.txt")), "first moved.txt");
  EXPECT_FALSE(fs::exists(at("Acme/Engineering/removed.txt")));
  EXPECT_EQ(read_file(at("Acme/Engineering/waited.txt")), "first waiting.txt");
}

TEST_F(MountEndToEnd, NamesTheKernelCannotHoldNeverBreakTheirFolder) {
  // Anyone who can name a file in a shared workspace can give it one of these.
  const std::vector<std::string> hostile = {"a/b",      "",        "..", std::string(5000, 'n'),
                                            "twin.txt", "twin.txt"};
  for (std::size_t i = 0; i < hostile.size(); ++i)
    node("w2", "hostile" + std::to_string(i), "", hostile[i], false);
  fake_.account().update([](AccountData& data) {
    for (FakeNode& n : data.nodes)
      if (n.id.starts_with("hostile")) n.contents = "contents of " + n.id;
  });
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  const std::string rows = kestro::testing::value(
      db_.connection(), "SELECT count(*) FROM workspace_files WHERE workspace_id = 'w2'");
  // Every sibling the database holds is listed under a name of its own, and reads as its
  // own contents.
  const std::vector<std::string> listed = names("Acme/Design");
  EXPECT_EQ(std::to_string(listed.size()), rows) << ::testing::PrintToString(listed);
  std::set<std::string> contents;
  for (const std::string& name : listed) contents.insert(read_file(at("Acme/Design/" + name)));
  EXPECT_EQ(contents.size(), listed.size());
  EXPECT_THAT(listed, ::testing::Contains("keep.txt"));
  EXPECT_THAT(listed, ::testing::Contains("twin.txt"));
  // Both twins change on the service: each keeps its own name, read with no listing between.
  std::map<std::string, std::string> twins;  // shown name -> identifier
  for (const std::string& name : listed) {
    const std::string read = read_file(at("Acme/Design/" + name));
    if (name.starts_with("twin.txt")) twins[name] = read.substr(std::string("contents of ").size());
  }
  ASSERT_EQ(twins.size(), 2u);
  fake_.account().update([](AccountData& data) {
    for (FakeNode& n : data.nodes) {
      if (n.name != "twin.txt") continue;
      n.contents = "new contents of " + n.id;
      ++n.version;
      n.modified = "2030-01-01 00:00:00";
    }
  });
  sync_and_signal();
  for (const auto& [name, id] : twins)
    EXPECT_EQ(read_file(at("Acme/Design/" + name)), "new contents of " + id) << name;
}

}  // namespace
}  // namespace kestro::extension::testing
