// The time between a file's hand-over to the extension and its upload, held open: the main
// application's upload queue runs only when a test steps it, one pass (5 s of its clock) at a
// time, as slowly as the application paces it. Through all of it, every file written reads
// back as written, keeps its name and its inode, and takes appends, rewrites and an editor's
// save; a kill of the extension in the middle loses nothing; and once the service has each
// file, once, with its bytes, nothing of it is left in the mount's journal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "core/hash/sha256.h"
#include "extension/end_to_end/mount_fixture.h"

namespace kestro::extension::testing {
namespace {

class MountWindow : public MountEndToEnd {
 protected:
  // The mount's write journal (the extension's temporary folder is the test's).
  fs::path journal() const { return home_ / "tmp" / "mount-writes"; }
  // The records the journal holds.
  std::size_t journal_records() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& file : fs::directory_iterator(journal(), ec))
      if (file.path().extension() == ".json" || file.path().extension() == ".data") ++n;
    return n;
  }
  // One pass of the upload queue (and of the other processors), then, with `sync`, the main
  // application's sync and its signal.
  void step(bool sync) {
    // A sync may have woken a processor: each is asleep again first.
    if (processors_started_) {
      ASSERT_TRUE(clock_.wait_for_sleepers(3));
    }
    ASSERT_NO_FATAL_FAILURE(run_processors_until([] { return false; }, 1, false));
    if (sync) sync_and_signal();
  }
  // The service's files by path ("w1:a/b.txt") with their bytes.
  std::map<std::string, std::string> service_files() const {
    return fake_.account().read([](const AccountData& d) {
      std::map<std::pair<std::string, std::string>, const FakeNode*> by_id;
      for (const FakeNode& n : d.nodes) by_id[{n.container_id, n.id}] = &n;
      std::map<std::string, std::string> out;
      for (const FakeNode& n : d.nodes) {
        if (n.is_folder) continue;
        std::string path = n.name;
        for (std::string parent = n.parent_id; !parent.empty();) {
          const FakeNode* p = by_id.at({n.container_id, parent});
          path = p->name + "/" + path;
          parent = p->parent_id;
        }
        out[n.container_id + ":" + path] = n.contents;
      }
      return out;
    });
  }
  // Every file reads back as `files` says (by path below the mount), with its size and the
  // inode it had; failures name the moment.
  void expect_reads(const std::map<std::string, std::string>& files,
                    std::map<std::string, ino_t>& inodes, const std::string& when) {
    for (const auto& [relative, contents] : files) {
      struct stat st {};
      ASSERT_EQ(::stat(at(relative).c_str(), &st), 0)
          << relative << " " << when << ": " << std::strerror(errno);
      EXPECT_EQ(st.st_size, static_cast<off_t>(contents.size())) << relative << " " << when;
      auto [known, made] = inodes.emplace(relative, st.st_ino);
      EXPECT_EQ(known->second, st.st_ino) << relative << " changed its inode " << when;
      const int fd = ::open(at(relative).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << relative << " " << when << ": " << std::strerror(errno);
      std::string read(contents.size() + 1, '\0');
      std::size_t got = 0;
      for (ssize_t n = 0; (n = ::read(fd, read.data() + got, read.size() - got)) > 0;)
        got += static_cast<std::size_t>(n);
      const int error = errno;
      ::close(fd);
      read.resize(got);
      EXPECT_EQ(read, contents) << relative << " " << when << ": " << std::strerror(error);
    }
  }
  // Steps the queue and the sync until the service holds every one of `files` (a path below
  // the mount's workspace, "w1:" + path) and the journal is empty, reading them all back after
  // every step.
  void settle_reading(const std::map<std::string, std::string>& files,
                      const std::map<std::string, std::string>& at_service,
                      std::map<std::string, ino_t>& inodes) {
    auto arrived = [&] {
      const std::map<std::string, std::string> held = service_files();
      for (const auto& [path, contents] : at_service) {
        auto found = held.find(path);
        if (found == held.end() || found->second != contents) return false;
      }
      return true;
    };
    for (int i = 0; i < 300 && !(arrived() && journal_records() == 0); ++i) {
      ASSERT_NO_FATAL_FAILURE(step(i % 3 == 2));
      ASSERT_NO_FATAL_FAILURE(expect_reads(files, inodes, "after step " + std::to_string(i)));
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_TRUE(arrived()) << process_->log_text();
    EXPECT_EQ(journal_records(), 0u) << "buffers were left behind\n" << process_->log_text();
    expect_reads(files, inodes, "once confirmed");
  }
  // Waits until the extension has taken every file written (none is a file of the mount alone
  // any more): its upload job is queued.
  void wait_taken(std::size_t uploads) {
    for (int i = 0; i < 200; ++i) {
      if (kestro::testing::value(db_.connection(), "SELECT count(*) FROM upload_jobs") ==
          std::to_string(uploads))
        return;
      std::this_thread::sleep_for(25ms);
    }
    FAIL() << "the extension took fewer than " << uploads << " files\n" << process_->log_text();
  }
  // git in `repo`, with a fixed identity and without fsync (the mount's writes are tested, not
  // the disk's); its output.
  std::string git_in(const std::string& repo, std::vector<std::string> args) {
    args.insert(args.begin(),
                {"git", "-C", repo, "-c", "user.name=Test", "-c", "user.email=test@kestro.test",
                 "-c", "init.defaultBranch=main", "-c", "core.fsync=none"});
    return ok_output(std::move(args));
  }
};

// Three folders of three files, 1 B to 300 KB.
std::map<std::string, std::string> small_tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  int n = 0;
  for (const char* folder : {"t", "t/a", "t/a/b"}) {
    fs::create_directories(root / folder);
    for (int i = 0; i < 3; ++i, ++n) {
      const std::string relative = std::string(folder) + "/f" + std::to_string(i) + ".dat";
      std::string contents(static_cast<std::size_t>(n * 37'000 + 1), static_cast<char>('a' + n));
      std::ofstream(root / relative, std::ios::binary) << contents;
      files[relative] = contents;
    }
  }
  return files;
}

TEST_F(MountWindow, CopiedTreesReadBackFromTheirCloseUntilTheServiceHasThem) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  const fs::path local = home_ / "local";
  const std::map<std::string, std::string> tree = small_tree(local);
  ok_output({"tar", "-C", local.string(), "-cf", (home_ / "tree.tar").string(), "t"});
  ok_output({"cp", "-r", (local / "t").string(), at("Acme/Engineering/copied").string()});
  ok_output({"mkdir", at("Acme/Engineering/untarred").string()});
  ok_output({"tar", "-C", at("Acme/Engineering/untarred").string(), "-xf",
             (home_ / "tree.tar").string()});
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> at_service;
  for (const auto& [relative, contents] : tree) {
    files["Acme/Engineering/copied/" + relative.substr(2)] = contents;
    files["Acme/Engineering/untarred/" + relative] = contents;
    at_service["w1:copied/" + relative.substr(2)] = contents;
    at_service["w1:untarred/" + relative] = contents;
  }
  std::map<std::string, ino_t> inodes;
  ASSERT_NO_FATAL_FAILURE(expect_reads(files, inodes, "at once"));
  // Handed over, every upload still to come: the window the queue's pace holds open.
  ASSERT_NO_FATAL_FAILURE(wait_taken(files.size()));
  ASSERT_NO_FATAL_FAILURE(expect_reads(files, inodes, "once handed over"));
  // A listing and a checksum of everything, as a program checks a copy.
  const std::string sums =
      ok_output({"sha256sum", at("Acme/Engineering/copied/a/b/f0.dat").string(),
                 at("Acme/Engineering/untarred/t/f2.dat").string()});
  EXPECT_THAT(sums, ::testing::HasSubstr(hash::Sha256::of(tree.at("t/a/b/f0.dat"))));
  EXPECT_THAT(sums, ::testing::HasSubstr(hash::Sha256::of(tree.at("t/f2.dat"))));
  ASSERT_NO_FATAL_FAILURE(settle_reading(files, at_service, inodes));
  // Each file reached the service once.
  EXPECT_EQ(fake_.account().read([](const AccountData& d) { return d.uploads.size(); }),
            files.size());
}

TEST_F(MountWindow, AppendsAndRewritesDuringTheWindowAndRightAfterTheUploadEachEndRight) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  write_through("Acme/Engineering/log.txt", "one");
  write_through("Acme/Engineering/rewritten.txt", "first version");
  ASSERT_NO_FATAL_FAILURE(wait_taken(2));
  std::map<std::string, ino_t> inodes;
  // Ten seconds after the close, its upload not begun.
  for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(step(false));
  write_through("Acme/Engineering/log.txt", " two", O_WRONLY | O_APPEND);
  write_through("Acme/Engineering/rewritten.txt", "second");
  std::map<std::string, std::string> files = {{"Acme/Engineering/log.txt", "one two"},
                                              {"Acme/Engineering/rewritten.txt", "second"}};
  ASSERT_NO_FATAL_FAILURE(expect_reads(files, inodes, "in the window"));
  ASSERT_NO_FATAL_FAILURE(
      settle_reading(files, {{"w1:log.txt", "one two"}, {"w1:rewritten.txt", "second"}}, inodes));
  // Right after the upload, the same again.
  write_through("Acme/Engineering/log.txt", " three", O_WRONLY | O_APPEND);
  write_through("Acme/Engineering/rewritten.txt", "third");
  files = {{"Acme/Engineering/log.txt", "one two three"},
           {"Acme/Engineering/rewritten.txt", "third"}};
  ASSERT_NO_FATAL_FAILURE(expect_reads(files, inodes, "right after the upload"));
  ASSERT_NO_FATAL_FAILURE(settle_reading(
      files, {{"w1:log.txt", "one two three"}, {"w1:rewritten.txt", "third"}}, inodes));
  EXPECT_EQ(service_files().count("w1:log (1).txt"), 0u);
  EXPECT_LE(uploads_of("log.txt"), 3u);
  EXPECT_LE(uploads_of("rewritten.txt"), 3u);
}

TEST_F(MountWindow, AnEmptyNewFileAndAFileEmptiedAfterItsUploadReachTheServiceEmpty) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  write_through("Acme/Engineering/.gitkeep", "");
  write_through("Acme/Engineering/notes.txt", "some notes");
  std::map<std::string, ino_t> inodes;
  ASSERT_NO_FATAL_FAILURE(settle_reading(
      {{"Acme/Engineering/.gitkeep", ""}, {"Acme/Engineering/notes.txt", "some notes"}},
      {{"w1:.gitkeep", ""}, {"w1:notes.txt", "some notes"}}, inodes));
  // Emptied: it reads empty until the service holds it empty, and after.
  write_through("Acme/Engineering/notes.txt", "");
  ASSERT_NO_FATAL_FAILURE(
      settle_reading({{"Acme/Engineering/notes.txt", ""}}, {{"w1:notes.txt", ""}}, inodes));
  EXPECT_EQ(uploads_of(".gitkeep"), 1u);
  EXPECT_EQ(uploads_of("notes.txt"), 2u);
}

