#include "core/error/error.h"

#include <gtest/gtest.h>

#include "core/error/causes.h"

namespace kestro {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return fail(Error::with_cause("not positive", HttpStatusCause{400}));
  return v;
}

Result<int> doubled(int v) {
  KESTRO_ASSIGN_OR_RETURN(int x, with_context(parse_positive(v), "Failed to double"));
  return x * 2;
}

Status check(int v) {
  KESTRO_TRY(doubled(v));
  return ok();
}

TEST(Error, DisplayFormIsOutermostAndChainJoinsEveryLayer) {
  Error e = Error("cause").context("inner").context("outer");
  EXPECT_EQ(e.to_string(), "outer");
  EXPECT_EQ(e.chain(), "outer: inner: cause");
  EXPECT_EQ(fmt::format("{}", e), "outer");
  EXPECT_EQ(fmt::format("{:#}", e), "outer: inner: cause");
  EXPECT_EQ(e.root().message(), "cause");
}

TEST(Error, TypedCauseIsFoundThroughContextLayers) {
  auto r = check(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "Failed to double: not positive");
  const auto* status = r.error().find<HttpStatusCause>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->status, 400);
  EXPECT_EQ(r.error().find<SqliteCause>(), nullptr);
  EXPECT_EQ(r.error().own_cause<HttpStatusCause>(), nullptr);
}

TEST(Error, SuccessPassesThroughTheHelpers) {
  auto r = doubled(21);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
  EXPECT_TRUE(check(1));
}

TEST(Error, LazyContextIsOnlyBuiltOnFailure) {
  int calls = 0;
  auto outer = [&] {
    ++calls;
    return std::string("lazy");
  };
  EXPECT_TRUE(with_context(parse_positive(1), outer));
  EXPECT_EQ(calls, 0);
  auto r = with_context(parse_positive(0), outer);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.error().chain(), "lazy: not positive");
}

TEST(Error, CopiesShareTheChainAndStayValid) {
  Error copy("x");
  {
    Error original = Error::with_cause("root", SqliteCause{5, 517}).context("ctx");
    copy = original;
  }
  EXPECT_EQ(copy.chain(), "ctx: root");
  ASSERT_NE(copy.find<SqliteCause>(), nullptr);
  EXPECT_EQ(copy.find<SqliteCause>()->extended_code, 517);
}

}  // namespace
}  // namespace kestro
