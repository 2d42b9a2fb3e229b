// The mount's fetches of items' contents, each shared by the readers that wait for it and
// cancelled once none of them waits any more.
//
// A reader waits through `wait` until the contents are there or its wait is interrupted (the
// kernel interrupts the request of a program that got a signal or was killed). Readers of one
// item at the same time share one fetch: a reader that leaves does not end it while another
// still waits. Each fetch runs on a thread of its own, so that a reader can leave at once;
// when the last one leaves, the fetch's cancellation token is cancelled, and the extension
// stops its download and removes its partial file. A reader that comes after that starts a
// fetch of its own.
//
// A reader may also follow a fetch as its bytes arrive: it takes a `Share` of the fetch (which
// counts as a waiting reader for as long as it lasts, so that a reader between two reads does
// not leave) and waits through `wait_for` until the fetch's partial file holds the bytes it
// reads, or the fetch ended. The share's end is the reader's leaving.
//
// Every fetch that succeeds is handed to `fetched` on its thread, before its readers wake, even
// when all of them left meanwhile: the copy is the mount's to keep or remove (local_copies.h).
//
// Threads: every member may be called from any thread; `Waiter::interrupt` also from the
// thread that delivers an interrupt, before or during the wait. `fetched` is called with no lock
// of this held.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/runtime/cancellation_token.h"
#include "platform/fileprovider/extension_calls.h"

namespace kestro::platform::fileprovider::mount {

class ContentFetches {
 public:
  using Fetched = std::function<void(const std::string& identifier, const FetchedContents&)>;
  // What one fetch asks the extension for.
  using Fetch = std::function<HostAnswer<FetchedContents>(
      const std::string& identifier, const runtime::CancellationToken&, const ContentsProgress&)>;

  // One reader's wait.
  class Waiter {
   public:
    explicit Waiter(ContentFetches& fetches) : fetches_(fetches) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Ends the wait: the reader went away.
    void interrupt();

   private:
    friend class ContentFetches;
    ContentFetches& fetches_;
    bool interrupted_ = false;  // under the fetches' lock
  };

  struct Running;

  // A reader's share of one fetch, from `share` until its destruction (which may cancel the
  // fetch: not under a lock the fetch's thread takes).
  class Share {
   public:
    Share(ContentFetches& fetches, std::shared_ptr<Running> fetch)
        : fetches_(fetches), fetch_(std::move(fetch)) {}
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

   private:
    friend class ContentFetches;
    ContentFetches& fetches_;
    const std::shared_ptr<Running> fetch_;
  };

  // What a followed fetch has: its answer once it ended, else what its partial file holds.
  struct Arrival {
    std::optional<HostAnswer<FetchedContents>> answer;
    ContentsSoFar so_far;
  };

  // Fetches of the whole contents.
  ContentFetches(ExtensionCalls& calls, Fetched fetched);
  ContentFetches(Fetch fetch, Fetched fetched);
  ~ContentFetches();  // stop()
  ContentFetches(const ContentFetches&) = delete;
  ContentFetches& operator=(const ContentFetches&) = delete;

  // The answer of the fetch of `identifier` under way, or of a new one; none when `waiter` was
  // interrupted first.
  std::optional<HostAnswer<FetchedContents>> wait(const std::string& identifier, Waiter& waiter);

  // A share of the fetch of `identifier` under way, or of a new one.
  std::unique_ptr<Share> share(const std::string& identifier);
  // Once the share's fetch holds at least `bytes` bytes or ended, what it has; none when
  // `waiter` was interrupted first.
  std::optional<Arrival> wait_for(Share& share, std::uint64_t bytes, Waiter& waiter);

  // Cancels every fetch (their readers get the cancellation) and waits for their threads. Later
  // waits answer the cancellation at once.
  void stop();

  // The fetches whose threads still run (for tests).
  std::size_t running() const;
  // The readers waiting for the fetch of `identifier` that a reader would join now (for tests).
  std::size_t waiting(const std::string& identifier) const;

  struct Running {
    std::string identifier;
    runtime::CancellationToken cancel;
    // The readers waiting or holding a share.
    std::size_t waiters = 0;
    // Every reader left: no later reader joins it.
    bool abandoned = false;
    std::optional<ContentsSoFar> so_far;
    std::optional<HostAnswer<FetchedContents>> answer;
    std::thread thread;
  };

 private:
  void run(const std::shared_ptr<Running>& fetch);
  // A reader of the fetch left (the lock held; let go when it cancels the fetch).
  void leave(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Running>& fetch);
  // Joins the threads of ended fetches (with the lock let go meanwhile).
  void join_ended(std::unique_lock<std::mutex>& lock);

  const Fetch fetch_;
  const Fetched fetched_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // The fetch that readers of an item join.
  std::unordered_map<std::string, std::shared_ptr<Running>> joinable_;
  // Every fetch whose thread runs (abandoned ones too).
  std::vector<std::shared_ptr<Running>> running_;
  std::vector<std::thread> ended_;
  bool stopping_ = false;
};

}  // namespace kestro::platform::fileprovider::mount
