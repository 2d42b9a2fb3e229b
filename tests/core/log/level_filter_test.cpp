/*
 * Tests the filter that decides by level and target whether an event is logged.
 * LevelFilter::parse() reads a comma-separated list of directives, enabled() applies the one with
 * the longest matching target, and max_level() sums up the whole list. ReloadableFilter wraps such
 * a filter so that it can be replaced while in use. The parameterised tables hold the grammar and
 * the matching rules, one case per row.
 */
#include "core/log/level_filter.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "core/log/reloadable_filter.h"

namespace kestro::log {
namespace {

TEST(LogLevelTest, NamesReadInAnyCaseAndWriteUpperCase) {
  EXPECT_EQ(parse_level("info"), Level::Info);
  EXPECT_EQ(parse_level("DEBUG"), Level::Debug);
  EXPECT_EQ(parse_level("Warn"), Level::Warn);
  EXPECT_EQ(parse_level("trace"), Level::Trace);
  EXPECT_EQ(parse_level("error"), Level::Error);
  EXPECT_EQ(parse_level("verbose"), std::nullopt);
  // Just the five full names are accepted. An alias such as "warning" is not a level, so a
  // directive using it is dropped.
  EXPECT_EQ(parse_level("warning"), std::nullopt);
  EXPECT_EQ(parse_level(""), std::nullopt);
  EXPECT_EQ(to_string(Level::Trace), "TRACE");
  EXPECT_EQ(to_string(Level::Warn), "WARN");
  EXPECT_EQ(to_string(Level::Error), "ERROR");
}

struct ParseCase {
  const char* text;
  // Level names come back in lower case here, unlike to_string(Level), which writes upper case.
  const char* kept;  // the filter's text form after parsing
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.text; }

class LogLevelFilterParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(LogLevelFilterParseTest, KeepsReadableDirectivesAndDropsTheRest) {
  // Parsing reports no error. A directive it cannot read is simply absent from the text form, and
  // its neighbours stay in their written order.
  EXPECT_EQ(LevelFilter::parse(GetParam().text).to_string(), GetParam().kept);
}

// Spaces around a target or level are trimmed, but a space or bracket inside a target rejects the
// directive. A word without "=" must be a level, so "kestro_desktop" alone is dropped while
// "error" is kept. In the last case two of four directives survive: "loud" is no level and "=x"
// has no target.
INSTANTIATE_TEST_SUITE_P(
    LogDirectives, LogLevelFilterParseTest,
    ::testing::Values(ParseCase{"kestro_desktop=info", "kestro_desktop=info"},
                      ParseCase{"kestro_desktop=DEBUG", "kestro_desktop=debug"},
                      ParseCase{"error", "error"},
                      ParseCase{"  kestro_desktop = warn , hyper=off ",
                                "kestro_desktop=warn,hyper=off"},
                      ParseCase{"kestro_desktop_lib::sync=trace", "kestro_desktop_lib::sync=trace"},
                      ParseCase{"kestro-desktop=info", "kestro-desktop=info"}, ParseCase{"", ""},
                      ParseCase{",,,", ""}, ParseCase{"kestro_desktop=loud", ""},
                      ParseCase{"kestro_desktop=", ""}, ParseCase{"=info", ""},
                      ParseCase{"kestro_desktop", ""}, ParseCase{"a=info=debug", ""},
                      ParseCase{"kestro desktop=info", ""}, ParseCase{"kestro[span]=info", ""},
                      ParseCase{"kestro_desktop=loud,kestro_desktop_lib=debug,=x,warn",
                                "kestro_desktop_lib=debug,warn"}));

struct MatchCase {
  const char* filter;
  Level level;
  const char* target;
  bool passes;
};

void PrintTo(const MatchCase& c, std::ostream* os) {
  *os << c.filter << " " << to_string(c.level) << " " << c.target;
}

class LogLevelFilterMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(LogLevelFilterMatchTest, DecidesByTheMostSpecificPrefix) {
  const auto& c = GetParam();
  EXPECT_EQ(LevelFilter::parse(c.filter).enabled(c.level, c.target), c.passes)
      << c.filter << " / " << to_string(c.level) << " " << c.target;
}

// A directive's target matches as a plain text prefix, not by whole path segments:
// "kestro_desktop" covers "kestro_desktop_lib::sync", but not the shorter "kestro". Only the
// winning directive counts, even if a shorter one would admit the event. With
// "kestro_desktop=trace,kestro_desktop_lib::sync=error" a Warn from the sync target fails, because
// "error" lets through nothing milder than Error.
INSTANTIATE_TEST_SUITE_P(
    LogTargets, LogLevelFilterMatchTest,
    ::testing::Values(
        // The program's own directive covers every target of the program and nothing else.
        MatchCase{"kestro_desktop=info", Level::Info, "kestro_desktop", true},
        MatchCase{"kestro_desktop=info", Level::Info, "kestro_desktop_lib", true},
        MatchCase{"kestro_desktop=info", Level::Warn, "kestro_desktop_lib::sync", true},
        MatchCase{"kestro_desktop=info", Level::Error, "kestro_desktop_lib::sync", true},
        MatchCase{"kestro_desktop=info", Level::Debug, "kestro_desktop_lib::sync", false},
        MatchCase{"kestro_desktop=info", Level::Error, "hyper::client", false},
        MatchCase{"kestro_desktop=info", Level::Error, "kestro", false},
        MatchCase{"kestro_desktop=info", Level::Error, "", false},
        // A bare level covers every target.
        MatchCase{"error", Level::Error, "anything::at_all", true},
        MatchCase{"error", Level::Warn, "anything::at_all", false},
        // The longest matching target decides, whatever the order.
        MatchCase{"kestro_desktop=info,kestro_desktop_lib::sync=trace", Level::Trace,
                  "kestro_desktop_lib::sync::engine", true},
        MatchCase{"kestro_desktop_lib::sync=trace,kestro_desktop=info", Level::Trace,
                  "kestro_desktop_lib::sync", true},
        MatchCase{"kestro_desktop_lib::sync=trace,kestro_desktop=info", Level::Debug,
                  "kestro_desktop_lib::upload", false},
        MatchCase{"kestro_desktop=trace,kestro_desktop_lib::sync=error", Level::Warn,
                  "kestro_desktop_lib::sync", false},
        MatchCase{"debug,kestro_desktop=warn", Level::Info, "kestro_desktop_lib", false},
        MatchCase{"debug,kestro_desktop=warn", Level::Debug, "other", true},
        // "off" silences a target; of equal targets the last one written wins.
        MatchCase{"trace,kestro_desktop_lib::db=off", Level::Error, "kestro_desktop_lib::db",
                  false},
        MatchCase{"kestro_desktop=off,kestro_desktop=debug", Level::Debug, "kestro_desktop", true},
        MatchCase{"kestro_desktop=debug,kestro_desktop=off", Level::Error, "kestro_desktop", false},
        // Nothing matches: nothing passes.
        MatchCase{"", Level::Error, "kestro_desktop", false}));

TEST(LogLevelFilterTest, MaxLevelIsTheMostVerboseLevelAnyDirectiveAdmits) {
  // The result is an upper bound over all targets: "error" combined with a trace directive for one
  // target gives Trace, although most targets stop at Error. "off" admits no level, so a filter
  // holding nothing else has no maximum, just like an empty one.
  EXPECT_EQ(LevelFilter::parse("kestro_desktop=info").max_level(), Level::Info);
  EXPECT_EQ(LevelFilter::parse("error,kestro_desktop_lib::sync=trace").max_level(), Level::Trace);
  EXPECT_EQ(LevelFilter::parse("kestro_desktop=off").max_level(), std::nullopt);
  EXPECT_EQ(LevelFilter().max_level(), std::nullopt);
}

TEST(LogReloadableFilterTest, ReloadReplacesTheFilter) {
  // The same object is asked before and after reload(), so the new filter must take effect in
  // enabled(), max_level() and current() without rebuilding anything.
  ReloadableFilter filter(LevelFilter::parse("kestro_desktop=info"));
  EXPECT_FALSE(filter.enabled(Level::Debug, "kestro_desktop_lib::sync"));
  filter.reload(LevelFilter::parse("kestro_desktop=debug"));
  EXPECT_TRUE(filter.enabled(Level::Debug, "kestro_desktop_lib::sync"));
  EXPECT_EQ(filter.max_level(), Level::Debug);
  EXPECT_EQ(filter.current().to_string(), "kestro_desktop=debug");
}

}  // namespace
}  // namespace kestro::log
