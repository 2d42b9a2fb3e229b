// The logging statements and the process-wide dispatcher: what reaches which sink, and what
// is evaluated when nothing does.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/log/capture_sink.h"
#include "core/log/dispatcher.h"
#include "core/log/log.h"

namespace kestro::log {
namespace {

// A target inside the program and one outside it. The directive "kestro_desktop" used below also
// covers kestro_desktop_lib::sync, so it matches as a plain prefix of the target and not by whole
// path segments.
constexpr const char* kSync = "kestro_desktop_lib::sync";
constexpr const char* kLibrary = "hyper::client";

// Returns shared ownership so that a test can hand the filter to a layer and keep its own handle,
// through which it reloads the directives while the layer is in use.
std::shared_ptr<ReloadableFilter> filter_of(const char* directives) {
  return std::make_shared<ReloadableFilter>(LevelFilter::parse(directives));
}

// Reduces the captured events to their texts, in the order in which the sink recorded them, so a
// single comparison checks what arrived, in what order and that nothing else did.
std::vector<std::string> messages(const CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events()) out.push_back(e.message);
  return out;
}

// Counts how often a logging statement evaluates its arguments.
struct Probe {
  int fields = 0;
  int messages = 0;
  // Counts the call and returns the new count, so it can stand directly as a field value in a
  // logging statement. Any evaluation of the arguments leaves a mark, even if the event is dropped
  // afterwards.
  int value() { return ++fields; }
  const char* message() {
    ++messages;
    return "probed";
  }
};

// Depends on no layer being left over from another test, as the dispatcher is shared by the whole
// process. The other tests install theirs through ScopedLayer, which takes the layer out again at
// the end of its scope. A span opened with no listener is not entered either.
TEST(LogMacroTest, EvaluatesNothingWhenNoSinkIsInstalled) {
  Probe probe;
  KESTRO_LOG_ERROR(kSync, probe.message(), field("n", probe.value()));
  KESTRO_LOG(Level::Error, kSync, probe.message(), field("n", probe.value()));
  Span span(Level::Error, kSync, "nothing_listens");
  EXPECT_FALSE(span.entered());
  EXPECT_EQ(probe.fields, 0);
  EXPECT_EQ(probe.messages, 0);
}

TEST(LogMacroTest, EvaluatesNothingForEventsEverySinkFiltersOut) {
  auto info_sink = std::make_shared<CaptureSink>();
  auto warn_sink = std::make_shared<CaptureSink>();
  ScopedLayer info_layer({info_sink, filter_of("kestro_desktop=info")});
  // Its target differs from kSync, so this sink refuses even the accepted event at the end. What
  // that event shows is that one willing sink is enough for the arguments to be evaluated.
  ScopedLayer warn_layer({warn_sink, filter_of("kestro_desktop_lib::db=warn")});

  Probe probe;
  for (int i = 0; i < 3; ++i) {  // again with the per-statement caches filled
    // Below every sink's level: stopped by the global level check.
    KESTRO_LOG_TRACE(kSync, probe.message(), field("n", probe.value()));
    KESTRO_LOG_DEBUG(kSync, probe.message(), field("n", probe.value()));
    // A level some sink takes, but a target none does.
    KESTRO_LOG_ERROR(kLibrary, probe.message(), field("n", probe.value()));
    KESTRO_LOG(Level::Error, kLibrary, probe.message(), field("n", probe.value()));
  }
  EXPECT_EQ(probe.fields, 0);
  EXPECT_EQ(probe.messages, 0);
  EXPECT_TRUE(info_sink->events().empty());

  // The counterpart to the loop: the same probe is now evaluated, and exactly once although two
  // layers are installed. Without it, the zeros above could also come from a probe that never
  // counts.
  KESTRO_LOG_INFO(kSync, probe.message(), field("n", probe.value()));
  EXPECT_EQ(probe.fields, 1);
  EXPECT_EQ(probe.messages, 1);
  EXPECT_EQ(messages(*info_sink), std::vector<std::string>{"probed"});
  EXPECT_TRUE(warn_sink->events().empty());
}

TEST(LogMacroTest, RecordsLevelTargetMessageFieldsAndThread) {
  auto sink = std::make_shared<CaptureSink>();
  // A null filter means that the layer takes each event, whatever its level or target.
  ScopedLayer layer({sink, nullptr});
  KESTRO_LOG_INFO(kSync, "Sync complete", field("duration_ms", 12), field("workspace_id", "w1"));
  KESTRO_LOG_WARN(kSync, "No fields");

  const auto events = sink->events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].level, Level::Info);
  EXPECT_EQ(events[0].target, kSync);
  EXPECT_EQ(events[0].message, "Sync complete");
  ASSERT_EQ(events[0].fields.size(), 2U);
  EXPECT_EQ(events[0].fields[0].name, "duration_ms");
  EXPECT_EQ(to_text(events[0].fields[0].value), "12");
  EXPECT_EQ(events[0].fields[1].name, "workspace_id");
  EXPECT_NE(events[0].thread_id, 0U);
  EXPECT_EQ(events[1].level, Level::Warn);
  EXPECT_TRUE(events[1].fields.empty());
}

