// Folders made a moment ago, and folders that move: programs that write trees into new folders
// while the main application creates those folders on the service (so that each is under its
// temporary identifier, then under the service's, while files go into it), a folder holding a
// file still to be created moved to another workspace, a listing read after the folder it
// names reached the service, and what rmdir and a rename over a folder keep. Each result is
// checked at the fake service.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>

#include "extension/end_to_end/mount_fixture.h"

namespace kestro::extension::testing {
namespace {

using ::testing::Not;

// A tree of the test's own: 3 levels of folders, 40 files in them.
std::map<std::string, std::string> make_deep_tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  int n = 0;
  for (int d = 0; d < 4; ++d) {
    for (int e = 0; e < 3; ++e) {
      const std::string folder = "d" + std::to_string(d) + "/e" + std::to_string(e);
      fs::create_directories(root / folder);
      for (int f = 0; f < (e == 2 ? 4 : 3); ++f, ++n) {
        const std::string relative = folder + "/file " + std::to_string(n) + ".dat";
        const std::string contents(static_cast<std::size_t>(n * 997 % 20'000 + 1), 'a' + n % 26);
        std::ofstream(root / relative, std::ios::binary) << contents;
        files[relative] = contents;
      }
    }
  }
  return files;
}

class NewFoldersEndToEnd : public MountEndToEnd {
 protected:
  // Runs `program` on a thread of its own while the main application's processors create what
  // it made, a step at a time, and its sync brings the service's identifiers back.
  Ran run_while_processing(std::vector<std::string> program) {
    std::atomic<bool> done = false;
    Ran ran;
    std::thread runner([&] {
      ran = run(std::move(program));
      done = true;
    });
    while (!done) {
      run_processors_until_idle(false);
      if (done) break;
      sync_and_signal();
      std::this_thread::sleep_for(50ms);
    }
    runner.join();
    return ran;
  }

  // What the service holds in a container's folder (its path of names, "" for the top), as
  // relative path -> contents, folders ending in "/".
  std::map<std::string, std::string> service_files(const std::string& container,
                                                   const std::string& folder) const {
    std::map<std::string, std::string> out;
    const std::string prefix = container + ":" + (folder.empty() ? "" : folder + "/");
    for (const std::string& path : kestro::testing::service_tree(fake_)) {
      if (!path.starts_with(prefix)) continue;
      const std::string relative = path.substr(prefix.size());
      if (relative.empty()) continue;
      const std::string name =
          relative.ends_with('/') ? "" : fs::path(relative).filename().string();
      out[relative] =
          name.empty() ? "" : service_contents_at(container, path.substr(container.size() + 1));
    }
    return out;
  }
  // The contents of the service's file at `path` (names from the container's top).
  std::string service_contents_at(const std::string& container, const std::string& path) const {
    return fake_.account().read([&](const AccountData& d) {
      std::string parent;
      std::string contents = "<none>";
      std::size_t start = 0;
      while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::string name =
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        const FakeNode* found = nullptr;
        for (const FakeNode& n : d.nodes)
          if (n.container_id == container && n.parent_id == parent && n.name == name) found = &n;
        if (found == nullptr) return std::string("<none>");
        if (slash == std::string::npos) {
          contents = found->contents;
          break;
        }
        parent = found->id;
        start = slash + 1;
      }
      return contents;
    });
  }
  // Runs the processors, syncs and signals until the service's folder holds `expected`.
  void settle_folder(const std::string& container, const std::string& folder,
                     const std::map<std::string, std::string>& expected) {
    for (int i = 0; i < 150 && service_files(container, folder) != expected; ++i) {
      ASSERT_NO_FATAL_FAILURE(run_processors_until_idle(false));
      if (service_files(container, folder) == expected) break;
      sync_and_signal();
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(service_files(container, folder), expected) << process_->log_text();
  }
};

// The service's view of a copied tree: its folders (each ending in "/") and files.
std::map<std::string, std::string> with_folders(const std::map<std::string, std::string>& files) {
  std::map<std::string, std::string> out;
  for (const auto& [relative, contents] : files) {
    out[relative] = contents;
    for (fs::path at = fs::path(relative).parent_path(); !at.empty(); at = at.parent_path())
      out[at.string() + "/"] = "";
  }
  return out;
}

TEST_F(NewFoldersEndToEnd, ProgramsWriteTreesIntoFoldersMadeAMomentAgo) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  const fs::path local = home_ / "local";
  const std::map<std::string, std::string> tree = make_deep_tree(local / "t");
  ok_output({"tar", "-C", (local / "t").string(), "-cf", (home_ / "tree.tar").string(), "."});
  // A repository of the test's own, cloned from its folder.
  const fs::path repo = local / "repo";
  fs::create_directories(repo / "src" / "lib");
  std::map<std::string, std::string> checked_out = {
      {"README", "a repository\n"},
      {"src/main.c", "int main() { return 0; }\n"},
      {"src/lib/util.c", "int util() { return 1; }\n"}};
  for (const auto& [relative, contents] : checked_out)
    std::ofstream(repo / relative, std::ios::binary) << contents;
  const std::vector<std::string> git = {
      "git", "-C", repo.string(), "-c", "user.name=Test", "-c", "user.email=test@example.com"};
  auto git_in_repo = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = git;
    argv.insert(argv.end(), args.begin(), args.end());
    ok_output(argv);
  };
  git_in_repo({"init", "-q"});
  git_in_repo({"add", "."});
  git_in_repo({"commit", "-q", "-m", "first"});