TEST_F(MountWindow, AnEditorsSaveThroughATemporaryNameDuringTheWindowIsOneModification) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  write_through("Acme/Engineering/README.md.swp", "saved by the editor");
  ASSERT_NO_FATAL_FAILURE(wait_taken(1));
  std::this_thread::sleep_for(2s);
  fs::rename(at("Acme/Engineering/README.md.swp"), at("Acme/Engineering/README.md"));
  std::map<std::string, ino_t> inodes;
  const std::map<std::string, std::string> files = {
      {"Acme/Engineering/README.md", "saved by the editor"}};
  ASSERT_NO_FATAL_FAILURE(expect_reads(files, inodes, "after the rename"));
  EXPECT_FALSE(fs::exists(at("Acme/Engineering/README.md.swp")));
  ASSERT_NO_FATAL_FAILURE(settle_reading(files, {{"w1:README.md", "saved by the editor"}}, inodes));
  EXPECT_EQ(service_id("README.md"), "readme");
  EXPECT_EQ(service_id("README.md.swp"), "");
  EXPECT_EQ(uploads_of("README.md"), 1u);
  EXPECT_EQ(uploads_of("README.md.swp"), 0u);
}

TEST_F(MountWindow, GitWorksInTheFolderWhileItsFilesWaitForTheirUpload) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  const std::string repo = at("Acme/Engineering/repo").string();
  ok_output({"mkdir", repo});
  auto git = [&](std::vector<std::string> args) { return git_in(repo, std::move(args)); };
  git({"init", "-q"});
  std::ofstream(fs::path(repo) / "a.txt") << "first file\n";
  std::ofstream(fs::path(repo) / "b.txt") << "second file\n";
  git({"add", "a.txt", "b.txt"});
  git({"commit", "-q", "-m", "first"});
  git({"branch", "side"});
  git({"checkout", "-q", "-b", "topic"});
  std::ofstream(fs::path(repo) / "b.txt", std::ios::app) << "on the topic\n";
  git({"commit", "-q", "-am", "topic"});
  git({"checkout", "-q", "side"});
  std::ofstream(fs::path(repo) / "c.txt") << "on the side\n";
  git({"add", "c.txt"});
  git({"commit", "-q", "-m", "side"});
  git({"merge", "-q", "--no-edit", "topic"});
  git({"fsck", "--full", "--strict"});
  EXPECT_EQ(read_file(fs::path(repo) / "b.txt"), "second file\non the topic\n");
  // The window: a few passes of the queue, with a fsck after each.
  for (int i = 0; i < 6; ++i) {
    ASSERT_NO_FATAL_FAILURE(step(i % 2 == 1));
    git({"fsck", "--full", "--strict"});
    git({"log", "--oneline", "-n", "1"});
  }
  // Until the service has it all: the same tree there, byte for byte.
  std::map<std::string, std::string> local;
  for (const auto& entry : fs::recursive_directory_iterator(repo))
    if (entry.is_regular_file())
      local["w1:repo/" + fs::relative(entry.path(), repo).string()] = read_file(entry.path());
  std::map<std::string, ino_t> inodes;
  std::map<std::string, std::string> files;
  for (const auto& [path, contents] : local)
    if (!contents.empty()) files["Acme/Engineering/" + path.substr(3)] = contents;
  std::map<std::string, std::string> at_service;
  for (const auto& [path, contents] : local)
    if (!contents.empty()) at_service[path] = contents;
  ASSERT_NO_FATAL_FAILURE(settle_reading(files, at_service, inodes));
  git({"fsck", "--full", "--strict"});
  EXPECT_EQ(git({"status", "--porcelain"}), "");
}

