// The small value types of the configuration: semantic versions and glob patterns.
#include <gtest/gtest.h>

#include "config/glob_pattern.h"
#include "config/semantic_version.h"

namespace kestro::config {
namespace {

TEST(SemanticVersionTest, ParsesStrictly) {
  auto v = parse_semantic_version("1.20.3-beta.2+build.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (SemanticVersion{1, 20, 3, "beta.2", "build.7"}));
  EXPECT_EQ(v->to_string(), "1.20.3-beta.2+build.7");
  for (const char* bad :
       {"", "0.3", "0.3.3.1", "v0.3.3", "01.3.3", "0.3.x", "0.3.3-", "0.3.3+", "0.3.3-01",
        "0.3.3-a..b", "0.3.3 ", "-1.0.0", "99999999999999999999.0.0"}) {
    auto parsed = parse_semantic_version(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message(), std::string("\"") + bad + "\" is not a semantic version");
  }
}

TEST(SemanticVersionTest, PrecedenceFollowsTheRules) {
  // Each version ranks below the next.
  const char* ordered[] = {"0.3.2",      "0.3.3-alpha",  "0.3.3-alpha.1", "0.3.3-alpha.beta",
                           "0.3.3-beta", "0.3.3-beta.2", "0.3.3-beta.11", "0.3.3-rc.1",
                           "0.3.3",      "0.3.4",        "0.10.0",        "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = parse_semantic_version(ordered[i]);
    auto b = parse_semantic_version(ordered[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(compare_precedence(*a, *b) < 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_TRUE(compare_precedence(*b, *a) > 0) << ordered[i + 1] << " > " << ordered[i];
  }
  EXPECT_TRUE(compare_precedence(*parse_semantic_version("0.3.3+a"),
                                 *parse_semantic_version("0.3.3+b")) == 0);
}

TEST(GlobPatternTest, MatchesWholeTextsCaseSensitively) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "", false},
      {"*", "", true},
      {"*", "anything/at all", true},
      {"https://*", "https://x/y", true},
      {"https://*", "http://x", false},
      {"mailto:*", "mailto:", true},
      {"m?in", "main", true},
      {"m?in", "min", false},
      {"a*b*c", "a-b-b-c", true},
      {"a*b*c", "a-b-b-", false},
      {"*.js", "/x.js", true},
      {"*", "*", true},
      {"a*", "a*", true},
  };
  for (const Case& c : cases) {
    auto pattern = GlobPattern::parse(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->matches(c.text), c.matches) << c.pattern << " on " << c.text;
  }
  for (const char* unsupported : {"[ab]", "{a,b}", "main]"}) {
    EXPECT_FALSE(GlobPattern::parse(unsupported)) << unsupported;
  }
}

}  // namespace
}  // namespace kestro::config
