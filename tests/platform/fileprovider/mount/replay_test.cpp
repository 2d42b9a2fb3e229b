// The hand-over of what an earlier run wrote and did not hand over, against an extension
// played in memory: each entry reaches the extension once, in the right place, stays in the
// journal until the service shows its bytes, and an entry the extension cannot take stays too;
// bytes written after the last close that committed them are never handed over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/hash/sha256.h"
#include "platform/fileprovider/mount/domain_tree.h"
#include "platform/fileprovider/mount/write_journal.h"
#include "platform/fileprovider/provider_errors.h"
#include "support/files/temp_dir.h"

namespace kestro::platform::fileprovider::mount {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The extension's items in memory; what it was handed, with the bytes it read then.
class ItemsInMemory final : public ExtensionCalls {
 public:
  struct Call {
    std::string what;  // "create <parent> <name>" or "modify <id>"
    std::string contents;
  };

  void add(std::string id, std::string parent, std::string name, bool folder,
           std::string contents = {}) {
    ItemProperties item;
    item.identifier = std::move(id);
    item.parent_identifier = std::move(parent);
    item.filename = std::move(name);
    item.content_type = folder ? "public.folder" : "public.plain-text";
    item.capabilities = kAllowsReading | kAllowsWriting;
    item.document_size = static_cast<std::int64_t>(contents.size());
    item.version.content = bytes_of(hash::Sha256::of(contents));
    items_[item.identifier] = item;
  }
  void remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    items_.erase(id);
  }
  // The service's file takes the place of the temporary item (the upload ended, the sync took
  // the file in).
  void upload(const std::string& name, std::string id, std::string contents) {
    ItemProperties made;
    {
      std::lock_guard lock(mutex_);
      auto temporary = std::find_if(items_.begin(), items_.end(), [&](const auto& item) {
        return item.second.filename == name && item.first.find("temp_") != std::string::npos;
      });
      ASSERT_NE(temporary, items_.end()) << name;
      made = temporary->second;
      items_.erase(temporary);
    }
    add(std::move(id), made.parent_identifier, made.filename, false, std::move(contents));
  }
  bool refuse_everything = false;

  HostAnswer<ItemProperties> item(const std::string& identifier) override {
    std::lock_guard lock(mutex_);
    auto found = items_.find(identifier);
    if (found == items_.end() && identifier != kRootContainerItemIdentifier) return no_such_item();
    return found == items_.end() ? ItemProperties{} : found->second;
  }
  HostAnswer<ItemListing> enumerate_items(const std::string& container,
                                          const std::optional<Page>&) override {
    std::lock_guard lock(mutex_);
    ItemListing listing;
    for (const auto& [id, item] : items_)
      if (item.parent_identifier == container) listing.items.push_back(item);
    return listing;
  }
  HostAnswer<FetchedContents> fetch_contents(const std::string&,
                                             const runtime::CancellationToken&) override {
    return no_such_item();
  }
  HostAnswer<ItemProperties> create_item(
      const std::string& container, const std::string& name,
      const std::optional<std::filesystem::path>& contents) override {
    std::lock_guard lock(mutex_);
    if (refuse_everything) return unreachable();
    calls_.push_back({"create " + container + " " + name, contents ? read(*contents) : ""});
    ItemProperties made;
    made.identifier = "wsfi:temp_" + std::to_string(calls_.size());
    made.parent_identifier = container;
    made.filename = name;
    made.content_type = "public.plain-text";
    made.document_size = static_cast<std::int64_t>(calls_.back().contents.size());
    made.version.content = {0x01};  // a new file's version until the service has it
    items_[made.identifier] = made;
    return made;
  }
  HostAnswer<ItemProperties> modify_item(const ItemModification& modification) override {
    std::lock_guard lock(mutex_);
    if (refuse_everything) return unreachable();
    if (!items_.contains(modification.identifier)) return no_such_item();
    calls_.push_back({"modify " + modification.identifier,
                      modification.contents ? read(*modification.contents) : ""});
    return items_[modification.identifier];
  }
  HostAnswer<void> delete_item(const std::string&) override { return {}; }
  void add_signal_listener(SignalListener) override {}

  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static tl::unexpected<ProviderError> no_such_item() {
    return tl::unexpected(
        ProviderError{"gone", std::string(kFileProviderErrorDomain), kNoSuchItem});
  }
  static tl::unexpected<ProviderError> unreachable() {
    return tl::unexpected(
        ProviderError{"offline", std::string(kFileProviderErrorDomain), kServerUnreachable});
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::mutex mutex_;
  std::map<std::string, ItemProperties> items_;
  std::vector<Call> calls_;
};

class Replay : public ::testing::Test {
 protected:
  void SetUp() override {
    items_.add("org", std::string(kRootContainerItemIdentifier), "Acme", true);
    items_.add("wsf:1", "org", "Engineering", true);
    items_.add("wsf:2", "wsf:1", "New", true);  // made here as wsf:temp_9, since on the service
    items_.add("wsfi:1", "wsf:1", "README.md", false, "old readme");
    items_.add("wsfi:2", "wsf:1", "same.txt", false, "already there");
  }