// The targets alternate between accepted and refused on purpose. A decision reused from the pass
// before would either let hyper::client through or lose kestro_desktop_lib::upload, so both the
// count of two and the names checked below would show it.
TEST(LogMacroTest, ARuntimeTargetIsJudgedEveryTime) {
  auto sink = std::make_shared<CaptureSink>();
  ScopedLayer layer({sink, filter_of("kestro_desktop=info")});
  // One statement, two targets: the decision cached for one must not be used for the other.
  for (const std::string target : {"kestro_desktop_lib::sync", "hyper::client",
                                   "kestro_desktop_lib::upload", "hyper::client"}) {
    KESTRO_LOG_INFO(target, "Logged", field("target_was", target));
  }
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].target, "kestro_desktop_lib::sync");
  EXPECT_EQ(events[1].target, "kestro_desktop_lib::upload");
}

// The two layers judge the same event separately. The unfiltered one lets debug and trace past the
// early level check, and the filtered one must still refuse them by itself. Its one message is the
// info event of the program: the library's error has a sufficient level but the wrong target.
TEST(LogLayerTest, EachLayerHasItsOwnFilterAndAnUnfilteredLayerSeesEverything) {
  auto file_sink = std::make_shared<CaptureSink>();
  auto stdout_sink = std::make_shared<CaptureSink>();
  ScopedLayer file_layer({file_sink, filter_of("kestro_desktop=info")});
  ScopedLayer stdout_layer({stdout_sink, nullptr});

  KESTRO_LOG_DEBUG(kSync, "debug of the program");
  KESTRO_LOG_INFO(kSync, "info of the program");
  KESTRO_LOG_TRACE(kLibrary, "trace of a library");
  KESTRO_LOG_ERROR(kLibrary, "error of a library");

  EXPECT_EQ(messages(*file_sink), std::vector<std::string>{"info of the program"});
  EXPECT_EQ(messages(*stdout_sink),
            (std::vector<std::string>{"debug of the program", "info of the program",
                                      "trace of a library", "error of a library"}));
}

TEST(LogLayerTest, ARemovedLayerGetsNothingMoreAndTheLevelCheckFollows) {
  auto sink = std::make_shared<CaptureSink>();
  Probe probe;
  {
    ScopedLayer layer({sink, nullptr});
    KESTRO_LOG_TRACE(kSync, "while installed", field("n", probe.value()));
  }
  // A different statement from the one above, with no cached decision of its own. The probe stays
  // at 1, so the level check has gone back to refusing trace once the last layer is gone, before
  // any argument is evaluated.
  KESTRO_LOG_TRACE(kSync, "after removal", field("n", probe.value()));
  EXPECT_EQ(messages(*sink), std::vector<std::string>{"while installed"});
  EXPECT_EQ(probe.fields, 1);
}

TEST(LogReloadTest, AReloadTakesEffectAtOnceForEveryStatement) {
  auto sink = std::make_shared<CaptureSink>();
  auto filter = filter_of("kestro_desktop=info");
  ScopedLayer layer({sink, filter});

  // A lambda, so that each round runs the very same two statements and meets the decisions they
  // cached in the round before. Writing the statements out four times would give each its own
  // cache and test nothing about reloading.
  const auto log_both = [](int round) {
    KESTRO_LOG_DEBUG(kSync, "debug", field("round", round));
    KESTRO_LOG_INFO(kSync, "info", field("round", round));
  };
  log_both(1);  // fills the statements' caches
  filter->reload(LevelFilter::parse("kestro_desktop=debug"));
  log_both(2);
  filter->reload(LevelFilter::parse("kestro_desktop=warn"));
  log_both(3);
  filter->reload(LevelFilter::parse("kestro_desktop=info"));
  log_both(4);

  std::vector<std::string> seen;
  for (const auto& e : sink->events()) {
    seen.push_back(e.message + "@" + to_text(*e.field("round")));
  }
  // Round 2 gains debug, round 3 is silent because warn refuses both, and round 4 has info again.
  // The reloads thus cover widening, narrowing and a return to the first directives.
  EXPECT_EQ(seen, (std::vector<std::string>{"info@1", "debug@2", "info@2", "info@4"}));
}