// The kernel lets unused entries go whenever it likes (under memory pressure; here it is told
// to), and forgets their inodes: a file that did not change is the same file when it is looked
// up again, with its inode, whether it came from the service or was written here, below
// folders made here that are the service's folders since.
TEST_F(MountWindow, FilesKeepTheirInodesAfterTheKernelForgotThem) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  const std::string repo = at("Acme/Engineering/repo").string();
  ok_output({"mkdir", repo});
  auto git = [&](std::vector<std::string> args) { return git_in(repo, std::move(args)); };
  git({"init", "-q"});
  fs::create_directories(fs::path(repo) / "src" / "lib");
  std::ofstream(fs::path(repo) / "a.txt") << "first file\n";
  std::ofstream(fs::path(repo) / "src" / "lib" / "b.txt") << "second file\n";
  git({"add", "a.txt", "src/lib/b.txt"});
  git({"commit", "-q", "-m", "first"});
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> at_service;
  for (const auto& entry : fs::recursive_directory_iterator(repo)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = fs::relative(entry.path(), repo).string();
    const std::string contents = read_file(entry.path());
    if (contents.empty()) continue;
    files["Acme/Engineering/repo/" + relative] = contents;
    at_service["w1:repo/" + relative] = contents;
  }
  std::map<std::string, ino_t> inodes;
  ASSERT_NO_FATAL_FAILURE(settle_reading(files, at_service, inodes));
  // A file of the service's, listed and read here.
  files["Acme/Engineering/README.md"] = read_file(at("Acme/Engineering/README.md"));
  ASSERT_NO_FATAL_FAILURE(expect_reads(files, inodes, "before the kernel forgot them"));
  for (int round = 0; round < 2; ++round) {
    {
      std::ofstream drop("/proc/sys/vm/drop_caches");
      drop << "2\n";
      if (!drop.flush()) GTEST_SKIP() << "the kernel's entries cannot be dropped here";
    }
    std::this_thread::sleep_for(500ms);  // the kernel's forgets reach the mount
    ASSERT_NO_FATAL_FAILURE(expect_reads(files, inodes, "once the kernel forgot them"));
    // A sync and its signal in between change nothing of it.
    ASSERT_NO_FATAL_FAILURE(step(true));
  }
  EXPECT_EQ(git({"status", "--porcelain"}), "");
  git({"fsck", "--full", "--strict"});
}