  // An earlier run's entry, as its write's close left it (committing `contents`, unless the
  // entry says otherwise).
  void written(JournalEntry entry, std::string_view contents) {
    if (!entry.digest) {
      entry.size = static_cast<std::int64_t>(contents.size());
      entry.digest = hash::Sha256::of(contents);
    }
    std::vector<JournalEntry> found;
    auto journal = WriteJournal::open(dir(), found);
    ASSERT_TRUE(journal);
    auto buffer = (*journal)->new_buffer();
    ASSERT_TRUE(buffer);
    ASSERT_EQ(::pwrite((*buffer)->fd, contents.data(), contents.size(), 0),
              static_cast<ssize_t>(contents.size()));
    entry.key = (*buffer)->key;
    ASSERT_TRUE((*journal)->record(entry, **buffer));
    (*buffer)->keep_file = true;
  }

  // Starts and stops a tree on the journal, as the next run does; what it left. With `until`,
  // the tree runs until what is left satisfies it (or 10 s have passed).
  std::vector<JournalEntry> run_once(
      const std::function<bool(const std::vector<JournalEntry>&)>& until = nullptr) {
    std::vector<JournalEntry> found;
    auto journal = WriteJournal::open(dir(), found);
    EXPECT_TRUE(journal);
    {
      DomainTree tree(items_, std::move(*journal), std::move(found), {});
      for (int i = 0; until && i < 100 && !until(left_in(dir())); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      tree.stop();
    }
    return left_in(dir());
  }
  static std::vector<JournalEntry> left_in(const fs::path& dir) {
    std::vector<JournalEntry> left;
    std::error_code ec;
    for (const auto& file : fs::directory_iterator(dir, ec)) {
      if (file.path().extension() != ".json") continue;
      // Read as the next run reads them, without setting anything aside meanwhile.
      testing::TempDir copy;
      fs::copy(dir, copy / "w", fs::copy_options::recursive);
      std::vector<JournalEntry> found;
      EXPECT_TRUE(WriteJournal::open(copy / "w", found));
      return found;
    }
    return left;
  }
  static std::map<std::string, WriteState> states(const std::vector<JournalEntry>& entries) {
    std::map<std::string, WriteState> out;
    for (const JournalEntry& entry : entries) out[entry.name] = entry.state;
    return out;
  }

  fs::path dir() const { return temp_ / "mount-writes"; }

  testing::TempDir temp_;
  ItemsInMemory items_;
};

TEST_F(Replay, EachEntryReachesTheExtensionOnceInItsPlaceAndStaysUntilTheServiceHasIt) {
  written({{}, "wsf:1", {"Acme", "Engineering"}, "README.md", "wsfi:1"}, "new readme");
  written({{}, "wsf:1", {"Acme", "Engineering"}, "fresh.txt", std::nullopt}, "fresh");
  // Its folder was made here and has the service's identifier now: found by its path.
  written({{}, "wsf:temp_9", {"Acme", "Engineering", "New"}, "inner.txt", std::nullopt}, "inner");
  // Created before the kill; its answer was lost: the same bytes are there already.
  written({{}, "wsf:1", {"Acme", "Engineering"}, "same.txt", std::nullopt}, "already there");
  // A replayed file whose name is a folder's now is created beside it.
  written({{}, "wsf:1", {"Acme", "Engineering"}, "New", std::nullopt}, "a file called New");

  // Handed over, and awaited: the service has none of them yet.
  EXPECT_EQ(states(run_once()), (std::map<std::string, WriteState>{
                                    {"README.md", WriteState::HandedOver},
                                    {"fresh.txt", WriteState::HandedOver},
                                    {"inner.txt", WriteState::HandedOver},
                                    {"New (recovered)", WriteState::HandedOver},
                                }));
  std::vector<std::pair<std::string, std::string>> calls;
  for (const auto& call : items_.calls()) calls.emplace_back(call.what, call.contents);
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::string>>{
                       {"create wsf:1 New (recovered)", "a file called New"},
                       {"create wsf:1 fresh.txt", "fresh"},
                       {"create wsf:2 inner.txt", "inner"},
                       {"modify wsfi:1", "new readme"},
                   }));

