// The change-record line files: what the writers append, the reader's claim, and writers and
// readers running at once, in threads and in processes.
#include "path/change_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/log/level.h"
#include "jobs/mutations/temp_id.h"
#include "support/files/temp_dir.h"
#include "support/log_capture/log_capture.h"

namespace kestro::path {
namespace {

namespace fs = std::filesystem;
using kestro::testing::LogCapture;
using kestro::testing::TempDir;
using log::Level;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The returned vector is a temporary that lives to the end of the full expression, so a call such
// as `record_deleted_identifiers(dir.path(), ids({...}))` can use it throughout.
std::vector<std::string> ids(std::initializer_list<const char*> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

TEST(ChangeRecords, EmptyListsTouchNoFile) {
  TempDir dir;
  record_deleted_identifiers(dir.path(), {});
  record_changed_containers(dir.path(), {});
  // An empty folder here means more than no record file: an empty list must not leave a lock file
  // behind either.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  dir.write_file("changed_containers", "ws:1\n");
  record_changed_containers(dir.path(), {});
  EXPECT_EQ(dir.read_file("changed_containers"), "ws:1\n");
}

TEST(ChangeRecords, WritersAppendOneLinePerIdentifierInOrderToOwnerOnlyFiles) {
  TempDir dir;
  record_deleted_identifiers(dir.path(), ids({"wsf:1", "wsfile:2", "share:3"}));
  // A second call to the same writer, so the expected four lines show that calls add up in order
  // rather than replace each other.
  record_deleted_identifiers(dir.path(), ids({"shfile:4"}));
  record_changed_containers(dir.path(), ids({"ws:9", "shf:8"}));
  record_resolved_temp(dir.path(), "wsf:temp_1");
  // An empty identifier is still written, as a bare line feed, which gives the second "\n"
  // expected below. The reader is the side that drops blank lines.
  record_resolved_temp(dir.path(), "");
  EXPECT_EQ(dir.read_file("deleted_identifiers"), "wsf:1\nwsfile:2\nshare:3\nshfile:4\n");
  EXPECT_EQ(dir.read_file("changed_containers"), "ws:9\nshf:8\n");
  EXPECT_EQ(dir.read_file("resolved_temps"), "wsf:temp_1\n\n");
  for (const char* name : {"deleted_identifiers", "changed_containers", "resolved_temps"}) {
    struct stat info {};
    ASSERT_EQ(::stat((dir / name).c_str(), &info), 0);
    // The mask keeps the permission bits and drops the file type bits of `st_mode`. 0600 is read
    // and write for the owner and nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
}

TEST(ChangeRecords, AnExistingFileKeepsItsLinesAndNewOnesFollow) {
  TempDir dir;
  dir.write_file("deleted_identifiers", "wsf:old\n");
  record_deleted_identifiers(dir.path(), ids({"wsf:new"}));
  EXPECT_EQ(dir.read_file("deleted_identifiers"), "wsf:old\nwsf:new\n");
}

// A writer killed mid-line (or a power cut) leaves a last line without its line feed; the next
// append ends it first instead of gluing two identifiers together.
TEST(ChangeRecords, AnAppendAfterATornLastLineStartsANewLine) {
  TempDir dir;
  // The second line has no line feed. The append has to supply it before its own line, otherwise
  // the file would hold the single identifier "wsf:torn-tawsf:next-2". The torn fragment is not
  // repaired or removed; it stays as a line of its own.
  dir.write_file("deleted_identifiers", "wsf:whole\nwsf:torn-ta");
  record_deleted_identifiers(dir.path(), ids({"wsf:next-2"}));
  EXPECT_EQ(dir.read_file("deleted_identifiers"), "wsf:whole\nwsf:torn-ta\nwsf:next-2\n");
  dir.write_file("resolved_temps", "wsfile:temp_a");
  record_resolved_temp(dir.path(), "wsfile:temp_b");
  EXPECT_THAT(claim_line_file(dir.path(), kResolvedTempsFile).value(),
              ElementsAre("wsfile:temp_a", "wsfile:temp_b"));
}

TEST(ChangeRecords, IdentifiersWithLineBreaksAreNeverWritten) {
  TempDir dir;
  LogCapture capture;
  // One bad identifier does not stop the batch: "wsf:4" after the two bad ones is still written. A
  // carriage return counts as a line break just as a line feed does. With the resolved temp below,
  // three identifiers are skipped, hence the three warnings.
  record_deleted_identifiers(dir.path(), ids({"wsf:1", "wsf:2\nshare:forged", "wsf:3\r", "wsf:4"}));
  record_resolved_temp(dir.path(), "wsf:x\nwsf:y");
  EXPECT_EQ(dir.read_file("deleted_identifiers"), "wsf:1\nwsf:4\n");
  EXPECT_EQ(dir.read_file("resolved_temps"), "");
  EXPECT_EQ(capture.count(Level::Warn, kChangeRecordsLogTarget,
                          "Skipped identifier with a line break in change record"),
            3u);
  // The skipped text stays out of the log too, since an identifier with a line break could
  // otherwise forge log lines.
  EXPECT_FALSE(capture.dump().find("forged") != std::string::npos);
}

TEST(ChangeRecords, AnUnusableContainerIsLoggedAndNothingElseHappens) {
  TempDir dir;
  dir.write_file("not_a_folder", "");
  // Two ways for a container to be unusable: the path does not exist, or it is a regular file, so
  // nothing can be created under it.
  for (const fs::path& container : {dir / "missing", dir / "not_a_folder"}) {
    // A fresh capture for each container, so that warnings from the first cannot satisfy the
    // checks for the second.
    LogCapture capture;
    record_deleted_identifiers(container, ids({"wsf:1"}));
    record_changed_containers(container, ids({"ws:1"}));
    record_resolved_temp(container, "wsf:temp");
    for (const char* message :
         {"Failed to record deleted identifiers", "Failed to record changed containers",
          "Failed to record resolved temp ID"}) {
      auto line = capture.find(Level::Warn, kChangeRecordsLogTarget, message);
      ASSERT_TRUE(line) << message << "\n" << capture.dump();
      EXPECT_FALSE(LogCapture::field(*line, "error").value_or("").empty());
    }
  }
  // The writers do not create a missing container.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(ChangeRecords, APlantedSymbolicLinkIsNotFollowed) {
  TempDir dir;
  const fs::path outside = dir.write_file("outside/target", "keep\n");
  fs::create_directory(dir / "container");
  fs::create_symlink(outside, dir / "container" / "deleted_identifiers");
  LogCapture capture;
  record_deleted_identifiers(dir / "container", ids({"wsf:1"}));
  EXPECT_TRUE(capture.contains(Level::Warn, kChangeRecordsLogTarget,
                               "Failed to record deleted identifiers"));
  EXPECT_EQ(dir.read_file("outside/target"), "keep\n");

  // A reader drops the link without reading through it, and later claims work again.
  auto claimed = claim_line_file(dir / "container", kDeletedIdentifiersFile);
  ASSERT_TRUE(claimed) << claimed.error().chain();
  EXPECT_THAT(*claimed, IsEmpty());
  // `symlink_status` looks at the link itself. A plain `exists` would follow it and answer for the
  // target instead.
  EXPECT_FALSE(
      fs::exists(fs::symlink_status(dir / "container" / "deleted_identifiers.processing")));
  EXPECT_EQ(dir.read_file("outside/target"), "keep\n");
}

// A planted link at a lock path would block its file for good: it is replaced (never followed)
// with a WARN, and appends and claims work again.
TEST(ChangeRecords, APlantedLinkAtALockPathIsReplacedAndTheFileStaysUsable) {
  TempDir dir;
  const fs::path outside = dir.write_file("outside/target", "keep\n");
  fs::create_directory(dir / "container");
  fs::create_symlink(outside, dir / "container" / "changed_containers.lock");
  // The target does not exist, so opening this link for creation and following it would make a
  // file at "nowhere". The check after the claim shows that none appears.
  fs::create_symlink(dir / "nowhere", dir / "container" / "resolved_temps.lock");
  LogCapture capture;
  record_changed_containers(dir / "container", ids({"ws:1"}));
  // Only one warning so far although two links were planted: each record file has its own lock,
  // and that of `resolved_temps` has not been touched yet.
  EXPECT_EQ(capture.count(Level::Warn, kChangeRecordsLogTarget,
                          "Replaced symbolic link in place of change record lock"),
            1u)
      << capture.dump();
  EXPECT_FALSE(capture.contains(Level::Warn, kChangeRecordsLogTarget,
                                "Failed to record changed containers"));
  EXPECT_EQ(dir.read_file("outside/target"), "keep\n");
  EXPECT_FALSE(fs::is_symlink(dir / "container" / "changed_containers.lock"));
  EXPECT_THAT(claim_line_file(dir / "container", kChangedContainersFile).value(),
              ElementsAre("ws:1"));

  // A dangling link at the lock of a file that is claimed first.
  auto claimed = claim_line_file(dir / "container", kResolvedTempsFile);
  ASSERT_TRUE(claimed) << claimed.error().chain();
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  record_resolved_temp(dir / "container", "wsf:temp_1");
  EXPECT_THAT(claim_line_file(dir / "container", kResolvedTempsFile).value(),
              ElementsAre("wsf:temp_1"));
  // Still one warning per planted link. The later claims and the append found an ordinary lock in
  // its place and had nothing to replace.
  EXPECT_EQ(capture.count(Level::Warn, kChangeRecordsLogTarget,
                          "Replaced symbolic link in place of change record lock"),
            2u);
}

TEST(ChangeRecords, AClaimTakesTheWholeFileAndTheNextWriteStartsANewOne) {
  TempDir dir;
  // A file that was never written is a successful claim with no lines, not an error, so readers
  // need not check for it first.
  EXPECT_THAT(claim_line_file(dir.path(), kChangedContainersFile).value(), IsEmpty());
  record_changed_containers(dir.path(), ids({"ws:1", "ws:1", "shf:2"}));
  auto claimed = claim_line_file(dir.path(), kChangedContainersFile);
  ASSERT_TRUE(claimed) << claimed.error().chain();
  // Duplicates are the reader's caller's business.
  EXPECT_THAT(*claimed, ElementsAre("ws:1", "ws:1", "shf:2"));
  // Neither name may remain: a leftover under either one would hand the same lines to the next
  // claim again.
  EXPECT_FALSE(fs::exists(dir / "changed_containers"));
  EXPECT_FALSE(fs::exists(dir / "changed_containers.processing"));

  record_changed_containers(dir.path(), ids({"ws:3"}));
  EXPECT_EQ(dir.read_file("changed_containers"), "ws:3\n");
}

TEST(ChangeRecords, ALeftoverClaimIsReadFirst) {
  TempDir dir;
  // The leftover has a blank line in the middle and no line feed at its end. The blank is dropped,
  // "shf:over" still counts as a line, and "wsfile:new" from the current file follows both.
  dir.write_file("resolved_temps.processing", "wsf:left\n\nshf:over");
  record_resolved_temp(dir.path(), "wsfile:new");
  auto claimed = claim_line_file(dir.path(), kResolvedTempsFile);
  ASSERT_TRUE(claimed) << claimed.error().chain();
  EXPECT_THAT(*claimed, ElementsAre("wsf:left", "shf:over", "wsfile:new"));
  EXPECT_FALSE(fs::exists(dir / "resolved_temps"));
  EXPECT_FALSE(fs::exists(dir / "resolved_temps.processing"));

  // A leftover alone, as a reader that stopped after its rename leaves it.
  dir.write_file("resolved_temps.processing", "wsf:only\n");
  EXPECT_THAT(claim_line_file(dir.path(), kResolvedTempsFile).value(), ElementsAre("wsf:only"));
}

TEST(ChangeRecords, AnUnreadableClaimIsAnErrorAndStaysForTheNextReader) {
  TempDir dir;
  fs::create_directory(dir / "deleted_identifiers.processing");  // cannot be read as a file
  auto claimed = claim_line_file(dir.path(), kDeletedIdentifiersFile);
  ASSERT_FALSE(claimed);
  // The failed claim must not remove what it could not read, or the lines in it would be lost.
  EXPECT_TRUE(fs::exists(dir / "deleted_identifiers.processing"));
}

// Writers and a reader at once: every written line is claimed exactly once.
void expect_every_line_once(const TempDir& dir, const std::vector<std::string>& claimed,
                            const std::set<std::string>& written) {
  // A multiset keeps repeats, so the two checks below catch different errors. With 800 lines
  // written and one claimed twice, the size is 801 and fails, while the set comparison alone would
  // pass. A lost or mangled line fails the set comparison.
  std::multiset<std::string> seen(claimed.begin(), claimed.end());
  // Picks up what was appended after the reader's last claim. Call this only once the writers have
  // ended, or lines could still arrive after it.
  auto rest = claim_line_file(dir.path(), kDeletedIdentifiersFile);
  ASSERT_TRUE(rest) << rest.error().chain();
  seen.insert(rest->begin(), rest->end());
  EXPECT_EQ(seen.size(), written.size());
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), written);
}

TEST(ChangeRecordsConcurrency, TwoWriterThreadsAndAReaderLoseNoLine) {
  TempDir dir;
  // Must be even, because the writers step by two: the last step, at 398, writes 398 and 399. An
  // odd count would write one identifier that `written` does not hold.
  constexpr int kLines = 400;
  std::set<std::string> written;
  for (int w = 0; w < 2; ++w) {
    for (int i = 0; i < kLines; ++i)
      written.insert("wsf:w" + std::to_string(w) + "-" + std::to_string(i));
  }
  std::atomic<int> writers_done{0};
  std::vector<std::string> claimed;
  std::thread reader([&] {
    while (writers_done.load() < 2) {
      auto lines = claim_line_file(dir.path(), kDeletedIdentifiersFile);
      // A failed ASSERT returns from this lambda only, which ends the reader; the test itself goes
      // on to the joins.
      ASSERT_TRUE(lines) << lines.error().chain();
      claimed.insert(claimed.end(), lines->begin(), lines->end());
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    // `w` is captured by value because the loop changes it while the thread may still be starting.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kLines; i += 2) {
        const std::string prefix = "wsf:w" + std::to_string(w) + "-";
        record_deleted_identifiers(
            dir.path(),
            std::vector<std::string>{prefix + std::to_string(i), prefix + std::to_string(i + 1)});
      }
      // Counted after the writer's last append, so the reader keeps claiming for as long as lines
      // can come.
      writers_done.fetch_add(1);
    });
  }
  for (std::thread& t : writers) t.join();
  // `claimed` has no lock: the reader thread alone touches it until this join, and it is read only
  // afterwards.
  reader.join();
  expect_every_line_once(dir, claimed, written);
}

TEST(ChangeRecordsConcurrency, TwoWriterProcessesAndAReaderLoseNoLine) {
  TempDir dir;
  constexpr int kLines = 300;
  std::set<std::string> written;
  std::vector<pid_t> children;
  for (int w = 0; w < 2; ++w) {
    for (int i = 0; i < kLines; ++i)
      written.insert("shf:p" + std::to_string(w) + "-" + std::to_string(i));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child works on its own copy of memory, so no lock held in memory could order these
    // writers; the exclusion has to work between processes. It leaves through `_exit`, which runs
    // no destructors or exit handlers, so the child neither destroys its copy of `dir` nor carries
    // on with the test.
    if (pid == 0) {
      for (int i = 0; i < kLines; ++i) {
        record_deleted_identifiers(
            dir.path(),
            std::vector<std::string>{"shf:p" + std::to_string(w) + "-" + std::to_string(i)});
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  std::vector<std::string> claimed;
  std::size_t running = children.size();
  while (running > 0) {
    auto lines = claim_line_file(dir.path(), kDeletedIdentifiersFile);
    ASSERT_TRUE(lines) << lines.error().chain();
    claimed.insert(claimed.end(), lines->begin(), lines->end());
    for (pid_t& pid : children) {
      int status = 0;
      // WNOHANG returns 0 for a child still running, so claiming goes on between the checks. The
      // `pid > 0` test must come first: `waitpid` takes -1 as any child, and could reap the other
      // one here without it being counted, leaving the loop without an end.
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        pid = -1;
        --running;
      }
    }
  }
  // Each turn claims before it looks at the children, so a child's last lines can land after the
  // final claim of the loop. The claim inside this call collects them.
  expect_every_line_once(dir, claimed, written);
}

}  // namespace
}  // namespace kestro::path