TEST(LogReloadTest, AReloadOnAnotherThreadIsSeenByTheNextEventHere) {
  auto sink = std::make_shared<CaptureSink>();
  auto filter = filter_of("kestro_desktop=warn");
  ScopedLayer layer({sink, filter});
  KESTRO_LOG_INFO(kSync, "before");
  // Joining at once puts the reload before the next statement in a defined order, so the test does
  // not depend on timing. The filter object is the one the layer holds, so nothing has to be
  // installed again.
  std::thread([&] { filter->reload(LevelFilter::parse("kestro_desktop=info")); }).join();
  KESTRO_LOG_INFO(kSync, "after");
  EXPECT_EQ(messages(*sink), std::vector<std::string>{"after"});
}

// Four threads log 500 pairs each while another thread keeps swapping the filter, so 2000 info
// events must arrive. How many debug events get through depends on timing, which is why only the
// info ones are counted.
TEST(LogReloadTest, ConcurrentLoggingAndReloadingLosesNoAcceptedEvent) {
  auto sink = std::make_shared<CaptureSink>();
  auto filter = filter_of("kestro_desktop=info");
  ScopedLayer layer({sink, filter});
  constexpr int kThreads = 4;
  constexpr int kEvents = 500;
  std::atomic<bool> stop{false};
  std::thread reloader([&] {
    bool debug = false;
    while (!stop.load()) {
      debug = !debug;
      filter->reload(LevelFilter::parse(debug ? "kestro_desktop=debug" : "kestro_desktop=info"));
    }
  });
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, as the loop goes on changing it while the threads run.
    loggers.emplace_back([t] {
      for (int i = 0; i < kEvents; ++i) {
        KESTRO_LOG_INFO(kSync, "info", field("thread", t), field("i", i));
        KESTRO_LOG_DEBUG(kSync, "debug", field("thread", t), field("i", i));
      }
    });
  }
  // The loggers are joined first and the reloader is stopped after them, so reloading goes on for
  // as long as anything is being logged. All threads have ended before the events are read.
  for (auto& thread : loggers) thread.join();
  stop = true;
  reloader.join();
  int infos = 0;
  for (const auto& e : sink->events()) infos += e.message == "info" ? 1 : 0;
  // Info passes both filters, so every one of them arrives.
  EXPECT_EQ(infos, kThreads * kEvents);
}

// A span lasts as long as its object. Each closing brace ends one, so the three events carry two
// spans, one and none, with the outer span at index 0. The fields given to a span travel with the
// events logged inside it.
TEST(LogSpanTest, EventsRecordTheirSpansOutermostFirst) {
  auto sink = std::make_shared<CaptureSink>();
  ScopedLayer layer({sink, nullptr});
  {
    Span outer(Level::Info, kSync, "sync_workspace", {field("workspace_id", "w1")});
    {
      Span inner(Level::Info, "kestro_desktop_lib::kestro::api::org", "get_orgs_list",
                 {field("endpoint", "v1.0/orgs/list")});
      EXPECT_TRUE(inner.entered());
      KESTRO_LOG_DEBUG(kSync, "inside both");
    }
    KESTRO_LOG_DEBUG(kSync, "inside outer");
  }
  KESTRO_LOG_DEBUG(kSync, "outside");

  const auto events = sink->events();
  ASSERT_EQ(events.size(), 3U);
  ASSERT_EQ(events[0].spans.size(), 2U);
  EXPECT_EQ(events[0].spans[0].name, "sync_workspace");
  EXPECT_EQ(to_text(events[0].spans[0].fields.at(0).value), "w1");
  EXPECT_EQ(events[0].spans[1].name, "get_orgs_list");
  EXPECT_EQ(events[0].spans[1].fields.at(0).name, "endpoint");
  ASSERT_EQ(events[1].spans.size(), 1U);
  EXPECT_EQ(events[1].spans[0].name, "sync_workspace");
  EXPECT_TRUE(events[2].spans.empty());
}