  // The next run hands nothing over again, and lets each go once the service shows its bytes
  // under its own identifier; what is not there yet stays.
  items_.add("wsfi:1", "wsf:1", "README.md", false, "new readme");
  items_.upload("fresh.txt", "wsfi:20", "fresh");
  items_.upload("inner.txt", "wsfi:30", "inner");
  const std::vector<JournalEntry> left =
      run_once([](const std::vector<JournalEntry>& entries) { return entries.size() <= 1; });
  EXPECT_EQ(states(left),
            (std::map<std::string, WriteState>{{"New (recovered)", WriteState::HandedOver}}));
  EXPECT_EQ(items_.calls().size(), 4u);
}

TEST_F(Replay, AReplayOverANewFileUnderATemporaryIdentifierHandsItsContentsOver) {
  // Another program's new file of the name, not on the service yet, with other contents.
  items_.add("wsfi:temp_77", "wsf:1", "draft.txt", false, "someone else's");
  written({{}, "wsf:1", {"Acme", "Engineering"}, "draft.txt", std::nullopt}, "mine");
  // Created as a new file, and the service's file of the name has other contents.
  written({{}, "wsf:1", {"Acme", "Engineering"}, "README.md", std::nullopt}, "newer readme");
  run_once();
  std::vector<std::pair<std::string, std::string>> calls;
  for (const auto& call : items_.calls()) calls.emplace_back(call.what, call.contents);
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::string>>{
                       {"modify wsfi:1", "newer readme"},
                       {"modify wsfi:temp_77", "mine"},
                   }));
}

TEST_F(Replay, AFileWhoseFolderIsGoneGoesToTheNearestFolderLeftAsRecovered) {
  written({{}, "wsf:gone", {"Acme", "Engineering", "Gone", "Deeper"}, "notes.txt", std::nullopt},
          "notes");
  EXPECT_EQ(states(run_once()),
            (std::map<std::string, WriteState>{{"notes.txt (recovered)", WriteState::HandedOver}}));
  ASSERT_EQ(items_.calls().size(), 1u);
  EXPECT_EQ(items_.calls()[0].what, "create wsf:1 notes.txt (recovered)");
}

TEST_F(Replay, BytesWrittenAfterTheLastCommittedCloseAreNeverHandedOver) {
  // A copy committed 5 bytes once (an fsync), then went on until its writer was cut off.
  JournalEntry cut{{}, "wsf:1", {"Acme", "Engineering"}, "copy.bin", std::nullopt};
  cut.size = 5;
  cut.digest = hash::Sha256::of("12345");
  written(cut, "1234567890");
  EXPECT_TRUE(run_once().empty());
  EXPECT_TRUE(items_.calls().empty());
  // Kept aside for a person to look at.
  std::size_t aside = 0;
  for (const auto& file : fs::directory_iterator(dir()))
    if (file.path().string().find(".unreadable") != std::string::npos) ++aside;
  EXPECT_EQ(aside, 2u);
}

TEST_F(Replay, AnEntryTheExtensionCannotTakeStaysForTheNextRun) {
  written({{}, "wsf:1", {"Acme", "Engineering"}, "fresh.txt", std::nullopt}, "fresh");
  items_.refuse_everything = true;
  std::vector<JournalEntry> left = run_once();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "fresh.txt");
  EXPECT_EQ(left[0].state, WriteState::Written);
  EXPECT_GE(left[0].tries, 1u);
  EXPECT_EQ(left[0].last_error.value_or("").find("offline") != std::string::npos, true);
  items_.refuse_everything = false;
  EXPECT_EQ(states(run_once()),
            (std::map<std::string, WriteState>{{"fresh.txt", WriteState::HandedOver}}));
  ASSERT_EQ(items_.calls().size(), 1u);
  EXPECT_EQ(items_.calls()[0].contents, "fresh");
}

}  // namespace
}  // namespace kestro::platform::fileprovider::mount
