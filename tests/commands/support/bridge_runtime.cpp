/*
 * Posts page calls to the mock runtime's queue and pumps that queue on the calling thread until
 * the answers are in or the time limit passes. A single call is a batch of one. Answer callbacks,
 * which may run on other threads, write into mutex-guarded shared state, and the JSON is parsed
 * only after the wait. A host must be attached first, or the messages are dropped and the wait
 * runs out.
 */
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
  // front() is valid even after a timeout, because there is one answer slot per call.
  return call_together({{command, args_json}}, limit).front();
}

std::vector<CallAnswer> BridgeRuntime::call_together(
    const std::vector<std::pair<std::string, std::string>>& calls,
    std::chrono::milliseconds limit) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<CallAnswer> answers;
    std::size_t answered = 0;
  };
  // Shared ownership lets a callback that fires after the timeout still write to live memory.
  auto shared = std::make_shared<Shared>();
  shared->answers.resize(calls.size());
  shell::RuntimeHost* host = host_;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    shell::IpcMessage message{shell::MockRuntime::kOrigin,
                              "main",
                              true,
                              calls[i].first,
                              calls[i].second,
                              [shared, i](bool ok, const std::string& json) {
                                std::lock_guard lock(shared->mutex);
                                CallAnswer& answer = shared->answers[i];
                                // Only the first answer counts; a repeated one would raise the
                                // total and end the wait while another call is still open.
                                if (answer.answered) return;
                                answer.answered = true;
                                answer.ok = ok;
                                answer.json = json;
                                ++shared->answered;
                                shared->cv.notify_all();
                              }};
    mock_.post([host, message = std::move(message)]() mutable {
      if (host != nullptr) host->on_ipc(std::move(message));
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Drained without the lock, since a task may answer at once and that callback takes the same
    // mutex.
    mock_.drain();
    std::unique_lock lock(shared->mutex);
    // The short wait returns regularly to drain tasks queued meanwhile.
    if (shared->cv.wait_for(lock, std::chrono::milliseconds(5),
                            [&] { return shared->answered == calls.size(); })) {
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
  }
  std::lock_guard lock(shared->mutex);
  std::vector<CallAnswer> answers = shared->answers;
  for (CallAnswer& answer : answers) {
    if (auto parsed = json::parse(answer.json)) answer.value = std::move(*parsed);
  }
  return answers;
}

}  // namespace kestro::testing
