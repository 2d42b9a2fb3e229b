// The request builders as the fake service receives them: method, path, headers, bodies, the
// bearer header and its absence, and the path segment rule.
#include "kestro/api/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_test_support.h"
#include "kestro/api/http/form_encoding.h"

namespace kestro::api {
namespace {

using log::Level;
using ::testing::ElementsAre;
using ::testing::Pair;

// Builds requests, sends them straight through the HTTP client and compares what the fake service
// recorded. The helper `send` goes around the response layer, so neither the envelope nor the
// status of the answer matters here. Building and sending are separate steps: the builders log the
// call when the request is made, and nothing reaches the server until `send`. URL joining and path
// segments are checked without a server.
class RequestTest : public ApiTest {
 protected:
  testing::RecordedRequest send(const http::Request& request) {
    auto response = client_.http().send(request);
    EXPECT_TRUE(response) << response.error().message();
    auto recorded = fake_.requests();
    EXPECT_FALSE(recorded.empty());
    // EXPECT does not stop the function, so an empty list has to be handled here: back() on it
    // would be undefined.
    return recorded.empty() ? testing::RecordedRequest{} : recorded.back();
  }
};

TEST(ApiClientUrls, JoinBaseAndPathWithOneSlash) {
  auto http = http::Client::create();
  ASSERT_TRUE(http);
  // The slash may stand on the base, on the path, on both or on neither, and one remains between
  // them. A slash at the end of the path, as in "/current/ping/", is kept.
  for (const char* base : {"https://api.test/", "https://api.test"}) {
    ApiClient client(*http, base);
    EXPECT_EQ(client.url_for("v1.0/workspaces/all"), "https://api.test/v1.0/workspaces/all");
    EXPECT_EQ(client.url_for("/current/ping/"), "https://api.test/current/ping/");
  }
}

TEST_F(RequestTest, EachBuilderSendsItsMethodHeadersAndBody) {
  struct Case {
    const char* name;
    http::Request request;
    const char* method;
    std::optional<std::string> content_type;
    std::string body;
  };
  // The plain form sorts its members by key, so `a` comes before `b`, while the ordered form keeps
  // z before a. In the values, a space becomes "+", "é" becomes its two UTF-8 bytes %C3%A9, "&"
  // becomes %26 and "*" stays. No content type is expected where there is no body.
  const Case cases[] = {
      {"build", build_api_request(client_, http::Method::Get, "v1.0/a"), "GET", std::nullopt, ""},
      {"get", get_json_request(client_, "v1.0/a"), "GET", std::nullopt, ""},
      {"form", post_form_request(client_, "v1.0/a", {{"b", "x y"}, {"a", "é*&"}}), "POST",
       "application/x-www-form-urlencoded", "a=%C3%A9*%26&b=x+y"},
      {"ordered", post_ordered_form_request(client_, "v1.0/a", {{"z", "1"}, {"a", "2"}}), "POST",
       "application/x-www-form-urlencoded", "z=1&a=2"},
      {"name", post_name_form_request(client_, "v1.0/a", "New folder"), "POST",
       "application/x-www-form-urlencoded", "name=New+folder"},
      {"delete", delete_json_request(client_, "v1.0/a"), "DELETE", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // With the list emptied, the request that `send` returns can only come from this case.
    fake_.clear_requests();
    const testing::RecordedRequest seen = send(c.request);
    EXPECT_EQ(seen.method, c.method) << c.name;
    EXPECT_EQ(seen.raw_path, "/v1.0/a") << c.name;
    EXPECT_EQ(seen.header("content-type"), c.content_type) << c.name;
    EXPECT_EQ(seen.body, c.body) << c.name;
    EXPECT_FALSE(seen.header("authorization")) << c.name;
    // build_api_request is the bare builder: the others ask for JSON in the accept header, and it
    // does not.
    const bool accepts_json = std::string_view(c.name) != "build";
    EXPECT_EQ(seen.header("accept") == std::optional<std::string>("application/json"), accepts_json)
        << c.name;
    EXPECT_EQ(c.request.stall_timeout, kStallTimeout) << c.name;
  }
}

TEST_F(RequestTest, BuildersLogTheCallWithoutSendingIt) {
  http::Request request = delete_json_request(client_, "v1.0/node/x");
  // The event below therefore comes from building the request and not from sending it.
  EXPECT_EQ(fake_.request_count(), 0u);
  auto event = log_.find(Level::Trace, kRequestTarget, "Making API Call");
  ASSERT_TRUE(event);
  EXPECT_EQ(testing::LogCapture::field(*event, "to"), fake_.url("v1.0/node/x"));
  EXPECT_EQ(testing::LogCapture::field(*event, "request_type"), "DELETE");
}

TEST_F(RequestTest, TheBearerHeaderIsSentButNeverShown) {
  http::Request request = with_bearer_auth(get_json_request(client_, "v1.0/a"), "tok-123");
  // The call changes the request in place, so its return value can be dropped.
  with_bearer_auth(request, "tok-456");  // replaces, never doubles
  // Both test tokens share the prefix "tok-", so one search covers the replaced token and the
  // current one.
  EXPECT_EQ(request.headers.to_debug_string().find("tok-"), std::string::npos);
  const testing::RecordedRequest seen = send(request);
  EXPECT_EQ(seen.header("authorization"), "Bearer tok-456");
  EXPECT_EQ(log_.dump().find("tok-"), std::string::npos);
}

TEST_F(RequestTest, ClientRequestsHaveNoHeadersAndNoCallEvent) {
  // This function takes a complete URL, unlike the builders above, which take a path and join it
  // to the client's base.
  http::Request request = client_request(client_, http::Method::Get, fake_.url("current/ping/"));
  EXPECT_TRUE(request.headers.empty());
  send(request);
  EXPECT_FALSE(log_.contains(Level::Trace, kRequestTarget, "Making API Call"));
}

// Encoding "/", "?" and "#" keeps an identifier from adding a segment or starting a query or
// fragment. "." and ".." cannot be helped by encoding, since URL rules resolve them as path steps,
// so they are refused along with the empty identifier. "..a" is an ordinary name and passes.
TEST(PathSegments, EncodeIdentifiersAndRefuseDotSegments) {
  EXPECT_EQ(path_segment("4dq3a-7bcd"), "4dq3a-7bcd");
  EXPECT_EQ(path_segment("a/b?c#d"), "a%2Fb%3Fc%23d");
  EXPECT_EQ(path_segment("..a"), "..a");
  for (const char* bad : {"", ".", ".."}) {
    auto segment = path_segment(bad);
    EXPECT_FALSE(segment) << bad;
  }
  EXPECT_EQ(path_segment("..").error().message(), "The identifier \"..\" cannot be a path segment");
}

}  // namespace
}  // namespace kestro::api