TEST(LogSpanTest, SpansBelongToTheirThread) {
  auto sink = std::make_shared<CaptureSink>();
  ScopedLayer layer({sink, nullptr});
  Span span(Level::Info, kSync, "main_thread_span");
  // The join makes this event the first in the sink, so the indices below are fixed. The main
  // thread's span is open at that moment and still must not appear on the event.
  std::thread([] { KESTRO_LOG_INFO(kSync, "other thread"); }).join();
  KESTRO_LOG_INFO(kSync, "this thread");
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_TRUE(events[0].spans.empty());
  ASSERT_EQ(events[1].spans.size(), 1U);
  EXPECT_NE(events[0].thread_id, events[1].thread_id);
}

// All three spans are entered, since the unfiltered layer wants them. The filtered layer gets the
// same event with its list cut down: library_span fails on the target and debug_span on the level,
// which leaves one span of three.
TEST(LogSpanTest, AFilteredLayerSeesOnlyTheSpansItsFilterAccepts) {
  auto file_sink = std::make_shared<CaptureSink>();
  auto stdout_sink = std::make_shared<CaptureSink>();
  ScopedLayer file_layer({file_sink, filter_of("kestro_desktop=info")});
  ScopedLayer stdout_layer({stdout_sink, nullptr});
  {
    Span library(Level::Info, kLibrary, "library_span");
    Span debug(Level::Debug, kSync, "debug_span");
    Span info(Level::Info, kSync, "info_span");
    KESTRO_LOG_INFO(kSync, "event");
  }
  const auto file_events = file_sink->events();
  ASSERT_EQ(file_events.size(), 1U);
  ASSERT_EQ(file_events[0].spans.size(), 1U);
  EXPECT_EQ(file_events[0].spans[0].name, "info_span");
  EXPECT_EQ(stdout_sink->events().at(0).spans.size(), 3U);
}

// With this filter as the only one, a debug span has no taker. It must not show up on the info
// event logged inside its scope, even though that event is accepted.
TEST(LogSpanTest, ASpanNoSinkAcceptsIsNotEntered) {
  auto sink = std::make_shared<CaptureSink>();
  ScopedLayer layer({sink, filter_of("kestro_desktop=info")});
  Span span(Level::Debug, kSync, "too_verbose");
  EXPECT_FALSE(span.entered());
  KESTRO_LOG_INFO(kSync, "event");
  ASSERT_EQ(sink->events().size(), 1U);
  EXPECT_TRUE(sink->events()[0].spans.empty());
}

// A sink that fails, and one that logs while it writes.
class ThrowingSink : public Sink {
 public:
  void write(const Event&) override { throw std::runtime_error("disk on fire"); }
};

class LoggingSink : public Sink {
 public:
  // Counts before it logs, so a nested delivery to this sink would raise writes above 1. Without a
  // guard in the dispatcher, the statement inside would call write again without end.
  void write(const Event& event) override {
    ++writes;
    KESTRO_LOG_ERROR(kSync, "logged from inside a sink");
    last_message = std::string(event.message);
  }
  int writes = 0;
  std::string last_message;
};

// The exception has to be held back for each sink by itself. If it escaped the logging statement,
// the test body would end there, and if it broke off the delivery, the capture sink could miss the
// event.
TEST(LogLayerTest, AFailingSinkDoesNotStopTheOthersOrTheCaller) {
  auto sink = std::make_shared<CaptureSink>();
  ScopedLayer bad({std::make_shared<ThrowingSink>(), nullptr});
  ScopedLayer good({sink, nullptr});
  KESTRO_LOG_INFO(kSync, "survives");
  EXPECT_EQ(messages(*sink), std::vector<std::string>{"survives"});
}

// The inner event is dropped for each layer, not just for the sink that logged it: the capture
// sink has no part in the nesting, yet it sees the outer event alone. The outer write also runs to
// its end, as last_message is set after the nested statement.
TEST(LogLayerTest, EventsLoggedByASinkWhileWritingAreDropped) {
  auto logging = std::make_shared<LoggingSink>();
  auto sink = std::make_shared<CaptureSink>();
  ScopedLayer first({logging, nullptr});
  ScopedLayer second({sink, nullptr});
  KESTRO_LOG_INFO(kSync, "outer event");
  EXPECT_EQ(logging->writes, 1);
  EXPECT_EQ(logging->last_message, "outer event");
  EXPECT_EQ(messages(*sink), std::vector<std::string>{"outer event"});
}

}  // namespace
}  // namespace kestro::log
