/*
 * Runs one thread for each shared fetch and lets readers come and go under a single lock and
 * condition variable. `share` finds or starts a fetch and counts the reader, `wait_for` sleeps
 * until enough has arrived, and the end of the `Share` counts the reader out again through
 * `leave`. `run` publishes progress and the answer, then hands its own thread over to be joined by
 * a later `share` or by `stop`. The outside calls, which are the fetch, `fetched_` and the
 * cancellation, are made with the lock released.
 */
#include "platform/fileprovider/mount/content_fetches.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/fileprovider/provider_errors.h"

namespace kestro::platform::fileprovider::mount {

namespace {

ProviderError cancelled() {
  return ProviderError{"the fetch was cancelled", std::string(kCocoaErrorDomain), kUserCancelled};
}

}  // namespace

// The flag is set under the lock so that a reader between its check and its sleep cannot miss it.
// All readers share one condition variable, so all wake, and the others go back to sleep.
void ContentFetches::Waiter::interrupt() {
  {
    std::lock_guard lock(fetches_.mutex_);
    interrupted_ = true;
  }
  fetches_.changed_.notify_all();
}

// Keeps a reference to `calls`, which must outlive this object.
ContentFetches::ContentFetches(ExtensionCalls& calls, Fetched fetched)
    : ContentFetches(
          [&calls](const std::string& identifier, const runtime::CancellationToken& cancel,
                   const ContentsProgress& progress) {
            return calls.fetch_contents_following(identifier, cancel, progress);
          },
          std::move(fetched)) {}

ContentFetches::ContentFetches(Fetch fetch, Fetched fetched)
    : fetch_(std::move(fetch)), fetched_(std::move(fetched)) {}

ContentFetches::~ContentFetches() { stop(); }

ContentFetches::Share::~Share() {
  std::unique_lock lock(fetches_.mutex_);
  fetches_.leave(lock, fetch_);
}

std::unique_ptr<ContentFetches::Share> ContentFetches::share(const std::string& identifier) {
  std::unique_lock lock(mutex_);
  // This may let the lock go, so it has to come before `stopping_` and the map are read.
  join_ended(lock);
  if (stopping_) {
    // Answered at once: the fetches are over.
    auto ended = std::make_shared<Running>();
    ended->identifier = identifier;
    ended->answer = HostAnswer<FetchedContents>(tl::unexpected(cancelled()));
    // This fetch is in neither `joinable_` nor `running_`. Counting the reader keeps `leave`
    // balanced, and the answer already set makes it return without cancelling.
    ++ended->waiters;
    return std::make_unique<Share>(*this, std::move(ended));
  }
  std::shared_ptr<Running>& slot = joinable_[identifier];
  if (!slot || slot->abandoned) {
    slot = std::make_shared<Running>();
    slot->identifier = identifier;
    running_.push_back(slot);
    // The thread takes the lock before it touches the fetch: it waits for this share to be
    // counted.
    slot->thread = std::thread([this, fetch = slot] { run(fetch); });
  }
  ++slot->waiters;
  return std::make_unique<Share>(*this, slot);
}

std::optional<ContentFetches::Arrival> ContentFetches::wait_for(Share& share, std::uint64_t bytes,
                                                                Waiter& waiter) {
  const std::shared_ptr<Running>& fetch = share.fetch_;
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    return fetch->answer.has_value() || (fetch->so_far && fetch->so_far->bytes >= bytes) ||
           waiter.interrupted_;
  });
  // An answer that came with the interrupt is still the reader's.
  if (fetch->answer) return Arrival{fetch->answer, {}};
  if (fetch->so_far && fetch->so_far->bytes >= bytes) return Arrival{std::nullopt, *fetch->so_far};
  return std::nullopt;
}

std::optional<HostAnswer<FetchedContents>> ContentFetches::wait(const std::string& identifier,
                                                                Waiter& waiter) {
  const std::unique_ptr<Share> shared = share(identifier);
  // No partial file reaches this size, so only the answer or an interrupt ends the wait.
  auto arrival = wait_for(*shared, UINT64_MAX, waiter);
  if (!arrival) return std::nullopt;
  return std::move(arrival->answer);
}

// With two readers, the first to leave only lowers the count to 1; the second brings it to 0 and
// cancels, unless the answer is there already. The fetch leaves the map under the same lock, so no
// new reader can join between the count and the cancellation.
void ContentFetches::leave(std::unique_lock<std::mutex>& lock,
                           const std::shared_ptr<Running>& fetch) {
  --fetch->waiters;
  if (fetch->waiters != 0 || fetch->answer) return;
  fetch->abandoned = true;
  if (auto found = joinable_.find(fetch->identifier);
      found != joinable_.end() && found->second == fetch)
    joinable_.erase(found);
  lock.unlock();
  // Nobody joins an abandoned fetch, so nobody else gets this cancellation.
  fetch->cancel.cancel();
}

void ContentFetches::run(const std::shared_ptr<Running>& fetch) {
  const ContentsProgress progress = [this, &fetch](const ContentsSoFar& so_far) {
    {
      std::lock_guard lock(mutex_);
      fetch->so_far = so_far;
    }
    changed_.notify_all();
  };
  HostAnswer<FetchedContents> answer = fetch_(fetch->identifier, fetch->cancel, progress);
  // Called before the answer is published, so no reader sees the contents before `fetched_` has
  // returned.
  if (answer && fetched_) fetched_(fetch->identifier, *answer);
  {
    std::lock_guard lock(mutex_);
    fetch->answer = std::move(answer);
    // An abandoned fetch may end after a newer one for the same identifier took its place in the
    // map; comparing the pointers keeps the newer one joinable.
    if (auto found = joinable_.find(fetch->identifier);
        found != joinable_.end() && found->second == fetch)
      joinable_.erase(found);
    std::erase(running_, fetch);
    // A thread cannot join itself, so it leaves its handle for `join_ended`. This happens under
    // the same lock as the removal from `running_`, so `stop`, on seeing that list empty, finds
    // every handle here.
    ended_.push_back(std::move(fetch->thread));
  }
  changed_.notify_all();
}

void ContentFetches::join_ended(std::unique_lock<std::mutex>& lock) {
  if (ended_.empty()) return;
  std::vector<std::thread> ended;
  // The swap gives each handle to one caller, so no thread is joined twice.
  ended.swap(ended_);
  lock.unlock();
  for (std::thread& thread : ended)
    if (thread.joinable()) thread.join();
  lock.lock();
}

void ContentFetches::stop() {
  std::vector<std::shared_ptr<Running>> running;
  {
    std::lock_guard lock(mutex_);
    // Set together with the copy of the list: `share` starts nothing after this, so the copy holds
    // every fetch there is to cancel.
    stopping_ = true;
    running = running_;
  }
  for (const auto& fetch : running) fetch->cancel.cancel();
  std::unique_lock lock(mutex_);
  // A cancelled fetch is answered at once, so its thread ends soon.
  changed_.wait(lock, [&] { return running_.empty(); });
  // An empty `running_` is not enough to return on, since a thread still notifies `changed_` after
  // leaving the list. The destructor relies on this join before the members go.
  join_ended(lock);
}

std::size_t ContentFetches::running() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

std::size_t ContentFetches::waiting(const std::string& identifier) const {
  std::lock_guard lock(mutex_);
  const auto found = joinable_.find(identifier);
  return found == joinable_.end() ? 0 : found->second->waiters;
}

}  // namespace kestro::platform::fileprovider::mount