// Saved many times before the first upload (git's index is replaced by a rename at each
// command): the uploads land oldest first, and each older version the service shows on the
// way is no later save of its own. The file reads its last bytes all along.
TEST_F(MountWindow, AFileSavedOftenBeforeItsFirstUploadReadsItsLastBytesWhileTheOlderLand) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  const std::vector<std::string> names = {"rewritten.txt", "replaced.txt"};
  auto version = [](int n) { return "version " + std::to_string(n) + std::string(n, '+'); };
  for (const std::string& name : names) write_through("Acme/Engineering/" + name, version(0));
  ASSERT_NO_FATAL_FAILURE(wait_taken(names.size()));
  // More hand-overs of each than a file's record remembers one by one.
  constexpr int kSaves = 20;
  for (int n = 1; n < kSaves; ++n) {
    write_through("Acme/Engineering/rewritten.txt", version(n));
    write_through("Acme/Engineering/replaced.txt.lock", version(n));
    fs::rename(at("Acme/Engineering/replaced.txt.lock"), at("Acme/Engineering/replaced.txt"));
    ASSERT_NO_FATAL_FAILURE(wait_taken(names.size() * static_cast<std::size_t>(n + 1)));
  }
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> at_service;
  for (const std::string& name : names) {
    files["Acme/Engineering/" + name] = version(kSaves - 1);
    at_service["w1:" + name] = version(kSaves - 1);
  }
  std::map<std::string, ino_t> inodes;
  ASSERT_NO_FATAL_FAILURE(expect_reads(files, inodes, "once handed over"));
  ASSERT_NO_FATAL_FAILURE(settle_reading(files, at_service, inodes));
}

