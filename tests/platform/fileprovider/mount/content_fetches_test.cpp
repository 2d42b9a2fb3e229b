// The mount's fetches of contents against an extension played in memory whose fetches last
// until the test lets them end or they are cancelled: readers of one item share one fetch, a
// reader that leaves ends its wait at once, the last one to leave cancels the fetch, a reader
// following a fetch gets its bytes as they arrive, and the stop ends every wait.
#include "platform/fileprovider/mount/content_fetches.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fileprovider/provider_errors.h"

namespace kestro::platform::fileprovider::mount {
namespace {

using namespace std::chrono_literals;

// Each fetch waits until `finish` or its cancellation; what each saw is kept.
class SlowExtension : public ExtensionCalls {
 public:
  struct Seen {
    std::string identifier;
    runtime::CancellationToken cancel;
  };

  HostAnswer<ItemProperties> item(const std::string&) override { return ItemProperties{}; }
  HostAnswer<ItemListing> enumerate_items(const std::string&, const std::optional<Page>&) override {
    return ItemListing{};
  }
  HostAnswer<FetchedContents> fetch_contents(const std::string& identifier,
                                             const runtime::CancellationToken& cancel) override {
    return fetch_contents_following(identifier, cancel, {});
  }
  // Tells `progress` of the bytes `arrive` gave, on the fetch's thread.
  HostAnswer<FetchedContents> fetch_contents_following(const std::string& identifier,
                                                       const runtime::CancellationToken& cancel,
                                                       const ContentsProgress& progress) override {
    std::unique_lock lock(mutex_);
    seen_.push_back({identifier, cancel});
    changed_.notify_all();
    const std::size_t finished = finished_;
    lock.unlock();
    // As the host does: a cancellation is answered at once.
    std::uint64_t told = 0;
    while (!cancel.wait_for(5ms)) {
      std::lock_guard again(mutex_);
      if (progress && arrived_ != told) {
        told = arrived_;
        ContentsSoFar so_far;
        so_far.file = "/partial/" + identifier;
        so_far.item.identifier = identifier;
        so_far.bytes = told;
        progress(so_far);
      }
      if (finished_ != finished) {
        FetchedContents fetched;
        fetched.path = "/copies/" + identifier;
        fetched.item.identifier = identifier;
        return fetched;
      }
    }
    return tl::unexpected(
        ProviderError{"cancelled", std::string(kCocoaErrorDomain), kUserCancelled});
  }
  HostAnswer<ItemProperties> create_item(const std::string&, const std::string&,
                                         const std::optional<std::filesystem::path>&) override {
    return ItemProperties{};
  }
  HostAnswer<ItemProperties> modify_item(const ItemModification&) override {
    return ItemProperties{};
  }
  HostAnswer<void> delete_item(const std::string&) override { return {}; }
  void add_signal_listener(SignalListener) override {}

  // Ends every fetch under way with its contents.
  void finish() {
    std::lock_guard lock(mutex_);
    ++finished_;
  }
  // The fetches under way have this many bytes in their partial files.
  void arrive(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    arrived_ = bytes;
  }
  bool wait_for_fetches(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return seen_.size() >= count; });
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  std::size_t finished_ = 0;
  std::uint64_t arrived_ = 0;
};

class ContentFetchesTest : public ::testing::Test {
 protected:
  using Answer = std::optional<HostAnswer<FetchedContents>>;

  // A reader waiting on its own thread.
  struct Reader {
    explicit Reader(ContentFetches& fetches, const std::string& identifier) : waiter(fetches) {
      answer = std::async(std::launch::async, [&fetches, identifier, this] {
        return fetches.wait(identifier, waiter);
      });
    }
    // A wait a failed test left behind ends here, so that the test ends.
    ~Reader() { waiter.interrupt(); }
    bool done() { return answer.wait_for(0s) == std::future_status::ready; }
    Answer get() {
      if (answer.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the wait did not end";
        waiter.interrupt();  // so that the test fails instead of hanging
      }
      return answer.get();
    }
    ContentFetches::Waiter waiter;
    std::future<Answer> answer;
  };

  std::vector<std::string> fetched() {
    std::lock_guard lock(mutex_);
    return fetched_;
  }

