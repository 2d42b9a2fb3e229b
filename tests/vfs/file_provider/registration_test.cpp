/*
 * Drives domain registration, removal and reimport against the fixture's scripted system, and the
 * version parser on plain strings. A typical case seeds the version file, sets how the fake add,
 * remove or reimport replies, runs one entry point, then compares the recorded calls, the programs
 * handed to the runner, the log and the file. The fixture members are shared within a test, so
 * loops that compare recorded calls clear them before each pass. The stored version becomes "9"
 * after a successful add and stays as it was after a failed one, so a later run takes the changed
 * path again.
 */
#include "vfs/file_provider/registration.h"

#include <gtest/gtest.h>

#include "domain_fixture.h"
#include "vfs/file_provider/identity.h"

namespace kestro::vfs::file_provider {
namespace {

namespace pfp = platform::fileprovider;
using test::kDomainTarget;

// Surrounding blanks, a leading plus and leading zeros are accepted; a lone sign, a minus, inner
// blanks, trailing letters and a hex prefix are refused. The range is that of 32 bits: 4294967295
// parses, and 4294967296, one more, gives nothing instead of wrapping to 0.
TEST(RegistrationVersion, WhichTextsNameAVersion) {
  struct Case {
    std::string_view text;
    // Empty means that the text names no version, which is not the same as naming version 0.
    std::optional<std::uint32_t> version;
  };
  const std::vector<Case> cases{
      {"9", 9u},
      {"9\n", 9u},
      {" \t9\r\n", 9u},
      {"+9", 9u},
      {"09", 9u},
      {"8", 8u},
      {"4294967295", 4294967295u},
      {"", {}},
      {"  ", {}},
      {"+", {}},
      {"-", {}},
      {"-9", {}},
      {"9a", {}},
      {"9 9", {}},
      {"4294967296", {}},
      {"++9", {}},
      {"0x9", {}},
      {"99999999999999999999", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_registration_version(c.text), c.version) << "text: \"" << c.text << "\"";
  }
}

class RegistrationTest : public test::DomainTest {
 protected:
  // Reduces the recorded calls to the three that change or refresh the domain, in the order they
  // were made. Signals sent after a registration are left out, so their timing cannot disturb the
  // comparisons.
  std::vector<std::string> operations() const {
    std::vector<std::string> out;
    for (const auto& call : system_->calls()) {
      if (call.operation == "add" || call.operation == "remove" || call.operation == "reimport") {
        out.push_back(call.operation);
      }
    }
    return out;
  }
  // The command lines expected, in this order, when the version counts as changed. Comparing whole
  // argument vectors covers program, arguments and order at once.
  std::vector<std::vector<std::string>> changed_version_programs() const {
    return {{std::string(kLsregisterPath), "-f", bundle_.string()},
            {"killall", "IconServicesAgent"}};
  }
};

// Four starting states count as changed: no file, the older number 8, and two texts the parser
// refuses. "9x" is not cut down to 9; it yields no version and is treated like a missing file.
TEST_F(RegistrationTest, ChangedVersionRemovesFirstThenRunsTheProgramsAndReimports) {
  for (std::optional<std::string_view> before :
       {std::optional<std::string_view>(), std::optional<std::string_view>("8"),
        std::optional<std::string_view>("9x"), std::optional<std::string_view>("-9")}) {
    SCOPED_TRACE(before ? std::string(*before) : "no file");
    // A missing file makes remove return false without throwing, so this also works when there is
    // nothing to delete.
    std::filesystem::remove(file(kDomainRegistrationVersionFile));
    if (before) write(kDomainRegistrationVersionFile, *before);
    system_->clear_calls();
    // A fresh recorder limits the comparison below to the programs of this pass. env_ must be
    // pointed at it as well, or the code under test would go on filling the previous one.
    runner_ = std::make_shared<platform::process::RecordingProcessRunner>();
    env_.runner = runner_;

    ASSERT_TRUE(register_file_provider_domain(env_));
    EXPECT_EQ(operations(), (std::vector<std::string>{"remove", "add", "reimport"}));
    EXPECT_EQ(read(kDomainRegistrationVersionFile), "9");
    EXPECT_EQ(runner_->calls(), changed_version_programs());
  }
  // Checked after the loop: the log is not cleared between passes, so one matching event from the
  // four is enough.
  EXPECT_TRUE(capture_.contains(log::Level::Info, kDomainTarget,
                                "Domain registration version changed — removing domain for "
                                "re-registration"));
  auto bundle = capture_.find(log::Level::Info, kDomainTarget,
                              "Re-registering app bundle with Launch Services");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(testing::LogCapture::field(*bundle, "app_bundle"), bundle_.string());
}

// All three texts parse to 9, so the removal, the programs and the reimport are skipped, while the
// add still runs on each call.
TEST_F(RegistrationTest, UnchangedVersionOnlyAdds) {
  for (std::string_view before : {"9", "9\n", "+9"}) {
    SCOPED_TRACE(before);
    write(kDomainRegistrationVersionFile, before);
    system_->clear_calls();
    ASSERT_TRUE(register_file_provider_domain(env_));
    EXPECT_EQ(operations(), (std::vector<std::string>{"add"}));
    // The file ends as plain "9" even where it started as "9\n" or "+9", so it is rewritten
    // although the number matched.
    EXPECT_EQ(read(kDomainRegistrationVersionFile), "9");
  }
  EXPECT_TRUE(runner_->calls().empty());
}

// The outcome rests on the add, not on the removal before it: after the error reply the run still
// stores "9" and reimports.
TEST_F(RegistrationTest, FailedRemovalDoesNotStopTheAdd) {
  system_->set_remove({pfp::Reply::Fail, {"gone", "NSFileProviderErrorDomain", -1005}});
  ASSERT_TRUE(register_file_provider_domain(env_));
  EXPECT_EQ(operations(), (std::vector<std::string>{"remove", "add", "reimport"}));
  EXPECT_EQ(read(kDomainRegistrationVersionFile), "9");
}

// Storing the version, running the programs and reimporting all wait for a successful add, so none
// of them happens here. The rows cover no answer in time, a reply channel closed without an
// answer, and an error reply whose domain and code are appended to the message.
TEST_F(RegistrationTest, AddFailuresAnswerTheirTextsAndLeaveTheVersionFile) {
  struct Case {
    pfp::Behaviour add;
    std::string text;
  };
  const std::vector<Case> cases{
      {{pfp::Reply::Hang, {}}, "Timed out adding File Provider domain"},
      {{pfp::Reply::Drop, {}}, "Channel error adding domain: receiving on a closed channel"},
      {{pfp::Reply::Fail,
        {"The operation couldn't be completed.", "NSFileProviderErrorDomain", -2001}},
       "Failed to add File Provider domain: The operation couldn't be completed. "
       "(domain=NSFileProviderErrorDomain, code=-2001)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write(kDomainRegistrationVersionFile, "8");
    system_->clear_calls();
    system_->set_add(c.add);
    Status status = register_file_provider_domain(env_);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.text);
    EXPECT_EQ(read(kDomainRegistrationVersionFile), "8");
    EXPECT_EQ(operations(), (std::vector<std::string>{"remove", "add"}));
    EXPECT_TRUE(runner_->calls().empty());
  }
  // The hung add answers late: nobody waits any more and nothing else happens.
  EXPECT_EQ(system_->answer_hung(), 1u);
  // Releasing the one held reply, from the Hang row, must not make the abandoned registration
  // store "9" after the fact.
  EXPECT_EQ(read(kDomainRegistrationVersionFile), "8");
}

TEST_F(RegistrationTest, RegistrationSignalsRootAndWorkingSetAfterTheDelay) {
  write(kDomainRegistrationVersionFile, "9");
  ASSERT_TRUE(register_file_provider_domain(env_));
  // The signals can come after the registration call has returned, so the test waits for the log.
  // The working set is signalled second, so its completion means that both requests are on record.
  ASSERT_TRUE(capture_.wait_for(log::Level::Debug, kDomainTarget,
                                "signalEnumerator(workingSet) completed successfully"))
      << capture_.dump();
  EXPECT_EQ(system_->arguments_of("signal"),
            (std::vector<std::string>{std::string(pfp::kRootContainerItemIdentifier),
                                      std::string(pfp::kWorkingSetContainerItemIdentifier)}));
}

TEST_F(RegistrationTest, VersionFileThatCannotBeWrittenIsOnlyLogged) {
  // A folder under the file's name makes the write fail even for root, whom missing write
  // permission would not stop. The add has succeeded by then, so registration still reports
  // success.
  std::filesystem::create_directories(file(kDomainRegistrationVersionFile));  // a folder
  ASSERT_TRUE(register_file_provider_domain(env_));
  EXPECT_TRUE(capture_.contains(log::Level::Warn, kDomainTarget,
                                "Failed to write domain registration version"));
}

TEST_F(RegistrationTest, ALinkInPlaceOfTheVersionFileIsNeitherReadNorWrittenThrough) {
  const std::filesystem::path outside = dir_ / "outside.txt";
  std::ofstream(outside, std::ios::binary) << "9 and more that must stay";
  std::filesystem::create_symlink(outside, file(kDomainRegistrationVersionFile));
  ASSERT_TRUE(register_file_provider_domain(env_));
  // The link's "9" was not taken as the version, so the domain is registered afresh.
  EXPECT_EQ(operations(), (std::vector<std::string>{"remove", "add", "reimport"}));
  // Names are taken relative to the container, so ".." reaches the folder that holds outside.txt.
  EXPECT_EQ(read("../outside.txt"), "9 and more that must stay");
  // is_symlink looks at the entry itself, so this tells a replaced link from one that was written
  // through.
  EXPECT_FALSE(std::filesystem::is_symlink(file(kDomainRegistrationVersionFile)));
  EXPECT_EQ(read(kDomainRegistrationVersionFile), "9");
}

// Without a container there is no version to compare with and nowhere to store one, so the run
// takes the changed path and still succeeds.
TEST_F(RegistrationTest, NoContainerCountsAsChanged) {
  env_.app_group_container = [] { return std::optional<std::filesystem::path>(); };
  ASSERT_TRUE(register_file_provider_domain(env_));
  EXPECT_EQ(operations(), (std::vector<std::string>{"remove", "add", "reimport"}));
  EXPECT_EQ(runner_->calls(), changed_version_programs());
}

// Because the version file survives, a registration after this removal would find "9" and take the
// short path with just an add.
TEST_F(RegistrationTest, RemovalDeletesTheMarkerAndKeepsTheVersion) {
  write(kInitialSyncCompleteFile, "");
  write(kDomainRegistrationVersionFile, "9");
  ASSERT_TRUE(remove_file_provider_domain(env_));
  EXPECT_FALSE(std::filesystem::exists(file(kInitialSyncCompleteFile)));
  EXPECT_EQ(read(kDomainRegistrationVersionFile), "9");
  EXPECT_FALSE(system_->registered());
  // A second removal without a marker is fine too.
  EXPECT_TRUE(remove_file_provider_domain(env_));
}

TEST_F(RegistrationTest, RemovalFailuresAnswerTheirTextsAndKeepTheMarker) {
  struct Case {
    pfp::Behaviour remove;
    std::string text;
  };
  const std::vector<Case> cases{
      {{pfp::Reply::Hang, {}}, "Timed out removing File Provider domain"},
      {{pfp::Reply::Drop, {}}, "Channel error removing domain: receiving on a closed channel"},
      {{pfp::Reply::Fail, {"no such domain", "NSFileProviderErrorDomain", -1005}},
       "Failed to remove File Provider domain: no such domain "
       "(domain=NSFileProviderErrorDomain, code=-1005)"},
  };
  // Written once, before the loop: no failed removal may delete the marker, so it must outlast all
  // three passes.
  write(kInitialSyncCompleteFile, "");
  for (const Case& c : cases) {
    system_->set_remove(c.remove);
    Status status = remove_file_provider_domain(env_);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.text);
    EXPECT_TRUE(std::filesystem::exists(file(kInitialSyncCompleteFile)));
  }
}

// The bundle check comes before any other work, and a missing extension counts as success, not as
// an error.
TEST_F(RegistrationTest, MissingExtensionSucceedsWithoutTouchingTheSystem) {
  remove_extension();
  EXPECT_TRUE(register_file_provider_domain(env_));
  EXPECT_TRUE(remove_file_provider_domain(env_));
  reimport_all(env_);
  EXPECT_TRUE(system_->calls().empty());
  EXPECT_TRUE(runner_->calls().empty());
  EXPECT_FALSE(std::filesystem::exists(file(kDomainRegistrationVersionFile)));
  EXPECT_TRUE(capture_.contains(log::Level::Debug, kDomainTarget,
                                "File Provider extension bundle not found, skipping domain "
                                "registration"));
}

TEST_F(RegistrationTest, ReimportLogsItsAnswer) {
  reimport_all(env_);
  EXPECT_TRUE(capture_.contains(log::Level::Info, kDomainTarget,
                                "reimportItemsBelowItem(root) completed — extension will restart"));
  system_->set_reimport({pfp::Reply::Fail, {"busy", "NSFileProviderErrorDomain", 1}});
  reimport_all(env_);
  auto warn = capture_.find(log::Level::Warn, kDomainTarget, "reimportItemsBelowItem(root) failed");
  ASSERT_TRUE(warn);
  EXPECT_EQ(testing::LogCapture::field(*warn, "error"), "busy");
  // Two equal entries, one for the successful reimport and one for the failed one; both name the
  // root container.
  EXPECT_EQ(system_->arguments_of("reimport"),
            (std::vector<std::string>(2, std::string(pfp::kRootContainerItemIdentifier))));

  system_->set_registered(false);
  reimport_all(env_);
  EXPECT_TRUE(capture_.contains(log::Level::Debug, kDomainTarget,
                                "reimport_all: No NSFileProviderManager for domain"));
}

// No wait is needed before the check: the reimport has been requested by the time the call
// returns.
TEST_F(RegistrationTest, DelayedReimportThreadReimports) {
  run_delayed_reimport_thread(env_);
  EXPECT_EQ(system_->arguments_of("reimport").size(), 1u);
}

}  // namespace
}  // namespace kestro::vfs::file_provider
