/*
 * Plays the system's part in tests: a call locks the shared state, records itself, and takes its
 * outcome from the behaviour set for its kind. The system object and the managers it hands out
 * work on one `Shared`, so a setting or a record made through one is seen by the others.
 * Completion handlers run after the lock is released, either at once on the calling thread or
 * later from `answer_hung`.
 */
#include "platform/fileprovider/recording_system.h"

#include <functional>
#include <utility>

namespace kestro::platform::fileprovider {

// Held by shared pointer in the system object and in each manager, so a manager stays usable after
// the system object is gone. Until a test sets something, the behaviours succeed and no domain is
// registered.
struct RecordingFileProviderSystem::Shared {
  mutable std::mutex mutex;
  Behaviour add, remove, signal, reimport, url;
  std::optional<std::string> url_path;
  std::optional<ProviderError> url_error;
  tl::expected<std::filesystem::path, ProviderError> temporary_directory =
      tl::unexpected(ProviderError{"no temporary directory", "NSFileProviderErrorDomain", -1004});
  bool registered = false;
  std::vector<RecordedCall> calls;
  std::vector<std::function<void()>> hung;  // each answers one kept handler with success

  // The caller holds `mutex` already; locking here as well would deadlock, as the mutex is not
  // recursive.
  void record(std::string operation, std::string argument) {
    calls.push_back({std::move(operation), std::move(argument)});
  }
};

namespace {

// Decides under the lock what to do with `done`; the handler itself runs outside it.
// Answers the handler call to make now, or an empty function (hung or dropped).
std::function<void()> settle(const Behaviour& behaviour, Completion done,
                             std::vector<std::function<void()>>& hung) {
  switch (behaviour.reply) {
    case Reply::Succeed:
      return [done = std::move(done)] { done(std::nullopt); };
    case Reply::Fail:
      // The error is copied into the closure because `behaviour` refers to shared state, which a
      // setter may replace once the lock is released.
      return [done = std::move(done), error = behaviour.error] { done(error); };
    case Reply::Hang:
      // A hung handler is later told success; the behaviour's `error` plays no part.
      hung.push_back([done = std::move(done)] { done(std::nullopt); });
      return {};
    case Reply::Drop:
      return {};
  }
  // Reached only by a value outside the enum, which is treated like Drop.
  return {};
}

}  // namespace

class RecordingFileProviderSystem::Manager final : public DomainManager {
 public:
  explicit Manager(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  void signal_enumerator(const std::string& item_identifier, Completion done) override {
    // Declared outside the locked block so that the handler runs after the guard is gone. A
    // handler that calls back into this object, say to read `calls()`, would otherwise deadlock.
    std::function<void()> now;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->record("signal", item_identifier);
      now = settle(shared_->signal, std::move(done), shared_->hung);
    }
    if (now) now();
  }

  void reimport_items_below(const std::string& item_identifier, Completion done) override {
    std::function<void()> now;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->record("reimport", item_identifier);
      now = settle(shared_->reimport, std::move(done), shared_->hung);
    }
    if (now) now();
  }

  // Has no handler and no `Behaviour`: the stored answer is copied out under the lock and returned
  // directly.
  tl::expected<std::filesystem::path, ProviderError> temporary_directory() override {
    std::lock_guard lock(shared_->mutex);
    shared_->record("temporary_directory", "");
    return shared_->temporary_directory;
  }