  struct Copy {
    const char* what;
    std::vector<std::string> program;
    const char* container;
    const char* folder;  // below the container's top
  };
  const std::vector<Copy> copies = {
      {"rsync -a",
       {"rsync", "-a", (local / "t").string() + "/", at("Acme/Design/synced").string()},
       "w2",
       "synced"},
      {"cp -r",
       {"cp", "-r", (local / "t").string(), at("Acme/Engineering/copied").string()},
       "w1",
       "copied"},
      {"tar x",
       {"sh", "-c",
        "mkdir '" + at("Acme/Engineering/untarred").string() + "' && tar -C '" +
            at("Acme/Engineering/untarred").string() + "' -xf '" + (home_ / "tree.tar").string() +
            "'"},
       "w1",
       "untarred"},
  };
  for (const Copy& copy : copies) {
    const Ran ran = run_while_processing(copy.program);
    EXPECT_EQ(ran.status, 0) << copy.what << ": " << ran.err << "\n" << process_->log_text();
  }
  const Ran cloned = run_while_processing(
      {"git", "clone", "-q", repo.string(), at("Acme/Engineering/cloned").string()});
  EXPECT_EQ(cloned.status, 0) << "git clone: " << cloned.err << "\n" << process_->log_text();

  // Every file reads back as written, at once.
  const std::map<std::string, std::string> expected = with_folders(tree);
  for (const auto& [relative, contents] : tree) {
    EXPECT_EQ(read_file(at("Acme/Design/synced/" + relative)), contents) << relative;
    EXPECT_EQ(read_file(at("Acme/Engineering/copied/" + relative)), contents) << relative;
    EXPECT_EQ(read_file(at("Acme/Engineering/untarred/" + relative)), contents) << relative;
  }
  for (const auto& [relative, contents] : checked_out)
    EXPECT_EQ(read_file(at("Acme/Engineering/cloned/" + relative)), contents) << relative;
  EXPECT_EQ(
      ok_output({"git", "-C", at("Acme/Engineering/cloned").string(), "status", "--porcelain"}),
      "");