TEST_F(MountWindow, AKillInTheWindowLosesNothingAndTheFileReadsOnAfterTheRestart) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  write_through("Acme/Engineering/handed.txt", "handed over before the kill");
  ASSERT_NO_FATAL_FAILURE(wait_taken(1));
  // Written into a folder made here, and killed before the hand-over: the folder takes the
  // service's identifier while the extension is down.
  ok_output({"mkdir", at("Acme/Engineering/made here").string()});
  write_through("Acme/Engineering/made here/inner.txt", "written into a new folder");
  process_->kill();
  process_.reset();
  client_.reset();
  for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(step(false));
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  std::map<std::string, ino_t> inodes;
  const std::map<std::string, std::string> files = {
      {"Acme/Engineering/handed.txt", "handed over before the kill"},
      {"Acme/Engineering/made here/inner.txt", "written into a new folder"}};
  // The replayed file is created a moment after the start.
  for (int i = 0; i < 100 && !fs::exists(at("Acme/Engineering/made here/inner.txt")); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_NO_FATAL_FAILURE(expect_reads(files, inodes, "after the restart"));
  ASSERT_NO_FATAL_FAILURE(settle_reading(files,
                                         {{"w1:handed.txt", "handed over before the kill"},
                                          {"w1:made here/inner.txt", "written into a new folder"}},
                                         inodes));
  EXPECT_EQ(uploads_of("handed.txt"), 1u);
  EXPECT_EQ(uploads_of("inner.txt"), 1u);
}

