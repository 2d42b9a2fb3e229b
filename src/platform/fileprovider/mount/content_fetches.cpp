#include "platform/fileprovider/mount/content_fetches.h"

#include <algorithm>
#include <utility>

#include "platform/fileprovider/provider_errors.h"

namespace kestro::platform::fileprovider::mount {

namespace {

ProviderError cancelled() {
  return ProviderError{"the fetch was cancelled", std::string(kCocoaErrorDomain), kUserCancelled};
}

}  // namespace

void ContentFetches::Waiter::interrupt() {
  {
    std::lock_guard lock(fetches_.mutex_);
    interrupted_ = true;
  }
  fetches_.changed_.notify_all();
}

ContentFetches::ContentFetches(ExtensionCalls& calls, Fetched fetched)
    : calls_(calls), fetched_(std::move(fetched)) {}

ContentFetches::~ContentFetches() { stop(); }

std::optional<HostAnswer<FetchedContents>> ContentFetches::wait(const std::string& identifier,
                                                                Waiter& waiter) {
  std::unique_lock lock(mutex_);
  join_ended(lock);
  if (stopping_) return HostAnswer<FetchedContents>(tl::unexpected(cancelled()));
  std::shared_ptr<Fetch>& slot = joinable_[identifier];
  if (!slot || slot->abandoned) {
    slot = std::make_shared<Fetch>();
    slot->identifier = identifier;
    running_.push_back(slot);
    // The thread takes the lock before it touches the fetch: it waits for this wait to sleep.
    slot->thread = std::thread([this, fetch = slot] { run(fetch); });
  }
  const std::shared_ptr<Fetch> fetch = slot;
  ++fetch->waiters;
  changed_.wait(lock, [&] { return fetch->answer.has_value() || waiter.interrupted_; });
  --fetch->waiters;
  // An answer that came with the interrupt is still the reader's.
  if (fetch->answer) return *fetch->answer;
  if (fetch->waiters == 0) {
    fetch->abandoned = true;
    if (auto found = joinable_.find(identifier); found != joinable_.end() && found->second == fetch)
      joinable_.erase(found);
    lock.unlock();
    // Nobody joins an abandoned fetch, so nobody else gets this cancellation.
    fetch->cancel.cancel();
  }
  return std::nullopt;
}

void ContentFetches::run(const std::shared_ptr<Fetch>& fetch) {
  HostAnswer<FetchedContents> answer = calls_.fetch_contents(fetch->identifier, fetch->cancel);
  if (answer && fetched_) fetched_(fetch->identifier, *answer);
  {
    std::lock_guard lock(mutex_);
    fetch->answer = std::move(answer);
    if (auto found = joinable_.find(fetch->identifier);
        found != joinable_.end() && found->second == fetch)
      joinable_.erase(found);
    std::erase(running_, fetch);
    ended_.push_back(std::move(fetch->thread));
  }
  changed_.notify_all();
}

void ContentFetches::join_ended(std::unique_lock<std::mutex>& lock) {
  if (ended_.empty()) return;
  std::vector<std::thread> ended;
  ended.swap(ended_);
  lock.unlock();
  for (std::thread& thread : ended)
    if (thread.joinable()) thread.join();
  lock.lock();
}

void ContentFetches::stop() {
  std::vector<std::shared_ptr<Fetch>> running;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    running = running_;
  }
  for (const auto& fetch : running) fetch->cancel.cancel();
  std::unique_lock lock(mutex_);
  // A cancelled fetch is answered at once, so its thread ends soon.
  changed_.wait(lock, [&] { return running_.empty(); });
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
