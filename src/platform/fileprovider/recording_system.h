// A File Provider system for tests: it records every call and answers as the test says.
//
// Each kind of call (add, remove, signal, reimport, user-visible URL) has a `Behaviour`:
// succeed, fail with a given error, hang (keep the handler unanswered until `answer_hung`)
// or drop the handler without calling it. Handlers are called on the calling thread. A
// successful add registers the domain (so `manager_for_domain` answers a manager), a
// successful remove unregisters it; `set_registered` sets that directly.
//
// Every member may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/manager.h"

namespace kestro::platform::fileprovider {

enum class Reply { Succeed, Fail, Hang, Drop };

struct Behaviour {
  Reply reply = Reply::Succeed;
  ProviderError error;  // answered with Reply::Fail
};

// One recorded call: "add", "remove", "manager", "signal", "reimport", "url" or
// "temporary_directory", with the
// domain identifier or item identifier it was made for.
struct RecordedCall {
  std::string operation;
  std::string argument;

  friend bool operator==(const RecordedCall&, const RecordedCall&) = default;
};

class RecordingFileProviderSystem final : public FileProviderSystem {
 public:
  RecordingFileProviderSystem();

  void set_add(Behaviour behaviour);
  void set_remove(Behaviour behaviour);
  void set_signal(Behaviour behaviour);
  void set_reimport(Behaviour behaviour);
  // The URL answer: `path` and `error` are both handed over when `behaviour` succeeds.
  void set_user_visible_url(Behaviour behaviour, std::optional<std::string> path,
                            std::optional<ProviderError> error = std::nullopt);
  // What `temporary_directory` answers (recorded as "temporary_directory"); an error at first.
  void set_temporary_directory(tl::expected<std::filesystem::path, ProviderError> answer);
  void set_registered(bool registered);
  bool registered() const;

  std::vector<RecordedCall> calls() const;
  // The calls of one operation, their arguments in order.
  std::vector<std::string> arguments_of(const std::string& operation) const;
  void clear_calls();

  // Answers every hung handler now with success (a late answer); returns how many.
  std::size_t answer_hung();

  void add_domain(const Domain& domain, Completion done) override;
  void remove_domain(const Domain& domain, Completion done) override;
  std::shared_ptr<DomainManager> manager_for_domain(const Domain& domain) override;

 private:
  class Manager;
  struct Shared;

  std::shared_ptr<Shared> shared_;
};

}  // namespace kestro::platform::fileprovider
