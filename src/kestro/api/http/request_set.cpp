#include "kestro/api/http/request_set.h"

#include <map>
#include <utility>

#include "kestro/api/http/curl_handles.h"
#include "kestro/api/http/request_course.h"
#include "kestro/api/http/transfer.h"
#include "kestro/api/http/transport_error.h"

namespace kestro::api::http {
namespace {

// The longest one wait for socket activity lasts; libcurl shortens it to its own timers and
// `start` or the end wake it at once, so it only bounds an idle loop.
constexpr int kSetIdleWaitMs = 60'000;

}  // namespace

struct RequestSet::Loop {
  // One request on its course, with the easy handle and exchange of its current hop.
  struct Entry {
    std::uint64_t id = 0;
    Request request;
    std::unique_ptr<detail::RequestCourse> course;
    detail::EasyPtr easy;
    std::unique_ptr<detail::Exchange> exchange;
  };

  ClientOptions options;
  std::optional<std::string> ca_bundle;
  RequestSetOptions set_options;
  runtime::Notify* finished_signal = nullptr;
  detail::MultiPtr multi;

  std::mutex mutex;
  std::condition_variable gather_wait;
  bool ending = false;                         // under `mutex`
  std::deque<std::unique_ptr<Entry>> pending;  // under `mutex`: started, not yet on the thread
  std::vector<Finished> finished;              // under `mutex`: handed over, not yet taken

  // The thread's own.
  std::map<CURL*, std::unique_ptr<Entry>> active;
  std::vector<Finished> held;  // finished in this pass

  void run();
  void begin(std::unique_ptr<Entry> entry);
  // Sends the entry's next hop; false when it ended (its outcome is held).
  bool send_hop(Entry& entry);
  void end(Entry& entry, Result<Response> outcome) {
    held.push_back(Finished{entry.id, std::move(outcome)});
  }
  void collect_done();
  void hand_over();
};

void RequestSet::Loop::begin(std::unique_ptr<Entry> entry) {
  entry->course = std::make_unique<detail::RequestCourse>(
      entry->request, detail::CourseSettings{&options, &ca_bundle, nullptr});
  if (Status begun = entry->course->begin(); !begun) {
    end(*entry, fail(std::move(begun).error()));
    return;
  }
  entry->easy.reset(curl_easy_init());
  if (!entry->easy) {
    end(*entry,
        fail(transport_error(entry->request.url, TransportErrorKind::Other, 0, "out of memory")));
    return;
  }
  if (send_hop(*entry)) {
    CURL* easy = entry->easy.get();
    active.emplace(easy, std::move(entry));
  }
}

bool RequestSet::Loop::send_hop(Entry& entry) {
  Result<detail::ExchangeOptions> exchange_options = entry.course->next_exchange();
  if (!exchange_options) {
    end(entry, fail(std::move(exchange_options).error()));
    return false;
  }
  entry.exchange.reset();
  curl_easy_reset(entry.easy.get());
  Result<std::unique_ptr<detail::Exchange>> prepared = detail::Exchange::prepare(
      entry.easy.get(), entry.course->method(), entry.course->url(), entry.course->headers(),
      entry.course->body(), *exchange_options, nullptr);
  if (!prepared) {
    Result<std::optional<Response>> refused = entry.course->take(fail(std::move(prepared).error()));
    end(entry, fail(std::move(refused).error()));
    return false;
  }
  entry.exchange = std::move(*prepared);
  if (curl_multi_add_handle(multi.get(), entry.easy.get()) != CURLM_OK) {
    end(entry, fail(transport_error(entry.exchange->url(), TransportErrorKind::Other, 0,
                                    "cannot start the transfer")));
    return false;
  }
  return true;
}

void RequestSet::Loop::collect_done() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    auto found = active.find(message->easy_handle);
    if (found == active.end()) continue;
    const CURLcode code = message->data.result;
    curl_multi_remove_handle(multi.get(), found->first);
    Entry& entry = *found->second;
    Result<std::optional<Response>> step = entry.course->take(entry.exchange->finish(code));
    if (step && !*step) {
      // A redirect to follow: the same handle goes on with the next hop.
      if (send_hop(entry)) continue;
    } else if (step) {
      end(entry, std::move(**step));
    } else {
      end(entry, fail(std::move(step).error()));
    }
    active.erase(found);
  }
}