TEST_F(MountWindow, ASaveWhoseUploadFailsForGoodStaysTheFileAndSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  const std::string readme = service_contents("README.md");
  fake_.script("POST", "/v1.0/upload", kestro::testing::ScriptedAnswer::status(500).forever());
  write_through("Acme/Engineering/README.md", "saved, never uploaded");
  write_through("Acme/Engineering/new.txt", "new, never uploaded");
  ASSERT_NO_FATAL_FAILURE(wait_taken(2));
  auto failed_jobs = [&] {
    return kestro::testing::value(
        db_.connection(), "SELECT count(*) FROM upload_jobs WHERE status_category = 'failed'");
  };
  const std::map<std::string, std::string> files = {
      {"Acme/Engineering/README.md", "saved, never uploaded"},
      {"Acme/Engineering/new.txt", "new, never uploaded"}};
  std::map<std::string, ino_t> inodes;
  for (int i = 0; i < 300 && failed_jobs() != "2"; ++i) {
    ASSERT_NO_FATAL_FAILURE(step(i % 3 == 2));
    ASSERT_NO_FATAL_FAILURE(expect_reads(files, inodes, "while retried"));
  }
  ASSERT_EQ(failed_jobs(), "2") << process_->log_text();
  // The mount sees the items' sync-error decoration at the next listing: both files are failed
  // in the journal, and read as saved.
  sync_and_signal();
  auto failed_records = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& file : fs::directory_iterator(journal(), ec))
      if (file.path().extension() == ".json" &&
          read_file(file.path()).find("\"state\":\"failed\"") != std::string::npos)
        ++n;
    return n;
  };
  for (int i = 0; i < 100 && failed_records() < 2; ++i) {
    ok_output({"ls", "-l", at("Acme/Engineering").string()});
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(failed_records(), 2u) << process_->log_text();
  ASSERT_NO_FATAL_FAILURE(expect_reads(files, inodes, "once failed"));
  EXPECT_THAT(names("Acme/Engineering"), ::testing::IsSupersetOf({"README.md", "new.txt"}));
  EXPECT_THAT(process_->log_text(), ::testing::HasSubstr("the upload of new.txt failed"));
  // Nothing reached the service, and the transfers list names each with the reason.
  EXPECT_EQ(service_contents("README.md"), readme);
  EXPECT_EQ(service_id("new.txt"), "");
  const std::string transfers =
      kestro::testing::value(db_.connection(),
                             "SELECT group_concat(file_name || ': ' || error_message, '; ') "
                             "FROM transfer_history WHERE status = 'failed'");
  EXPECT_THAT(transfers, ::testing::HasSubstr("README.md: Max retries exceeded"));
  EXPECT_THAT(transfers, ::testing::HasSubstr("new.txt: Max retries exceeded"));
}

}  // namespace
}  // namespace kestro::extension::testing
