#include "sync/polls/long_poll_driver.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/log/log.h"
#include "core/runtime/notify.h"
#include "kestro/api/events/events_calls.h"
#include "kestro/api/http/request_set.h"
#include "session/token_refresh.h"
#include "sync/log_targets.h"
#include "sync/nodes/auth_retry.h"
#include "sync/nodes/node_container.h"
#include "sync/polls/long_poll.h"
#include "sync/polls/poll_stop.h"
#include "sync/polls/targeted_sync.h"

namespace kestro::sync {
namespace {

using time::SteadyTime;

// "workspace" or "share", the `label` field of the log lines.
std::string_view poll_label(const ContainerKind& container) {
  return node_container(container.type).container_type;
}

bool reports_storage_activity(const api::ActivityPollResponse& response) {
  const auto* map = std::get_if<api::ActivityMap>(&response.activity);
  return map != nullptr && map->contains("storage");
}

// The waits between two polls of a container, in the order they follow each other.
enum class PollWaitKind { Idle, Backoff, Cooldown };

struct PollWait {
  PollWaitKind kind;
  std::optional<SteadyTime> until;  // a fixed end (the service's whole wait), else `length`
  time::Duration length{};
};

const char* cancelled_message(PollWaitKind kind) {
  switch (kind) {
    case PollWaitKind::Idle:
      return "Long-poll cancelled while idle";
    case PollWaitKind::Backoff:
      return "Long-poll cancelled during error backoff";
    case PollWaitKind::Cooldown:
      return "Long-poll cancelled during cooldown";
  }
  return "Long-poll cancelled";
}

enum class Phase { Polling, Working, Waiting, Ended };

struct ContainerPoll {
  ContainerKind container;
  Phase phase = Phase::Ended;
  bool retried_after_refresh = false;  // the poll in flight follows a successful refresh
  std::optional<std::string> marker;   // sent with the poll in flight
  std::string access_token;            // sent with the poll in flight
  SteadyTime poll_started{};
  std::optional<api::ActivityPollRequest> in_flight;
  std::deque<PollWait> waits;
  SteadyTime deadline{};  // of `waits.front()` while waiting
};

// What a helper task hands back: a targeted sync has ended (and whether the next poll waits
// out the service's wait), or a refresh had this outcome.
struct SyncEnded {
  bool idle = false;
};
struct HelperDone {
  std::size_t index = 0;
  std::variant<SyncEnded, session::RefreshOutcome> outcome;
};

// Where the request set and the helper tasks leave their results, and the task's one wake-up.
struct Inbox {
  runtime::Notify wake;
  std::mutex mutex;
  std::vector<HelperDone> done;  // under `mutex`
};

class LongPollDriver {
 public:
  LongPollDriver(const app::AppHandle& app, std::vector<ContainerKind> containers,
                 std::shared_ptr<state::LastActivityMap> last_activity,
                 const runtime::CancellationToken& token)
      : app_(app),
        clock_(app.clock()),
        last_activity_(std::move(last_activity)),
        stop_(token, app.shutdown_token()),
        inbox_(std::make_shared<Inbox>()) {
    for (ContainerKind& container : containers) {
      ContainerPoll poll;
      poll.container = std::move(container);
      polls_.push_back(std::move(poll));
    }
  }

  void run();

 private:
  auto id_field(const ContainerPoll& poll) const {
    return log::field("container_id", poll.container.id);
  }
  auto label_field(const ContainerPoll& poll) const {
    return log::field("label", poll_label(poll.container));
  }

  void begin_poll(std::size_t index, SteadyTime now);
  void on_answer(std::size_t index, Result<api::http::Response> answer, SteadyTime now);
  void on_helper_done(const HelperDone& done, SteadyTime now);
  void wait_then_poll(std::size_t index, bool idle, bool back_off, SteadyTime now);
  void next_wait(std::size_t index, SteadyTime now);
  void run_on_helper(std::size_t index, std::function<HelperDone()> work);
  void end_open_work_at_stop();
  void flush_started();

