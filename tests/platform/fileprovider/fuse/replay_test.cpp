// The hand-over of what an earlier run wrote and did not hand over, against an extension
// played in memory: each entry reaches the extension once, in the right place, and an entry
// the extension cannot take stays in the journal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/fileprovider/fuse/domain_tree.h"
#include "platform/fileprovider/fuse/write_journal.h"
#include "platform/fileprovider/provider_errors.h"
#include "support/files/temp_dir.h"
#include "upload/sha256.h"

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
    item.version.content = bytes_of(upload::Sha256::of(contents));
    items_[item.identifier] = item;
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
  HostAnswer<ItemProperties> create_item(const std::string& container, const std::string& name,
                                         const std::optional<std::filesystem::path>& contents) override {
    std::lock_guard lock(mutex_);
    if (refuse_everything) return unreachable();
    calls_.push_back({"create " + container + " " + name, contents ? read(*contents) : ""});
    ItemProperties made;
    made.identifier = "wsfi:temp_" + std::to_string(calls_.size());
    made.parent_identifier = container;
    made.filename = name;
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
    return tl::unexpected(ProviderError{"gone", std::string(kFileProviderErrorDomain), kNoSuchItem});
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

  // An earlier run's entry, as its write's close left it.
  void written(JournalEntry entry, std::string_view contents) {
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

  // Starts and stops a tree on the journal, as the next run does; what it left.
  std::vector<JournalEntry> run_once() {
    std::vector<JournalEntry> found;
    auto journal = WriteJournal::open(dir(), found);
    EXPECT_TRUE(journal);
    {
      DomainTree tree(items_, std::move(*journal), std::move(found), {});
      tree.stop();
    }
    std::vector<JournalEntry> left;
    EXPECT_TRUE(WriteJournal::open(dir(), left));
    return left;
  }

  fs::path dir() const { return temp_ / "mount-writes"; }

  testing::TempDir temp_;
  ItemsInMemory items_;
};

TEST_F(Replay, EachEntryReachesTheExtensionOnceInItsPlace) {
  written({{}, "wsf:1", {"Acme", "Engineering"}, "README.md", "wsfi:1"}, "new readme");
  written({{}, "wsf:1", {"Acme", "Engineering"}, "fresh.txt", std::nullopt}, "fresh");
  // Its folder was made here and has the service's identifier now: found by its path.
  written({{}, "wsf:temp_9", {"Acme", "Engineering", "New"}, "inner.txt", std::nullopt}, "inner");
  // Created before the kill; its answer was lost: the same bytes are there already.
  written({{}, "wsf:1", {"Acme", "Engineering"}, "same.txt", std::nullopt}, "already there");
  // Created as a new file, and the name stands there with other contents: one modification.
  written({{}, "wsf:1", {"Acme", "Engineering"}, "README.md", std::nullopt}, "newer readme");

  EXPECT_TRUE(run_once().empty());
  std::vector<std::pair<std::string, std::string>> calls;
  for (const auto& call : items_.calls()) calls.emplace_back(call.what, call.contents);
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::string>>{
                       {"create wsf:1 fresh.txt", "fresh"},
                       {"create wsf:2 inner.txt", "inner"},
                       {"modify wsfi:1", "new readme"},
                       {"modify wsfi:1", "newer readme"},
                   }));
}

TEST_F(Replay, AnEntryTheExtensionCannotTakeStaysForTheNextRun) {
  written({{}, "wsf:1", {"Acme", "Engineering"}, "fresh.txt", std::nullopt}, "fresh");
  items_.refuse_everything = true;
  std::vector<JournalEntry> left = run_once();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "fresh.txt");
  items_.refuse_everything = false;
  EXPECT_TRUE(run_once().empty());
  ASSERT_EQ(items_.calls().size(), 1u);
  EXPECT_EQ(items_.calls()[0].contents, "fresh");
}

}  // namespace
}  // namespace kestro::platform::fileprovider::mount
