// What is written in the folder between its close() and its upload, in the user's world: the
// application's paced queue takes minutes over a few dozen files, and all that time programs
// that write and then read what they wrote (git, a copy checked file by file) find their bytes.
// At the end the service holds the same tree, each file once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/hash/sha256.h"
#include "support/files/pattern_bytes.h"
#include "support/user_world/user_world.h"

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::IsEmpty;

// The paced queue steps four jobs a pass, one pass per 5 s, and waits 15 s before each file.
constexpr auto kWindowLimit = 12min;

class FolderWindow : public UserWorld {
 protected:
  // Each file's SHA-256 (what a failure prints in place of the bytes).
  static std::map<std::string, std::string> digests(
      const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> out;
    for (const auto& [path, bytes] : files) out[path] = hash::Sha256::of(bytes);
    return out;
  }
  // The files below a folder of the mount, by their paths below it.
  static std::map<std::string, std::string> folder_files(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      out[fs::relative(entry.path(), root).string()] =
          std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
  }
};

TEST_F(FolderWindow, GitWorksInTheFolderAndTheServiceEndsWithTheSameTree) {
  ASSERT_NO_FATAL_FAILURE(launch_mounted());
  const fs::path repo = at("Acme Studio/Design/repo");
  ok_output({"mkdir", repo.string()});
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", repo.string(), "-c", "user.name=Ada", "-c",
                               "user.email=ada@example.com", "-c", "init.defaultBranch=main"});
    return ok_output(std::move(args));
  };
  // No sample hooks: fewer files for the paced queue.
  git({"init", "-q", "--template="});
  std::ofstream(repo / "a.txt") << "first file\n";
  std::ofstream(repo / "b.txt") << "second file\n";
  git({"add", "a.txt", "b.txt"});
  git({"commit", "-q", "-m", "first"});
  git({"branch", "side"});
  git({"checkout", "-q", "-b", "topic"});
  std::ofstream(repo / "b.txt", std::ios::app) << "on the topic\n";
  git({"commit", "-q", "-am", "topic"});
  git({"checkout", "-q", "side"});
  std::ofstream(repo / "c.txt") << "on the side\n";
  git({"add", "c.txt"});
  git({"commit", "-q", "-m", "side"});
  git({"merge", "-q", "--no-edit", "topic"});
  git({"fsck", "--full", "--strict"});
  EXPECT_EQ(git({"log", "--format=%s", "-n", "4"}),
            "Merge branch 'topic' into side\nside\ntopic\nfirst\n");
  ASSERT_FALSE(HasFailure()) << extension_log();

  const std::map<std::string, std::string> written = folder_files(repo);
  std::map<std::string, std::string> files;
  for (const auto& [path, bytes] : written) files["Acme Studio/Design/repo/" + path] = bytes;
  std::vector<std::string> wrong;
  EXPECT_TRUE(read_back_until(
      files, [&] { return service_files("ws-design", "repo") == written && journal_files() == 0; },
      kWindowLimit, wrong, 5s))
      << ::testing::PrintToString(digests(service_files("ws-design", "repo"))) << "\n"
      << extension_log();
  EXPECT_EQ(digests(service_files("ws-design", "repo")), digests(written));
  EXPECT_THAT(wrong, IsEmpty()) << extension_log();
  // Once the service's version is the folder's, the repository is still whole (a status may
  // refresh the index, so the bytes are compared before it).
  EXPECT_EQ(digests(folder_files(repo)), digests(written));
  git({"fsck", "--full", "--strict"});
  EXPECT_EQ(git({"status", "--porcelain"}), "");
}

TEST_F(FolderWindow, CopiedTreesReadRightFromTheirCloseUntilEachFileIsAtTheServiceOnce) {
  ASSERT_NO_FATAL_FAILURE(launch_mounted());
  // Four folders of three files, 1 B to 250 KB, copied twice into new folders.
  std::map<std::string, std::string> tree;
  int n = 0;
  for (const char* folder : {"t", "t/a", "t/a/b", "t/c"}) {
    fs::create_directories(local(folder));
    for (int i = 0; i < 3; ++i, ++n) {
      const std::string relative = std::string(folder) + "/part " + std::to_string(n) + ".dat";
      tree[relative] = pattern_bytes(static_cast<std::size_t>(1 + n * n * 2'000));
      std::ofstream(local(relative), std::ios::binary) << tree[relative];
    }
  }
  ok_output({"tar", "-C", local("").string(), "-cf", local("tree.tar").string(), "t"});
  ok_output({"cp", "-r", local("t").string(), at("Acme Studio/Design/copied").string()});
  ok_output({"mkdir", at("Acme Studio/Design/untarred").string()});
  ok_output(
      {"tar", "-C", at("Acme Studio/Design/untarred").string(), "-xf", local("tree.tar").string()});

  std::map<std::string, std::string> files;
  std::map<std::string, std::string> copied;
  std::map<std::string, std::string> untarred;
  for (const auto& [relative, bytes] : tree) {
    copied[relative.substr(2)] = bytes;
    untarred[relative] = bytes;
    files["Acme Studio/Design/copied/" + relative.substr(2)] = bytes;
    files["Acme Studio/Design/untarred/" + relative] = bytes;
  }
  std::vector<std::string> wrong;
  EXPECT_TRUE(read_back_until(
      files,
      [&] {
        return service_files("ws-design", "copied") == copied &&
               service_files("ws-design", "untarred") == untarred && journal_files() == 0;
      },
      kWindowLimit, wrong))
      << extension_log();
  EXPECT_THAT(wrong, IsEmpty()) << extension_log();
  // Each file once: no second file beside it, and one upload of each copy.
  EXPECT_EQ(digests(service_files("ws-design", "copied")), digests(copied));
  EXPECT_EQ(digests(service_files("ws-design", "untarred")), digests(untarred));
  for (const auto& [relative, bytes] : tree) {
    const std::string name = fs::path(relative).filename().string();
    EXPECT_EQ(uploads_of(name), 2u) << name;
    EXPECT_EQ(completed_uploads_of(name), 2u) << name;
  }
}

}  // namespace
}  // namespace kestro::testing