  const app::AppHandle& app_;
  const time::Clock& clock_;
  std::shared_ptr<state::LastActivityMap> last_activity_;
  const PollStop stop_;
  std::shared_ptr<Inbox> inbox_;
  std::unique_ptr<api::http::RequestSet> set_;
  std::vector<ContainerPoll> polls_;
  std::vector<std::pair<std::uint64_t, api::http::Request>> to_start_;  // of this pass
  std::size_t working_ = 0;                                             // on helper tasks
};

void LongPollDriver::begin_poll(std::size_t index, SteadyTime now) {
  ContainerPoll& poll = polls_[index];
  poll.phase = Phase::Ended;
  std::optional<std::string> access_token = current_auth_token(app_);
  if (!access_token) {
    KESTRO_LOG_DEBUG(kLongPollTarget, "Not logged in; stopping long-poll", id_field(poll),
                     label_field(poll));
    return;
  }
  if (stop_.cancelled()) {
    KESTRO_LOG_DEBUG(kLongPollTarget, "Long-poll cancelled", id_field(poll), label_field(poll));
    return;
  }
  poll.access_token = std::move(*access_token);
  poll.marker = last_activity_->get(poll.container.id);
  poll.poll_started = now;
  Result<api::ActivityPollRequest> request = api::activity_poll_request(
      app_.api(), poll.access_token, poll.container.id, kLongPollWaitSeconds, "storage",
      poll.marker ? std::optional<std::string_view>(*poll.marker) : std::nullopt);
  if (!request) {
    poll.phase = Phase::Polling;
    on_answer(index, fail(std::move(request).error()), now);
    return;
  }
  poll.in_flight = std::move(*request);
  poll.phase = Phase::Polling;
  to_start_.emplace_back(index, poll.in_flight->request);
}

void LongPollDriver::on_answer(std::size_t index, Result<api::http::Response> answer,
                               SteadyTime now) {
  ContainerPoll& poll = polls_[index];
  Result<api::ActivityPollResponse> polled =
      poll.in_flight ? api::read_activity_poll_answer(*poll.in_flight, std::move(answer))
                     : Result<api::ActivityPollResponse>(fail(std::move(answer).error()));
  poll.in_flight.reset();
  const bool retrying_after_refresh = std::exchange(poll.retried_after_refresh, false);
  if (polled) {
    // The marker sent is the one the last sync (or the last answer) left; an answer that
    // reports storage activity under that same marker reports nothing new.
    const bool unchanged =
        polled->lastactivity && poll.marker && *polled->lastactivity == *poll.marker;
    if (polled->lastactivity) last_activity_->set(poll.container.id, *polled->lastactivity);
    if (reports_storage_activity(*polled) && unchanged) {
      KESTRO_LOG_DEBUG(kLongPollTarget, "Storage activity under an unchanged marker; no sync",
                       id_field(poll), label_field(poll));
      wait_then_poll(index, true, false, now);
    } else if (reports_storage_activity(*polled)) {
      KESTRO_LOG_INFO(kLongPollTarget, "Storage activity detected, triggering targeted sync",
                      id_field(poll), label_field(poll));
      // Without a marker the next answer cannot be told apart from this one.
      const bool idle = !polled->lastactivity;
      run_on_helper(index, [app = app_, container = poll.container, index, idle] {
        run_targeted_sync(app, container);
        return HelperDone{index, SyncEnded{idle}};
      });
    } else {
      wait_then_poll(index, false, false, now);
    }
  } else if (api::is_auth_poll_error(polled.error()) && retrying_after_refresh) {
    // The service refuses the token it has just issued: retrying at once would spin through
    // refreshes and polls without a pause.
    KESTRO_LOG_WARN(kLongPollTarget, "Long-poll still unauthorized after a token refresh",
                    id_field(poll), label_field(poll));
    wait_then_poll(index, false, true, now);
  } else if (api::is_auth_poll_error(polled.error())) {
    KESTRO_LOG_WARN(kLongPollTarget, "Long-poll received 401, requesting token refresh",
                    id_field(poll), label_field(poll));
    run_on_helper(index, [app = app_, failed = poll.access_token, index] {
      return HelperDone{index, session::refresh_after_unauthorized(app, failed)};
    });
  } else {
    KESTRO_LOG_WARN(kLongPollTarget, "Long-poll request failed", id_field(poll), label_field(poll),
                    log::field("error", polled.error()));
    wait_then_poll(index, false, true, now);
  }
}

void LongPollDriver::on_helper_done(const HelperDone& done, SteadyTime now) {
  ContainerPoll& poll = polls_[done.index];
  if (const auto* synced = std::get_if<SyncEnded>(&done.outcome)) {
    wait_then_poll(done.index, synced->idle, false, now);
    return;
  }
  switch (std::get<session::RefreshOutcome>(done.outcome)) {
    case session::RefreshOutcome::Refreshed:
    case session::RefreshOutcome::AlreadyRefreshed:
      KESTRO_LOG_INFO(kLongPollTarget, "Token refreshed, retrying long-poll", id_field(poll),
                      label_field(poll));
      poll.retried_after_refresh = true;
      begin_poll(done.index, now);  // at once: no backoff, no cooldown
      return;
    case session::RefreshOutcome::Rejected:
      KESTRO_LOG_WARN(kLongPollTarget, "Auth expired, stopping long-poll", id_field(poll),
                      label_field(poll));
      poll.phase = Phase::Ended;
      return;
    case session::RefreshOutcome::NetworkError:
      KESTRO_LOG_WARN(kLongPollTarget, "Token refresh failed, backing off", id_field(poll),
                      label_field(poll));
      wait_then_poll(done.index, false, true, now);
      return;
  }
}

void LongPollDriver::wait_then_poll(std::size_t index, bool idle, bool back_off, SteadyTime now) {
  ContainerPoll& poll = polls_[index];
  poll.waits.clear();
  // A service that answers at once with nothing new is waited out as if it had held the
  // poll for its whole wait: otherwise it drives a poll (and a sync) every cooldown.
  if (idle) {
    poll.waits.push_back(PollWait{PollWaitKind::Idle,
                                  poll.poll_started + std::chrono::seconds(kLongPollWaitSeconds)});
  }
  if (back_off) poll.waits.push_back(PollWait{PollWaitKind::Backoff, {}, kLongPollErrorBackoff});
  poll.waits.push_back(PollWait{PollWaitKind::Cooldown, {}, kLongPollCooldown});
  next_wait(index, now);
}

void LongPollDriver::next_wait(std::size_t index, SteadyTime now) {
  ContainerPoll& poll = polls_[index];
  while (!poll.waits.empty()) {
    const PollWait& wait = poll.waits.front();
    // A cancelled token wins over a wait that has already passed.
    if (stop_.cancelled()) {
      KESTRO_LOG_DEBUG(kLongPollTarget, cancelled_message(wait.kind), id_field(poll),
                       label_field(poll));
      poll.waits.clear();
      poll.phase = Phase::Ended;
      return;
    }
    SteadyTime deadline = wait.until ? *wait.until : now + wait.length;
    // The cooldown ends on the shared tick, so that the containers that became due near each
    // other poll in one pass.
    if (wait.kind == PollWaitKind::Cooldown) deadline = long_poll_send_tick(deadline);
    if (deadline > now) {
      poll.deadline = deadline;
      poll.phase = Phase::Waiting;
      return;
    }
    poll.waits.pop_front();
  }
  begin_poll(index, now);
}

void LongPollDriver::run_on_helper(std::size_t index, std::function<HelperDone()> work) {
  ContainerPoll& poll = polls_[index];
  // The application's end, come while this pass ran, starts no more work: the end would wait
  // for it, and the next start's sync lists every container anyway. A task whose token was
  // renewed still does the work its answer asks for, since the answer already moved the
  // container's marker past the change.
  if (app_.shutdown_token().is_cancelled()) {
    KESTRO_LOG_DEBUG(kLongPollTarget, "Long-poll cancelled", id_field(poll), label_field(poll));
    poll.phase = Phase::Ended;
    return;
  }
  poll.phase = Phase::Working;
  ++working_;
  const std::string name =
      (poll.container.is_workspace() ? "lp-ws-" : "lp-sh-") + poll.container.id;
  Status spawned = app_.tasks().spawn(name, [inbox = inbox_, work] {
    HelperDone done = work();
    {
      std::lock_guard lock(inbox->mutex);
      inbox->done.push_back(std::move(done));
    }
    inbox->wake.notify_one();
  });
  if (!spawned) {
    // No thread to spare: the work runs here, holding the other polls up meanwhile.
    HelperDone done = work();
    std::lock_guard lock(inbox_->mutex);
    inbox_->done.push_back(std::move(done));
  }
}

void LongPollDriver::end_open_work_at_stop() {
  for (ContainerPoll& poll : polls_) {
    if (poll.phase == Phase::Polling) {
      KESTRO_LOG_DEBUG(kLongPollTarget, "Long-poll cancelled", id_field(poll), label_field(poll));
    } else if (poll.phase == Phase::Waiting) {
      KESTRO_LOG_DEBUG(kLongPollTarget, cancelled_message(poll.waits.front().kind), id_field(poll),
                       label_field(poll));
    } else {
      continue;
    }
    poll.in_flight.reset();
    poll.waits.clear();
    poll.phase = Phase::Ended;
  }
  set_.reset();  // every open poll is abandoned
  to_start_.clear();
}

void LongPollDriver::flush_started() {
  if (to_start_.empty()) return;
  if (set_) set_->start_all(std::move(to_start_));
  to_start_.clear();
}

void LongPollDriver::run() {
  // The polls' answers arrive together when they were sent together; handed over in one batch
  // they stay together, and a round of polls costs a few wake-ups for all of them.
  api::http::RequestSetOptions options;
  options.thread_name = "long-poll-http";
  options.gather = kLongPollAnswerGather;
  options.kept_connections = static_cast<long>(polls_.size()) + 4;
  Result<std::unique_ptr<api::http::RequestSet>> set =
      api::http::RequestSet::create(app_.api().http(), std::move(options), inbox_->wake);
  if (!set) {
    for (const ContainerPoll& poll : polls_) {
      KESTRO_LOG_ERROR(kLongPollTarget, "Failed to start long-poll task", id_field(poll),
                       label_field(poll), log::field("error", set.error()));
    }
    return;
  }
  set_ = std::move(*set);

  SteadyTime now = clock_.steady_now();
  for (std::size_t index = 0; index < polls_.size(); ++index) {
    KESTRO_LOG_DEBUG(kLongPollTarget, "Long-poll loop started", id_field(polls_[index]),
                     label_field(polls_[index]));
    begin_poll(index, now);
  }
  flush_started();

  for (;;) {
    // One reading of the clock for the whole pass, so that containers handled together keep
    // one deadline and fall due together.
    now = clock_.steady_now();
    if (stop_.cancelled() && set_) end_open_work_at_stop();
    if (set_) {
      for (api::http::RequestSet::Finished& finished : set_->take_finished()) {
        const auto index = static_cast<std::size_t>(finished.id);
        if (polls_[index].phase == Phase::Polling) {
          on_answer(index, std::move(finished.result), now);
        }
      }
    }
    std::vector<HelperDone> helpers;
    {
      std::lock_guard lock(inbox_->mutex);
      helpers.swap(inbox_->done);
    }
    for (const HelperDone& done : helpers) {
      --working_;
      on_helper_done(done, now);
    }
    std::optional<SteadyTime> earliest;
    for (std::size_t index = 0; index < polls_.size(); ++index) {
      if (polls_[index].phase != Phase::Waiting) continue;
      if (polls_[index].deadline <= now) {
        polls_[index].waits.pop_front();
        next_wait(index, now);
      }
      if (polls_[index].phase == Phase::Waiting) {
        earliest = std::min(earliest.value_or(polls_[index].deadline), polls_[index].deadline);
      }
    }
    flush_started();

    // Read once for the waits below. A stop that came while this pass ran, after the check at
    // its start, can leave containers waiting out a cooldown or a backoff, and nothing would
    // ever wake the task for them: they end here as they do at the start of a pass, so that
    // only work on helper tasks is waited for. A stop after this reading ends the waits below
    // through the token.
    const bool stopped = stop_.cancelled();
    if (stopped) end_open_work_at_stop();
    const bool open = std::any_of(polls_.begin(), polls_.end(), [](const ContainerPoll& poll) {
      return poll.phase != Phase::Ended;
    });
    if (!open) return;
    if (stopped) {
      inbox_->wake.wait();  // a helper task's end wakes it
    } else if (earliest) {
      (void)clock_.wait_until(inbox_->wake, *earliest, stop_.token());
    } else {
      (void)inbox_->wake.wait(stop_.token(), runtime::CancellationToken());
    }
  }
}

}  // namespace

void run_long_polls(const app::AppHandle& app, std::vector<ContainerKind> containers,
                    const std::shared_ptr<state::LastActivityMap>& last_activity,
                    const runtime::CancellationToken& token) {
  LongPollDriver(app, std::move(containers), last_activity, token).run();
}

}  // namespace kestro::sync
