// The written file's one state and the journal record that keeps it: every transition, the
// record's round trip and the records of an earlier version of the mount, and the check that
// tells committed bytes from bytes a writer cut short wrote over them.
#include "platform/fileprovider/mount/write_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>

#include "core/hash/sha256.h"
#include "platform/fileprovider/mount/write_journal.h"
#include "support/files/temp_dir.h"

namespace kestro::platform::fileprovider::mount {
namespace {

namespace fs = std::filesystem;
using S = WriteState;
using E = WriteEvent;

TEST(WriteState, MovesOnlyAlongItsTransitions) {
  const std::vector<std::tuple<S, E, S>> cases = {
      // A commit starts over from anywhere.
      {S::Written, E::Committed, S::Written},
      {S::HandedOver, E::Committed, S::Written},
      {S::Uploaded, E::Committed, S::Written},
      {S::Failed, E::Committed, S::Written},
      {S::Confirmed, E::Committed, S::Written},
      // The hand-over.
      {S::Written, E::Taken, S::HandedOver},
      {S::Failed, E::Taken, S::HandedOver},
      {S::Uploaded, E::Taken, S::Uploaded},
      {S::Written, E::Refused, S::Failed},
      {S::HandedOver, E::Refused, S::HandedOver},
      // The service's version of it, and the buffer let go once no writer holds it.
      {S::HandedOver, E::ServiceHasIt, S::Uploaded},
      {S::Failed, E::ServiceHasIt, S::Uploaded},
      {S::Uploaded, E::Released, S::Confirmed},
      {S::HandedOver, E::Released, S::HandedOver},
      {S::Written, E::Released, S::Written},
      {S::Confirmed, E::ServiceHasIt, S::Confirmed},
      // A later version of the service's own.
      {S::HandedOver, E::Superseded, S::Confirmed},
      {S::Written, E::Superseded, S::Written},
      // An upload that failed for good: only what was handed over fails.
      {S::HandedOver, E::UploadFailed, S::Failed},
      {S::Written, E::UploadFailed, S::Written},
      {S::Uploaded, E::UploadFailed, S::Uploaded},
      // Another item for the bytes.
      {S::HandedOver, E::HandOverAgain, S::Written},
      {S::Failed, E::HandOverAgain, S::Written},
  };
  for (const auto& [from, event, to] : cases)
    EXPECT_EQ(next_state(from, event), to)
        << write_state_name(from) << " on event " << static_cast<int>(event);
  for (S state : {S::Written, S::HandedOver, S::Uploaded, S::Confirmed, S::Failed})
    EXPECT_EQ(write_state_named(write_state_name(state)), state);
  EXPECT_FALSE(write_state_named("sent"));
}

class Journal : public ::testing::Test {
 protected:
  fs::path dir() const { return temp_ / "mount-writes"; }
  // Writes `contents` into a new buffer and records it as `entry`; the buffer's key.
  std::string recorded(JournalEntry entry, const std::string& contents) {
    std::vector<JournalEntry> found;
    auto journal = WriteJournal::open(dir(), found);
    EXPECT_TRUE(journal);
    auto buffer = (*journal)->new_buffer();
    EXPECT_TRUE(buffer);
    EXPECT_EQ(::pwrite((*buffer)->fd, contents.data(), contents.size(), 0),
              static_cast<ssize_t>(contents.size()));
    EXPECT_TRUE((*journal)->record(entry, **buffer));
    (*buffer)->keep_file = true;
    return (*buffer)->key;
  }
  std::vector<JournalEntry> reopened() {
    std::vector<JournalEntry> found;
    journal_ = *WriteJournal::open(dir(), found);
    return found;
  }

  testing::TempDir temp_;
  std::unique_ptr<WriteJournal> journal_;
};

TEST_F(Journal, KeepsTheStateTriesAndLastErrorWithTheRecord) {
  JournalEntry entry{{}, "wsf:1", {"Acme", "Engineering"}, "a.txt", "wsfi:temp_1"};
  entry.size = 5;
  entry.digest = hash::Sha256::of("hello");
  entry.state = S::HandedOver;
  entry.tries = 3;
  entry.last_error = "offline";
  entry.taken_from = std::string(1, '\x01');
  entry.earlier_digests = {hash::Sha256::of("hell")};
  entry.earlier_forgotten = true;
  recorded(entry, "hello");
  const std::vector<JournalEntry> found = reopened();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].state, S::HandedOver);
  EXPECT_EQ(found[0].tries, 3u);
  EXPECT_EQ(found[0].last_error, "offline");
  EXPECT_EQ(found[0].size, 5);
  EXPECT_EQ(found[0].digest, hash::Sha256::of("hello"));
  EXPECT_EQ(found[0].taken_from, std::string(1, '\x01'));
  EXPECT_EQ(found[0].earlier_digests, entry.earlier_digests);
  EXPECT_TRUE(found[0].earlier_forgotten);
  EXPECT_EQ(found[0].item, "wsfi:temp_1");
  EXPECT_TRUE(journal_->committed_bytes_intact(found[0]));
}

TEST_F(Journal, ARecordOfAnEarlierVersionReadsAsAWrittenFile) {
  fs::create_directories(dir());
  const std::string key = "0123456789abcdef0123456789abcdef";
  std::ofstream(dir() / (key + ".data")) << "old bytes";
  std::ofstream(dir() / (key + ".json"))
      << R"({"parent":"wsf:1","parent_path":["Acme","Engineering"],"name":"old.txt","item":null})";
  const std::vector<JournalEntry> found = reopened();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "old.txt");
  EXPECT_EQ(found[0].state, S::Written);
  EXPECT_EQ(found[0].tries, 0u);
  EXPECT_FALSE(found[0].digest);
  // It says nothing of what was committed: its bytes stand.
  EXPECT_TRUE(journal_->committed_bytes_intact(found[0]));
}

TEST_F(Journal, TellsCommittedBytesFromBytesWrittenOverThemLater) {
  JournalEntry entry{{}, "wsf:1", {"Acme", "Engineering"}, "copy.bin", std::nullopt};
  entry.size = 5;
  entry.digest = hash::Sha256::of("first");
  const std::string intact = recorded(entry, "first");
  // A writer wrote on after the close that committed "first", and never closed.
  const std::string grown = recorded(entry, "first and more");
  const std::string overwritten = recorded(entry, "FIRST");
  std::map<std::string, bool> intact_by_key;
  for (const JournalEntry& e : reopened())
    intact_by_key[e.key] = journal_->committed_bytes_intact(e);
  EXPECT_EQ(intact_by_key,
            (std::map<std::string, bool>{{intact, true}, {grown, false}, {overwritten, false}}));
  // What is set aside is kept for a person, and never read again.
  journal_->set_aside(grown);
  EXPECT_TRUE(fs::exists(dir() / (grown + ".unreadable-data")));
  EXPECT_EQ(reopened().size(), 2u);
}

TEST_F(Journal, ARecordOfAStateItDoesNotKnowIsSetAside) {
  JournalEntry entry{{}, "wsf:1", {"Acme"}, "a.txt", std::nullopt};
  const std::string key = recorded(entry, "bytes");
  std::ifstream in(dir() / (key + ".json"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  text.replace(text.find("\"written\""), 9, "\"sent\"");
  std::ofstream(dir() / (key + ".json"), std::ios::trunc) << text;
  EXPECT_TRUE(reopened().empty());
  EXPECT_TRUE(fs::exists(dir() / (key + ".unreadable")));
  EXPECT_TRUE(fs::exists(dir() / (key + ".unreadable-data")));
}

}  // namespace
}  // namespace kestro::platform::fileprovider::mount
