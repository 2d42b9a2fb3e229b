// The pure parts of the HTTP client: URL encodings, reason phrases, header lists and the URL
// rules.
#include <gtest/gtest.h>

#include "kestro/api/http/form_encoding.h"
#include "kestro/api/http/headers.h"
#include "kestro/api/http/reason_phrase.h"
#include "kestro/api/http/url.h"

namespace kestro::api::http {
namespace {

// One row of the table below: raw bytes and what each encoder must make of them. The two
// expectations differ only for space (`+` against `%20`), `*` (kept against `%2A`) and `~` (`%7E`
// against kept).
struct EncodingCase {
  std::string input;
  std::string form;
  std::string segment;
};

TEST(FormEncoding, EncodesEachByteByTheFormAndSegmentRules) {
  // Encoding works on bytes, not characters, so `é` becomes its two UTF-8 bytes `%C3%A9`. The row
  // with a NUL passes its length of 3, since a plain literal would stop at the NUL and test an
  // empty string.
  const EncodingCase cases[] = {
      {"abcXYZ019", "abcXYZ019", "abcXYZ019"},
      {"a b", "a+b", "a%20b"},
      {"*-._", "*-._", "%2A-._"},
      {"~", "%7E", "~"},
      {"+&=?/#%", "%2B%26%3D%3F%2F%23%25", "%2B%26%3D%3F%2F%23%25"},
      {"kestro://callback", "kestro%3A%2F%2Fcallback", "kestro%3A%2F%2Fcallback"},
      {"é", "%C3%A9", "%C3%A9"},
      {"2024-01-02T03:04:05+00:00", "2024-01-02T03%3A04%3A05%2B00%3A00",
       "2024-01-02T03%3A04%3A05%2B00%3A00"},
      {std::string("\0\n\xff", 3), "%00%0A%FF", "%00%0A%FF"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(form_urlencode(c.input), c.form) << c.input;
    EXPECT_EQ(encode_path_segment(c.input), c.segment) << c.input;
  }
}

TEST(FormEncoding, JoinsPairsInTheGivenOrder) {
  // Names are encoded as well as values, the pairs are not sorted (`z` stays before `a b`), and an
  // empty value still keeps its `=`.
  EXPECT_EQ(encode_form({{"z", "1"}, {"a b", "c&d"}, {"empty", ""}}), "z=1&a+b=c%26d&empty=");
  EXPECT_EQ(encode_form({}), "");
}

TEST(FormEncoding, AppendsQueriesWithTheRightSeparator) {
  const FormFields pairs = {{"sort_by", "name"}, {"cursor", "a/b c"}};
  // The separator depends on the URL: `?` when it has no query, `&` after an existing one, and
  // nothing more when it already ends in `?`. With no pairs the URL comes back unchanged, without
  // a dangling `?`.
  EXPECT_EQ(with_query("https://h/p", pairs), "https://h/p?sort_by=name&cursor=a%2Fb+c");
  EXPECT_EQ(with_query("https://h/p?x=1", pairs), "https://h/p?x=1&sort_by=name&cursor=a%2Fb+c");
  EXPECT_EQ(with_query("https://h/p?", pairs), "https://h/p?sort_by=name&cursor=a%2Fb+c");
  EXPECT_EQ(with_query("https://h/p", {}), "https://h/p");
}

TEST(ReasonPhrase, ComesFromTheFixedTable) {
  const std::pair<int, std::string> known[] = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  for (const auto& [status, text] : known) EXPECT_EQ(status_text(status), text);
  EXPECT_EQ(reason_phrase(404), "Not Found");
  // An unknown code has no phrase here, while status_text still gives a printable text with the
  // number in front, even for 0.
  EXPECT_FALSE(reason_phrase(299));
}

TEST(Headers, LookupIgnoresCaseAndKeepsRepeatedFields) {
  Headers headers;
  headers.add("Set-Cookie", "a=1");
  headers.add("Content-Type", "text/plain");
  headers.add("set-cookie", "b=2");
  // With repeated fields, get answers with the one added first; get_all returns all of them in the
  // order they were added, whatever the case of each name.
  EXPECT_EQ(headers.get("SET-COOKIE"), "a=1");
  EXPECT_EQ(headers.get_all("Set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_TRUE(headers.contains("content-type"));
  EXPECT_FALSE(headers.get("missing"));

  // Unlike add, set replaces the existing value even though the name is spelled in another case.
  // After remove takes out both cookies and reports 2, this one field is what remains.
  headers.set("CONTENT-TYPE", "application/json");
  EXPECT_EQ(headers.get_all("content-type"), (std::vector<std::string>{"application/json"}));
  EXPECT_EQ(headers.remove("set-cookie"), 2u);
  EXPECT_EQ(headers.size(), 1u);
}

TEST(Headers, DebugFormHidesCredentials) {
  Headers headers;
  // Authorization and Cookie go through plain add, so they must be hidden by name; x-api-key is
  // hidden because it was added as sensitive.
  headers.add("authorization", "Bearer secret-token");
  headers.add("Cookie", "session=secret-cookie");
  headers.add_sensitive("x-api-key", "secret-key");
  headers.add("accept", "application/json");
  std::string shown = headers.to_debug_string();
  // Each of the three hidden values contains "secret", so one search covers them all. The checks
  // after it make sure that harmless fields stay readable and that a hidden field still shows its
  // name.
  EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
  EXPECT_NE(shown.find("accept: application/json"), std::string::npos) << shown;
  EXPECT_NE(shown.find("authorization: <redacted>"), std::string::npos) << shown;
}

TEST(UrlRules, LoopbackHostsAreRecognised) {
  // The whole 127.x.x.x range counts, as does its IPv6-mapped form, and IPv6 hosts are given in
  // brackets. Names must match in full: `localhost.evil` and `127.0.0.1.nip` merely begin like
  // loopback hosts.
  const std::pair<std::string, bool> hosts[] = {
      {"127.0.0.1", true},       {"127.255.0.9", true}, {"localhost", true},
      {"LocalHost", true},       {"[::1]", true},       {"[::ffff:127.0.0.1]", true},
      {"128.0.0.1", false},      {"10.0.0.1", false},   {"0.0.0.0", false},
      {"localhost.evil", false}, {"[::2]", false},      {"example.com", false},
      {"127.0.0.1.nip", false},  {"[fe80::1]", false},  {"", false},
  };
  for (const auto& [host, loopback] : hosts) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

TEST(UrlRules, PlainHttpOnlyToLoopbackAndHttpsAnywhere) {
  const std::pair<std::string, bool> urls[] = {
      {"https://api.example.com/v1.0/ping", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.1/x", true},  // normalised to 127.0.0.1 by the parser
      {"http://localhost/x", true},
      {"http://[::1]:9/x", true},
      {"http://example.com/x", false},
      {"http://10.1.2.3/x", false},
      {"http://127.0.0.1@example.com/x", false},  // "127.0.0.1" is only the user name
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
  };
  for (const auto& [url, allowed] : urls) {
    // Only acceptance is compared. The rule has to look at the parsed host and scheme, not at the
    // text, because a loopback address may stand in the user part or behind another scheme.
    EXPECT_EQ(check_url_policy(url).has_value(), allowed) << url;
  }
}

TEST(UrlRules, OriginsFillDefaultPortsAndIgnoreCase) {
  auto a = url_origin("HTTPS://Example.COM/a?b");
  auto b = url_origin("https://example.com:443/other");
  auto c = url_origin("https://example.com:8443/a");
  // Stops the test before the dereferences below if any of the three URLs gave no origin.
  ASSERT_TRUE(a && b && c);
  // The first URL names no port and gets 443 from its scheme, so it equals the one that spells out
  // `:443`; path and query play no part. Port 8443 makes a different origin.
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  EXPECT_EQ(a->port, 443);
}

TEST(UrlRules, DisplayFormDropsCredentialsQueryAndFragment) {
  EXPECT_EQ(url_for_display("https://user:pw@example.com:8443/a/b?code=secret#frag"),
            "https://example.com:8443/a/b");
  // The path is shown in its encoded form, so the space appears as `%20`. Text that can't be
  // parsed gives a fixed placeholder instead of being echoed.
  EXPECT_EQ(url_for_display("http://127.0.0.1:5/x y"), "http://127.0.0.1:5/x%20y");
  EXPECT_EQ(url_for_display("::"), "<invalid url>");
}

}  // namespace
}  // namespace kestro::api::http