  SlowExtension extension_;
  std::mutex mutex_;
  std::vector<std::string> fetched_;
  ContentFetches fetches_{extension_,
                          [this](const std::string& identifier, const FetchedContents&) {
                            std::lock_guard lock(mutex_);
                            fetched_.push_back(identifier);
                          }};
};

TEST_F(ContentFetchesTest, ReadersOfOneItemShareAFetchThatGoesOnWhileOneOfThemWaits) {
  Reader first(fetches_, "wsfile:a");
  ASSERT_TRUE(extension_.wait_for_fetches(1));
  Reader second(fetches_, "wsfile:a");
  Reader other_item(fetches_, "wsfile:b");
  ASSERT_TRUE(extension_.wait_for_fetches(2));
  // The second reader's thread may start its wait after the other item's fetch began: it has
  // joined the fetch once two readers wait for it.
  for (int i = 0; i < 2000 && fetches_.waiting("wsfile:a") < 2; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(fetches_.waiting("wsfile:a"), 2u);
  first.waiter.interrupt();
  EXPECT_FALSE(first.get()) << "an interrupted reader has no answer";
  EXPECT_FALSE(second.done());
  EXPECT_FALSE(extension_.seen()[0].cancel.is_cancelled()) << "another reader still waits";
  extension_.finish();
  Answer answer = second.get();
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->path, "/copies/wsfile:a");
  ASSERT_TRUE(other_item.get());
  EXPECT_EQ(extension_.seen().size(), 2u);  // one fetch for each item
  EXPECT_EQ(fetched().size(), 2u);
}

TEST_F(ContentFetchesTest, TheLastReaderToLeaveCancelsTheFetchAndALaterReaderStartsAnother) {
  Reader only(fetches_, "wsfile:a");
  ASSERT_TRUE(extension_.wait_for_fetches(1));
  only.waiter.interrupt();
  EXPECT_FALSE(only.get());
  EXPECT_TRUE(extension_.seen()[0].cancel.wait_for(10s)) << "the fetch was not cancelled";

  // Interrupted before it waits (the kernel's interrupt came first): it ends at once, and
  // cancels the fetch it joined if no one else waits.
  ContentFetches::Waiter early(fetches_);
  early.interrupt();
  EXPECT_FALSE(fetches_.wait("wsfile:a", early));
  for (int i = 0; i < 2000 && fetches_.running() != 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(fetches_.running(), 0u);
  ASSERT_EQ(extension_.seen().size(), 2u);
  EXPECT_TRUE(extension_.seen()[1].cancel.is_cancelled());

  Reader later(fetches_, "wsfile:a");
  ASSERT_TRUE(extension_.wait_for_fetches(3));
  EXPECT_FALSE(extension_.seen()[2].cancel.is_cancelled());
  extension_.finish();
  Answer answer = later.get();
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(fetched(), std::vector<std::string>{"wsfile:a"});
}

TEST_F(ContentFetchesTest, AReaderFollowsAFetchAsItsBytesArriveAndItsShareKeepsTheFetchGoing) {
  constexpr std::uint64_t kFollowedMiB = 1024 * 1024;
  auto share = fetches_.share("wsfile:a");
  ASSERT_TRUE(extension_.wait_for_fetches(1));
  const runtime::CancellationToken cancel = extension_.seen()[0].cancel;
  ContentFetches::Waiter waiter(fetches_);
  auto first = std::async(std::launch::async,
                          [&] { return fetches_.wait_for(*share, 4 * kFollowedMiB, waiter); });
  extension_.arrive(kFollowedMiB);
  EXPECT_EQ(first.wait_for(200ms), std::future_status::timeout) << "answered before its bytes";
  extension_.arrive(4 * kFollowedMiB);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  auto arrival = first.get();
  ASSERT_TRUE(arrival);
  EXPECT_FALSE(arrival->answer);
  EXPECT_EQ(arrival->so_far.bytes, 4 * kFollowedMiB);
  EXPECT_EQ(arrival->so_far.file, "/partial/wsfile:a");

  // Between its reads no one waits: the share keeps the fetch. A second reader joins it and
  // reads what arrived at once.
  auto second = fetches_.share("wsfile:a");
  ContentFetches::Waiter second_waiter(fetches_);
  auto again = fetches_.wait_for(*second, 2 * kFollowedMiB, second_waiter);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->so_far.bytes, 4 * kFollowedMiB);
  EXPECT_EQ(extension_.seen().size(), 1u);
  // An interrupted read has nothing; the shares still hold the fetch.
  ContentFetches::Waiter interrupted(fetches_);
  interrupted.interrupt();
  EXPECT_FALSE(fetches_.wait_for(*share, 8 * kFollowedMiB, interrupted));
  second.reset();
  EXPECT_FALSE(cancel.wait_for(50ms)) << "cancelled while a share lasts";
  // The last share's end cancels it.
  share.reset();
  EXPECT_TRUE(cancel.wait_for(10s)) << "the fetch was not cancelled";

  // A fetch that ended answers every later read, whatever arrived.
  auto later = fetches_.share("wsfile:b");
  ASSERT_TRUE(extension_.wait_for_fetches(2));
  extension_.finish();
  ContentFetches::Waiter later_waiter(fetches_);
  auto ended = fetches_.wait_for(*later, 64 * kFollowedMiB, later_waiter);
  ASSERT_TRUE(ended && ended->answer && *ended->answer);
  EXPECT_EQ((*ended->answer)->path, "/copies/wsfile:b");
}

TEST_F(ContentFetchesTest, TheStopEndsEveryWaitWithTheCancellation) {
  Reader one(fetches_, "wsfile:a");
  Reader two(fetches_, "wsfile:b");
  ASSERT_TRUE(extension_.wait_for_fetches(2));
  fetches_.stop();
  for (Reader* reader : {&one, &two}) {
    Answer answer = reader->get();
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().code, kUserCancelled);
  }
  EXPECT_EQ(fetches_.running(), 0u);
  ContentFetches::Waiter after(fetches_);
  Answer refused = fetches_.wait("wsfile:c", after);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(extension_.seen().size(), 2u);
}

}  // namespace
}  // namespace kestro::platform::fileprovider::mount
