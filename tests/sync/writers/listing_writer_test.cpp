// The shared listing writer: listings handed over from several threads are written on the
// writer's own thread, and each is answered only once its rows are committed, which is what
// lets a node sync queue a listing's subfolders from that answer; before it, the listing hears
// that its rows are written, after which its files and folders may be freed.
#include "sync/writers/listing_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "writer_fixture.h"

namespace kestro::sync::testing {
namespace {

class ListingWriterTest : public WriterTest {};

TEST_P(ListingWriterTest, EachListingIsAnsweredOnceItsRowsAreCommittedAndSeenByOthers) {
  // Another connection sees only committed rows.
  auto reader = db::Connection::open(dir_ / "user" / "sync_v1.db");
  ASSERT_TRUE(reader) << reader.error().chain();
  mutations::PendingSet set = pending();
  constexpr int kListings = 24;
  std::vector<std::vector<ListedFile>> files(kListings);
  std::vector<std::vector<api::Folder>> folders(kListings);
  std::vector<ListingWrite> listings(kListings);
  for (int i = 0; i < kListings; ++i) {
    const std::string n = std::to_string(i);
    files[i] = {listed("f" + n, "file " + n)};
    folders[i] = {folder("d" + n, "folder " + n)};
    listings[i].scope = scope();
    listings[i].files = files[i];
    listings[i].folders = folders[i];
    listings[i].pending = &set;
    listings[i].folder_id = "root";
  }

  std::mutex mutex;
  std::condition_variable answered;
  int answers = 0;
  std::vector<std::string> unseen;
  std::vector<bool> freed(kListings, false);
  {
    ListingWriter writer(db(), env());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < kListings; i += 4) {
          const auto free_rows = [&, i] {
            // The writer must not read them any more (the sanitizer build would see it).
            std::vector<ListedFile>().swap(files[i]);
            std::vector<api::Folder>().swap(folders[i]);
            std::lock_guard lock(mutex);
            freed[i] = true;
          };
          writer.submit(
              listings[i],
              [&, i](const Status& written) {
                const std::string n = std::to_string(i);
                auto rows =
                    reader->query("SELECT (SELECT COUNT(*) FROM " + kind().files +
                                      " WHERE file_id = 'f" + n + "') + (SELECT COUNT(*) FROM " +
                                      kind().folders + " WHERE folder_id = 'd" + n + "')",
                                  {}, false);
                std::lock_guard lock(mutex);
                if (!written || !freed[i] || !rows || std::get<std::int64_t>((*rows)[0][0]) != 2) {
                  unseen.push_back(n);
                }
                ++answers;
                answered.notify_all();
              },
              free_rows);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    writer.commit_soon();
    std::unique_lock lock(mutex);
    answered.wait(lock, [&] { return answers == kListings; });

    // A write that waits answers once its rows are committed too.
    const std::vector<ListedFile> last = {listed("f-last", "last")};
    ListingWrite waited;
    waited.scope = scope();
    waited.files = last;
    waited.pending = &set;
    waited.folder_id = "root";
    EXPECT_TRUE(writer.write(waited));
  }
  EXPECT_TRUE(unseen.empty()) << unseen.size()
                              << " listings were answered before their commit or their write";
  EXPECT_EQ(value("SELECT COUNT(*) FROM " + kind().files), std::to_string(kListings + 1));
}

// A long first mirror writes in many transactions; a folder the user creates locally between
// two of them (the extension's temporary row) and that the service lists in a later one is the
// same folder: it is merged into the listed one, not shown twice.
TEST_P(ListingWriterTest, AFolderCreatedLocallyBetweenTwoTransactionsIsMergedNotShownTwice) {
  constexpr const char* kListedTemp = "temp_3a9d7c10-0000-4000-8000-000000000005";
  auto extension = db::Connection::open(dir_ / "user" / "sync_v1.db");
  ASSERT_TRUE(extension) << extension.error().chain();
  mutations::PendingSet set = pending();
  ListingWriter writer(db(), env());

  const std::vector<api::Folder> first = {folder("d-first", "First")};
  ListingWrite earlier;
  earlier.scope = scope();
  earlier.folders = first;
  earlier.pending = &set;
  earlier.folder_id = "root";
  ASSERT_TRUE(writer.write(earlier));  // committed: that transaction has ended

  // The extension's row of the new folder, at the container's top.
  const std::string table = kind().folders;
  ASSERT_TRUE(extension->execute(
      "INSERT INTO " + table + " (folder_id, " + kind().column +
          ", refreshed, name, parent, version, created, modified, restricted, dmca, "
          "locked) VALUES (?, ?, ?, 'New', ?, '0', 'c0', 'm0', 0, 0, 0)",
      std::vector<db::BindValue>{db::BindValue(std::string(kListedTemp)),
                                 db::BindValue(kind().container_id), db::BindValue(now()),
                                 db::BindValue(kind().container_id)},
      false));

  const std::vector<api::Folder> second = {folder("d-new", "New")};
  ListingWrite later = earlier;
  later.folders = second;
  ASSERT_TRUE(writer.write(later));

  EXPECT_EQ(column("SELECT folder_id FROM " + table + " WHERE name = 'New'"),
            std::vector<std::string>{"d-new"});
}

INSTANTIATE_TEST_SUITE_P(Kinds, ListingWriterTest, ::testing::Values(kWorkspace, kShare),
                         kind_name);

}  // namespace
}  // namespace kestro::sync::testing
