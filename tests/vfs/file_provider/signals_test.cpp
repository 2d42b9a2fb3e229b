/*
 * Exercises change signalling on real files and a fake system that records the requests. One
 * signalling call advances the sync anchor and signals the root, the working set and each distinct
 * container named in the changed-containers file, which it uses up. The parts fail separately: a
 * failed advance is logged and the signals still go out, while an unregistered domain still
 * advances the anchor but leaves the list in place. Without the extension bundle neither part
 * runs. The last test covers the path rules that decide whether that bundle is present.
 */
#include "vfs/file_provider/signals.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <set>

#include "domain_fixture.h"
#include "path/change_records.h"
#include "vfs/file_provider/identity.h"
#include "vfs/file_provider/sync_anchor.h"

namespace kestro::vfs::file_provider {
namespace {

namespace pfp = platform::fileprovider;
using test::kDomainTarget;

// Copies the number's memory as it stands, so the bytes follow the host's order: on a
// little-endian machine 1 becomes a byte 1 and seven zeros.
std::string anchor_bytes(std::uint64_t value) {
  std::string out(sizeof value, '\0');
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

class SignalTest : public test::DomainTest {};

struct AnchorCase {
  const char* name;
  std::optional<std::string> before;  // nothing: no file
  std::string after_one;
  std::string after_two;
};

// A file shorter than 8 bytes counts as zero, so "abc" leads to 1 and then 2. In a longer file the
// first 8 bytes are replaced and the rest stays: 7 with its tail becomes 8 with the same tail. The
// largest value wraps to 0 without an error.
TEST_F(SignalTest, AnchorAfterOneAndTwoSignals) {
  const std::string tail = "TAIL";
  const std::vector<AnchorCase> cases{
      {"missing", std::nullopt, anchor_bytes(1), anchor_bytes(2)},
      {"empty", "", anchor_bytes(1), anchor_bytes(2)},
      {"short", "abc", anchor_bytes(1), anchor_bytes(2)},
      {"exact", anchor_bytes(41), anchor_bytes(42), anchor_bytes(43)},
      {"long", anchor_bytes(7) + tail, anchor_bytes(8) + tail, anchor_bytes(9) + tail},
      {"wraps", anchor_bytes(UINT64_MAX), anchor_bytes(0), anchor_bytes(1)},
  };
  for (const AnchorCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file(kSyncAnchorFile));
    if (c.before) write(kSyncAnchorFile, *c.before);
    signal_file_provider_changes(env_);
    EXPECT_EQ(read(kSyncAnchorFile), c.after_one);
    // The second call starts from what the first one wrote, which shows that the stored form can
    // be read back.
    signal_file_provider_changes(env_);
    EXPECT_EQ(read(kSyncAnchorFile), c.after_two);
  }
}

// The answer is the new value, already counted up: 1 when there is no file yet. Missing parent
// folders are an error, just like a missing container.
TEST_F(SignalTest, IncrementAnswersTheValueAndFailsWithoutContainer) {
  EXPECT_EQ(increment_sync_anchor(container_).value(), 1u);
  EXPECT_EQ(increment_sync_anchor(container_).value(), 2u);
  EXPECT_FALSE(increment_sync_anchor(std::nullopt));
  EXPECT_FALSE(increment_sync_anchor(dir_ / "no" / "such" / "folder"));
  EXPECT_TRUE(
      capture_.contains(log::Level::Error, kDomainTarget, "Failed to open sync anchor file"));
}

TEST_F(SignalTest, TheAnchorIsNeverWrittenThroughALinkNorIntoAFifo) {
  const std::filesystem::path outside = dir_ / "outside.bin";
  write("../outside.bin", anchor_bytes(41) + "TAIL");
  std::filesystem::create_symlink(outside, file(kSyncAnchorFile));
  // The link counts as a missing anchor and gives way to a file of its own.
  EXPECT_EQ(increment_sync_anchor(container_).value(), 1u);
  EXPECT_EQ(read("../outside.bin"), anchor_bytes(41) + "TAIL");
  EXPECT_FALSE(std::filesystem::is_symlink(file(kSyncAnchorFile)));
  EXPECT_EQ(read(kSyncAnchorFile), anchor_bytes(1));
  EXPECT_TRUE(capture_.contains(log::Level::Warn, kDomainTarget,
                                "Replacing symbolic link in place of sync anchor file"));

  // mkfifo fails on a name that exists, so the anchor written above has to go first.
  std::filesystem::remove(file(kSyncAnchorFile));
  ASSERT_EQ(::mkfifo(file(kSyncAnchorFile).c_str(), 0600), 0);
  // A plain open of a FIFO for reading or for writing waits for the other end, and there is none
  // here. The call has to come back with an error instead of hanging.
  auto fifo = increment_sync_anchor(container_);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "Failed to open sync anchor file: not a regular file");
}

// The carriage return is stripped and the blank line skipped, which leaves three names, two of
// them distinct. Hence the count of "3" in the log, but two container signals and four signals in
// total.
TEST_F(SignalTest, SignalsRootWorkingSetAndEachDistinctChangedContainer) {
  write(path::kChangedContainersFile, "wsf:one\nwsf:one\r\n\nshf:two\n");
  signal_file_provider_changes(env_);

  const auto signalled = system_->arguments_of("signal");
  ASSERT_EQ(signalled.size(), 4u);
  EXPECT_EQ(signalled[0], pfp::kRootContainerItemIdentifier);
  EXPECT_EQ(signalled[1], pfp::kWorkingSetContainerItemIdentifier);
  // The order of the containers is left open, so they are compared as a set. The size check above
  // catches a repeated signal, which the set would hide.
  EXPECT_EQ(std::set<std::string>(signalled.begin() + 2, signalled.end()),
            (std::set<std::string>{"wsf:one", "shf:two"}));

  auto info = capture_.find(log::Level::Info, kDomainTarget,
                            "Signaled specific containers for rename/move");
  ASSERT_TRUE(info) << capture_.dump();
  EXPECT_EQ(testing::LogCapture::field(*info, "count"), "3");
  EXPECT_EQ(capture_.count(log::Level::Debug, kDomainTarget,
                           "signalEnumerator(container) completed successfully"),
            2u);
  EXPECT_FALSE(std::filesystem::exists(file(path::kChangedContainersFile)));
  EXPECT_FALSE(std::filesystem::exists(file("changed_containers.processing")));
}

// The list is worked on under the name changed_containers.processing. Taking in a new list must
// not overwrite a leftover one, or "wsf:left" would be lost without a signal.
TEST_F(SignalTest, LeftoverClaimAndNewFileAreBothSignalledAndBothGo) {
  write("changed_containers.processing", "wsf:left\n");
  write(path::kChangedContainersFile, "wsf:new\n");
  signal_file_provider_changes(env_);
  const auto signalled = system_->arguments_of("signal");
  EXPECT_EQ(std::set<std::string>(signalled.begin(), signalled.end()),
            (std::set<std::string>{std::string(pfp::kRootContainerItemIdentifier),
                                   std::string(pfp::kWorkingSetContainerItemIdentifier), "wsf:left",
                                   "wsf:new"}));
  EXPECT_FALSE(std::filesystem::exists(file(path::kChangedContainersFile)));
  EXPECT_FALSE(std::filesystem::exists(file("changed_containers.processing")));
}

TEST_F(SignalTest, NoChangedContainersMeansOnlyRootAndWorkingSet) {
  signal_file_provider_changes(env_);
  EXPECT_EQ(system_->arguments_of("signal"),
            (std::vector<std::string>{std::string(pfp::kRootContainerItemIdentifier),
                                      std::string(pfp::kWorkingSetContainerItemIdentifier)}));
  EXPECT_FALSE(capture_.contains_message("Signaled specific containers for rename/move"));
}

TEST_F(SignalTest, UnregisteredDomainAdvancesTheAnchorAndLeavesTheFile) {
  system_->set_registered(false);
  write(path::kChangedContainersFile, "wsf:one\n");
  signal_file_provider_changes(env_);
  EXPECT_EQ(read(kSyncAnchorFile), anchor_bytes(1));
  EXPECT_TRUE(system_->arguments_of("signal").empty());
  EXPECT_TRUE(capture_.contains(log::Level::Debug, kDomainTarget,
                                "No NSFileProviderManager for domain — extension may not be "
                                "registered"));
  // The list is untouched, so its names are still there for a call made once the domain is
  // registered.
  EXPECT_EQ(read(path::kChangedContainersFile), "wsf:one\n");
}

TEST_F(SignalTest, MissingExtensionTouchesNothing) {
  remove_extension();
  write(path::kChangedContainersFile, "wsf:one\n");
  signal_file_provider_changes(env_);
  EXPECT_FALSE(std::filesystem::exists(file(kSyncAnchorFile)));
  EXPECT_TRUE(system_->calls().empty());
  EXPECT_EQ(read(path::kChangedContainersFile), "wsf:one\n");
}

// Root and working set have fixed identifiers and need nothing from the container, so both signals
// go out although the anchor could not be advanced.
TEST_F(SignalTest, NoContainerStillSignalsAndLogsTheFailedAdvance) {
  env_.app_group_container = [] { return std::optional<std::filesystem::path>(); };
  signal_file_provider_changes(env_);
  EXPECT_TRUE(capture_.contains(
      log::Level::Error, kDomainTarget,
      "Sync anchor increment failed — extension may miss changes from this cycle"));
  EXPECT_EQ(system_->arguments_of("signal").size(), 2u);
}

// A refused signal does not end the run: root, working set and the listed container are each
// tried, and each failure gets its own warning.
TEST_F(SignalTest, FailedSignalsAreLoggedWithTheirContainer) {
  system_->set_signal({pfp::Reply::Fail, {"not allowed", "NSFileProviderErrorDomain", -2001}});
  write(path::kChangedContainersFile, "wsf:one\n");
  signal_file_provider_changes(env_);
  EXPECT_TRUE(capture_.contains(log::Level::Warn, kDomainTarget, "signalEnumerator(root) failed"));
  EXPECT_TRUE(
      capture_.contains(log::Level::Warn, kDomainTarget, "signalEnumerator(workingSet) failed"));
  auto event = capture_.find(log::Level::Warn, kDomainTarget, "signalEnumerator(container) failed");
  ASSERT_TRUE(event) << capture_.dump();
  EXPECT_EQ(testing::LogCapture::field(*event, "container"), "wsf:one");
  EXPECT_EQ(testing::LogCapture::field(*event, "error"), "not allowed");
}

// The paths are found by climbing from the executable: two folders above kestro-desktop is
// Contents, which holds PlugIns, and one higher is the app bundle. Deriving them needs nothing on
// disk, whereas the presence check turns true once the extension folder exists.
TEST(ExtensionBundle, PresenceFollowsTheBundleLayout) {
  testing::TempDir dir;
  const auto exe = dir / "Kestro.app/Contents/MacOS/kestro-desktop";
  EXPECT_EQ(extension_bundle_path(exe),
            dir / "Kestro.app/Contents/PlugIns/KestroFileProvider.appex");
  EXPECT_EQ(app_bundle_path(exe), dir / "Kestro.app");
  EXPECT_FALSE(is_extension_bundled(exe));
  std::filesystem::create_directories(*extension_bundle_path(exe));
  EXPECT_TRUE(is_extension_bundled(exe));
  EXPECT_FALSE(is_extension_bundled(std::nullopt));
  // A bare file name has no folders to climb, so it counts as not bundled, as does an unknown
  // executable path.
  EXPECT_FALSE(is_extension_bundled(std::filesystem::path("exe")));
  EXPECT_EQ(file_provider_domain(), (pfp::Domain{"kestro.sync", "Kestro"}));
}

}  // namespace
}  // namespace kestro::vfs::file_provider