void RequestSet::Loop::hand_over() {
  if (held.empty()) return;
  {
    std::lock_guard lock(mutex);
    for (Finished& done : held) finished.push_back(std::move(done));
  }
  held.clear();
  finished_signal->notify_one();
}

void RequestSet::Loop::run() {
  for (;;) {
    std::deque<std::unique_ptr<Entry>> started;
    {
      std::lock_guard lock(mutex);
      if (ending) break;
      started.swap(pending);
    }
    for (auto& entry : started) begin(std::move(entry));
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      // The multi handle itself failed: every open request ends with that failure.
      for (auto& [easy, entry] : active) {
        curl_multi_remove_handle(multi.get(), easy);
        end(*entry, fail(transport_error(entry->exchange->url(), TransportErrorKind::Other, 0,
                                         "transfer loop failed")));
      }
      active.clear();
    }
    collect_done();

    hand_over();
    int active_sockets = 0;
    curl_multi_poll(multi.get(), nullptr, 0, kSetIdleWaitMs, &active_sockets);
    if (active_sockets > 0 && set_options.gather.count() > 0) {
      // Answers rarely come alone: the sockets are left alone for a moment, and what arrives
      // meanwhile is read in one pass. Not when the wake-up brought new requests.
      std::unique_lock lock(mutex);
      if (pending.empty()) {
        gather_wait.wait_for(lock, set_options.gather, [this] { return ending; });
      }
    }
  }
  for (auto& [easy, entry] : active) curl_multi_remove_handle(multi.get(), easy);
  active.clear();
}

RequestSet::RequestSet(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}

Result<std::unique_ptr<RequestSet>> RequestSet::create(const Client& client,
                                                       RequestSetOptions options,
                                                       runtime::Notify& finished) {
  auto loop = std::make_unique<Loop>();
  loop->options = client.options();
  loop->ca_bundle = client.ca_bundle();
  loop->finished_signal = &finished;
  loop->multi.reset(curl_multi_init());
  if (!loop->multi) return fail("cannot create the HTTP request set");
  detail::limit_kept_connections(loop->multi.get(), options.kept_connections);
  const std::string name = options.thread_name;
  loop->set_options = std::move(options);
  std::unique_ptr<RequestSet> set(new RequestSet(std::move(loop)));
  Loop* running = set->loop_.get();
  KESTRO_ASSIGN_OR_RETURN(
      set->thread_, runtime::spawn(runtime::ThreadOptions{name}, [running] { running->run(); }));
  return set;
}

RequestSet::~RequestSet() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(loop_->mutex);
      loop_->ending = true;
    }
    loop_->gather_wait.notify_all();
    curl_multi_wakeup(loop_->multi.get());
    thread_.join();
  }
}

void RequestSet::start(std::uint64_t id, Request request) {
  std::vector<std::pair<std::uint64_t, Request>> one;
  one.emplace_back(id, std::move(request));
  start_all(std::move(one));
}

void RequestSet::start_all(std::vector<std::pair<std::uint64_t, Request>> requests) {
  if (requests.empty()) return;
  bool was_empty = false;
  {
    std::lock_guard lock(loop_->mutex);
    was_empty = loop_->pending.empty();
    for (auto& [id, request] : requests) {
      auto entry = std::make_unique<Loop::Entry>();
      entry->id = id;
      entry->request = std::move(request);
      loop_->pending.push_back(std::move(entry));
    }
  }
  // Requests already pending are taken with these; the thread was woken for them.
  if (was_empty) curl_multi_wakeup(loop_->multi.get());
}

std::vector<RequestSet::Finished> RequestSet::take_finished() {
  std::lock_guard lock(loop_->mutex);
  return std::exchange(loop_->finished, {});
}

}  // namespace kestro::api::http