  // And the service holds each tree whole, each file once.
  for (const Copy& copy : copies)
    ASSERT_NO_FATAL_FAILURE(settle_folder(copy.container, copy.folder, expected)) << copy.what;
  auto clone_arrived = [&] {
    const std::map<std::string, std::string> at_service = service_files("w1", "cloned");
    for (const auto& [relative, contents] : with_folders(checked_out)) {
      const auto found = at_service.find(relative);
      if (found == at_service.end() || found->second != contents) return false;
    }
    return at_service.contains(".git/HEAD") && at_service.contains(".git/index");
  };
  for (int i = 0; i < 150 && !clone_arrived(); ++i) {
    ASSERT_NO_FATAL_FAILURE(run_processors_until_idle(false));
    sync_and_signal();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(clone_arrived()) << ::testing::PrintToString(service_files("w1", "cloned"));
  for (const auto& [relative, contents] : tree) {
    const std::string name = fs::path(relative).filename().string();
    EXPECT_EQ(uploads_of(name), 3u) << name;
  }
}

TEST_F(NewFoldersEndToEnd, AFolderHoldingAFileStillToBeCreatedMovedToAnotherWorkspaceTakesItAlong) {
  struct Case {
    const char* what;
    bool new_ids;
  };
  for (const Case& c : {Case{"the service keeps the folder's identifiers", false},
                        Case{"the service gives the folder new identifiers", true}}) {
    SCOPED_TRACE(c.what);
    if (process_) {
      process_->stop();
      process_.reset();
      client_.reset();
    }
    const std::string folder = c.new_ids ? "renumbered" : "kept";
    node("w1", folder, "", folder, true);
    node("w1", folder + "-sub", folder, "sub", true);
    node("w1", folder + "-old", folder, "old " + folder + ".txt", false);
    fake_.account().update([&](AccountData& data) { data.transfer_gives_new_ids = c.new_ids; });
    ASSERT_NO_FATAL_FAILURE(start_mounted());
    std::map<std::string, std::string> moved = service_files("w1", folder);
    // Written and not yet closed: the file is still to be created when its folder moves.
    const std::string top = "pending " + folder + ".txt";
    const std::string deep = "deep " + folder + ".txt";
    const int fd = ::open(at("Acme/Engineering/" + folder + "/" + top).c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    write_through("Acme/Engineering/" + folder + "/sub/" + deep, "deep in " + folder);
    ASSERT_EQ(
        ::rename(at("Acme/Engineering/" + folder).c_str(), at("Acme/Design/" + folder).c_str()), 0)
        << std::strerror(errno);
    const std::string text = "written into " + folder;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
    moved["sub/" + deep] = "deep in " + folder;
    moved[top] = text;
    ASSERT_NO_FATAL_FAILURE(settle_folder("w2", folder, moved));
    EXPECT_EQ(service_files("w1", folder), (std::map<std::string, std::string>{}));
    EXPECT_EQ(uploads_of(top), 1u);
    EXPECT_EQ(uploads_of(deep), 1u);
    sync_and_signal();
    EXPECT_EQ(read_file(at("Acme/Design/" + folder + "/" + top)), text);
    EXPECT_EQ(read_file(at("Acme/Design/" + folder + "/sub/" + deep)), "deep in " + folder);
  }
}

// A listing of a folder's folder taken while the folder was still on its way to the service
// (a readdir reads what its opendir was given) names it by its temporary identifier. Read
// after the service's identifier reached the mount, it leaves the folder as the programs that
// made it and stand in it know it: its inode, its name and what it holds.
TEST_F(NewFoldersEndToEnd, AListingFromBeforeAFolderReachedTheServiceLeavesItsInodeAsItWas) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  const fs::path fresh = at("Acme/Engineering/fresh");
  ASSERT_EQ(::mkdir(fresh.c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir((fresh / "sub").c_str(), 0755), 0) << std::strerror(errno);
  write_through("Acme/Engineering/fresh/sub/inside.txt", "made in a new folder");
  struct stat made {};
  ASSERT_EQ(::stat(fresh.c_str(), &made), 0) << std::strerror(errno);
  // A program that stays in the folder, and a listing of the folder above it.
  const int standing = ::open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(standing, 0) << std::strerror(errno);
  DIR* listing = ::opendir(at("Acme/Engineering").c_str());
  ASSERT_NE(listing, nullptr) << std::strerror(errno);

  // The service makes the folder, and its identifier reaches the mount.
  for (int i = 0; i < 100 && service_id("fresh").empty(); ++i) {
    ASSERT_NO_FATAL_FAILURE(run_processors_until_idle(false));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(service_id("fresh").empty()) << process_->log_text();
  sync_and_signal();

  std::vector<std::pair<std::string, ino_t>> read;
  while (const dirent* entry = ::readdir(listing)) read.emplace_back(entry->d_name, entry->d_ino);
  ::closedir(listing);
  EXPECT_EQ(
      std::count_if(read.begin(), read.end(), [](const auto& e) { return e.first == "fresh"; }), 1);
  EXPECT_THAT(read, ::testing::Contains(std::pair<std::string, ino_t>("fresh", made.st_ino)));
  struct stat now {};
  ASSERT_EQ(::stat(fresh.c_str(), &now), 0) << std::strerror(errno);
  EXPECT_EQ(now.st_ino, made.st_ino);
  EXPECT_EQ(read_file(fresh / "sub" / "inside.txt"), "made in a new folder");

  // The program in the folder goes on writing there, and what it writes is the folder's.
  const int later = ::openat(standing, "later.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(later, 0) << std::strerror(errno) << "\n" << process_->log_text();
  if (later >= 0) {
    EXPECT_EQ(::write(later, "later", 5), 5);
    EXPECT_EQ(::close(later), 0) << std::strerror(errno);
  }
  ASSERT_EQ(::fstat(standing, &now), 0) << std::strerror(errno);
  EXPECT_EQ(now.st_ino, made.st_ino);
  ::close(standing);
  EXPECT_THAT(names("Acme/Engineering/fresh"), UnorderedElementsAreArray({"later.txt", "sub"}));
  EXPECT_EQ(read_file(fresh / "later.txt"), "later");
  ASSERT_NO_FATAL_FAILURE(settle_folder(
      "w1", "fresh",
      {{"later.txt", "later"}, {"sub/", ""}, {"sub/inside.txt", "made in a new folder"}}));
  ASSERT_EQ(::stat(fresh.c_str(), &now), 0) << std::strerror(errno);
  EXPECT_EQ(now.st_ino, made.st_ino);
}

TEST_F(NewFoldersEndToEnd, WhatAFolderHoldsIsKeptUntilItIsEmptyOnTheService) {
  node("w1", "other", "", "other", true);
  node("w1", "inside", "other", "inside.txt", false);
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  const std::vector<std::string> before = service_tree();
  // A folder renamed over one that holds items: refused, and the service keeps both trees.
  errno = 0;
  EXPECT_EQ(::rename(at("Acme/Engineering/other").c_str(), at("Acme/Engineering/docs").c_str()),
            -1);
  EXPECT_EQ(errno, ENOTEMPTY) << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(run_processors_until_idle());
  EXPECT_EQ(service_tree(), before);
  EXPECT_THAT(names("Acme/Engineering/docs"), UnorderedElementsAreArray({"plan.pdf", "specs"}));
  EXPECT_THAT(names("Acme/Engineering/other"), UnorderedElementsAreArray({"inside.txt"}));

  // A new folder whose one item is a file just written: rmdir refuses, and the file arrives.
  ok_output({"mkdir", at("Acme/Engineering/fresh").string()});
  write_through("Acme/Engineering/fresh/only.txt", "the only item");
  errno = 0;
  EXPECT_EQ(::rmdir(at("Acme/Engineering/fresh").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY) << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(settle_folder("w1", "fresh", {{"only.txt", "the only item"}}));

  // A new file moved out of its new folder: once it is on the service, the folder it left
  // goes with rmdir.
  ok_output({"mkdir", at("Acme/Engineering/left").string()});
  write_through("Acme/Engineering/left/leaving.txt", "moved out");
  ok_output({"mv", at("Acme/Engineering/left/leaving.txt").string(),
             at("Acme/Engineering/docs/").string()});
  std::map<std::string, std::string> docs = service_files("w1", "docs");
  docs["leaving.txt"] = "moved out";
  ASSERT_NO_FATAL_FAILURE(settle_folder("w1", "docs", docs));
  ASSERT_NO_FATAL_FAILURE(settle_folder("w1", "left", {}));
  EXPECT_EQ(::rmdir(at("Acme/Engineering/left").c_str()), 0) << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(run_processors_until_idle());
  EXPECT_THAT(service_tree(), Not(::testing::Contains("w1:left/")));
  EXPECT_FALSE(fs::exists(at("Acme/Engineering/left")));
}

}  // namespace
}  // namespace kestro::extension::testing
