#include "commands/support/bridge_runtime.h"

#include <condition_variable>
#include <mutex>

#include "core/json/parse.h"

namespace kestro::testing {

std::string CallAnswer::error() const {
  return !ok && value.is_string() ? value.as_string() : std::string();
}

void BridgeRuntime::attach(shell::RuntimeHost* host) {
  host_ = host;
  mock_.attach(host);
}

CallAnswer BridgeRuntime::call(const std::string& command, const std::string& args_json,
                               std::chrono::milliseconds limit) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    CallAnswer answer;
  };
  auto shared = std::make_shared<Shared>();
  shell::IpcMessage message{shell::MockRuntime::kOrigin, "main", true, command, args_json,
                            [shared](bool ok, const std::string& json) {
                              std::lock_guard lock(shared->mutex);
                              shared->answer.answered = true;
                              shared->answer.ok = ok;
                              shared->answer.json = json;
                              shared->cv.notify_all();
                            }};
  shell::RuntimeHost* host = host_;
  mock_.post([host, message = std::move(message)]() mutable {
    if (host != nullptr) host->on_ipc(std::move(message));
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    mock_.drain();
    std::unique_lock lock(shared->mutex);
    if (shared->cv.wait_for(lock, std::chrono::milliseconds(5),
                            [&] { return shared->answer.answered; })) {
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return shared->answer;
  }
  std::lock_guard lock(shared->mutex);
  CallAnswer answer = shared->answer;
  if (auto parsed = json::parse(answer.json)) answer.value = std::move(*parsed);
  return answer;
}

}  // namespace kestro::testing