  void get_user_visible_url(const std::string& item_identifier, UrlCompletion done) override {
    std::function<void()> now;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->record("url", item_identifier);
      // `settle` does not fit here, as this handler takes a path and an error. Both are copied
      // under the lock, so a hung call is later answered with the values of the time it was made,
      // even if the test has set others since.
      const Behaviour& b = shared_->url;
      auto path = shared_->url_path;
      auto error = shared_->url_error;
      switch (b.reply) {
        case Reply::Succeed:
          now = [done = std::move(done), path, error] { done(path, error); };
          break;
        case Reply::Fail:
          // Fail hands over the behaviour's own error; the one given to `set_user_visible_url`
          // beside the path goes only with Succeed and Hang.
          now = [done = std::move(done), e = b.error] { done(std::nullopt, e); };
          break;
        case Reply::Hang:
          shared_->hung.push_back([done = std::move(done), path, error] { done(path, error); });
          break;
        case Reply::Drop:
          break;
      }
    }
    if (now) now();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

RecordingFileProviderSystem::RecordingFileProviderSystem() : shared_(std::make_shared<Shared>()) {}

void RecordingFileProviderSystem::set_add(Behaviour behaviour) {
  std::lock_guard lock(shared_->mutex);
  shared_->add = std::move(behaviour);
}
void RecordingFileProviderSystem::set_remove(Behaviour behaviour) {
  std::lock_guard lock(shared_->mutex);
  shared_->remove = std::move(behaviour);
}
void RecordingFileProviderSystem::set_signal(Behaviour behaviour) {
  std::lock_guard lock(shared_->mutex);
  shared_->signal = std::move(behaviour);
}
void RecordingFileProviderSystem::set_reimport(Behaviour behaviour) {
  std::lock_guard lock(shared_->mutex);
  shared_->reimport = std::move(behaviour);
}
void RecordingFileProviderSystem::set_user_visible_url(Behaviour behaviour,
                                                       std::optional<std::string> path,
                                                       std::optional<ProviderError> error) {
  // The three parts change under one lock, so a concurrent call cannot pair a new behaviour with
  // an old path or error.
  std::lock_guard lock(shared_->mutex);
  shared_->url = std::move(behaviour);
  shared_->url_path = std::move(path);
  shared_->url_error = std::move(error);
}
void RecordingFileProviderSystem::set_temporary_directory(
    tl::expected<std::filesystem::path, ProviderError> answer) {
  std::lock_guard lock(shared_->mutex);
  shared_->temporary_directory = std::move(answer);
}
void RecordingFileProviderSystem::set_registered(bool registered) {
  std::lock_guard lock(shared_->mutex);
  shared_->registered = registered;
}
bool RecordingFileProviderSystem::registered() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->registered;
}

std::vector<RecordedCall> RecordingFileProviderSystem::calls() const {
  std::lock_guard lock(shared_->mutex);
  // Returns a copy, so the caller can go through it while other threads keep recording.
  return shared_->calls;
}

std::vector<std::string> RecordingFileProviderSystem::arguments_of(
    const std::string& operation) const {
  std::lock_guard lock(shared_->mutex);
  std::vector<std::string> out;
  for (const RecordedCall& call : shared_->calls) {
    if (call.operation == operation) out.push_back(call.argument);
  }
  return out;
}

void RecordingFileProviderSystem::clear_calls() {
  std::lock_guard lock(shared_->mutex);
  shared_->calls.clear();
}

std::size_t RecordingFileProviderSystem::answer_hung() {
  std::vector<std::function<void()>> hung;
  {
    std::lock_guard lock(shared_->mutex);
    // Taking the whole list out first lets the handlers run unlocked and make new calls. One that
    // hangs during this goes into the emptied list and waits for the next `answer_hung`: with 3
    // handlers hung the result is 3, even if one of them hangs a fourth.
    hung.swap(shared_->hung);
  }
  for (auto& answer : hung) answer();
  return hung.size();
}

void RecordingFileProviderSystem::add_domain(const Domain& domain, Completion done) {
  std::function<void()> now;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->record("add", domain.identifier);
    // Set before the handler runs, so a handler told of success can already get a manager. A hung
    // add leaves the flag alone, also when `answer_hung` later reports success; a test that needs
    // the domain registered then calls `set_registered`.
    if (shared_->add.reply == Reply::Succeed) shared_->registered = true;
    now = settle(shared_->add, std::move(done), shared_->hung);
  }
  if (now) now();
}

void RecordingFileProviderSystem::remove_domain(const Domain& domain, Completion done) {
  std::function<void()> now;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->record("remove", domain.identifier);
    // Mirrors the add: only an immediate success unregisters, and it does so before the handler
    // runs.
    if (shared_->remove.reply == Reply::Succeed) shared_->registered = false;
    now = settle(shared_->remove, std::move(done), shared_->hung);
  }
  if (now) now();
}

std::shared_ptr<DomainManager> RecordingFileProviderSystem::manager_for_domain(
    const Domain& domain) {
  std::lock_guard lock(shared_->mutex);
  shared_->record("manager", domain.identifier);
  // The request is recorded even when it is refused. One flag stands for the domain whatever its
  // identifier, and managers handed out earlier keep working after it is cleared.
  if (!shared_->registered) return nullptr;
  return std::make_shared<Manager>(shared_);
}

}  // namespace kestro::platform::fileprovider
