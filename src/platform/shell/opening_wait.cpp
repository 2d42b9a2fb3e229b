/*
 * Turns a completion callback into a blocking call: the completion and the cancellation both write
 * to one shared outcome, and the caller sleeps until either has.
 */
#include "platform/shell/opening_wait.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace kestro::shell {
namespace {

struct Outcome {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Status> status;

  void set(Status value) {
    {
      std::lock_guard lock(mutex);
      // The first outcome stands; later ones are dropped.
      if (status) return;
      status = std::move(value);
    }
    cv.notify_all();
  }
};

}  // namespace

Status wait_for_opening(const std::function<void(OpenDone)>& start,
                        const runtime::CancellationToken& cancel) {
  auto outcome = std::make_shared<Outcome>();
  const runtime::CancelRegistration stop =
      cancel.on_cancel([outcome] { outcome->set(fail("The application is shutting down")); });
  if (!cancel.is_cancelled()) start([outcome](Status status) { outcome->set(std::move(status)); });
  std::unique_lock lock(outcome->mutex);
  outcome->cv.wait(lock, [&] { return outcome->status.has_value(); });
  // Moving the value out leaves the optional engaged, so a late completion is still ignored.
  return std::move(*outcome->status);
}

}  // namespace kestro::shell
